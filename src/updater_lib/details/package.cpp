/*
 * Opens an update package, refuses it unless every signature in it verifies, and then keeps its
 * header fields and the list of the files it holds. Every section is a 4-byte tag, a little-endian
 * u64 size and a body. The file starts with an "AU01" section whose size L is the offset of a
 * final "SIGN" section; that section must end the file, and its two signatures cover bytes [0, L).
 * Right after the "AU01" header come a 15-byte "HEAD" section and then, as many times as the
 * header's file count says, "FILE" entries, each followed by a "SIGN" section over that entry's
 * data. package::impl::open_existing_file drives all reading through one package_file, and every
 * helper moves its position, so the order of calls decides what each helper reads.
 */
#include "updater_lib/package.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>

#include "common/fs_utils.h"
#include "common/handle_holder.h"
#include "common/hash_file_helpers.h"
#include "common/product_names.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "updater_lib/signatures.h"
#include "updater_lib/update_compatibility.h"
#include "updater_lib/updater_common.h"

using common::app_error;

namespace updater {

namespace details {

using signature_check = std::function<bool(const std::vector<byte_vector>&, const public_key_list&, const byte_vector&)>;
using section_tag = std::array<char, 4>;

// Largest buffer that hashing reads into in one call; a file smaller than this gets a buffer only
// as large as the file itself.
constexpr std::size_t hash_buffer_size = std::size_t{1} << 20;
// Fixed length of the HEAD body in bytes; a body of any other length is refused.
constexpr std::uint64_t head_body_size = 15;
// What deserialize_package_info reads: the compatibility version, five one-byte fields of the
// release time, its year, the file count.
static_assert(head_body_size == sizeof(std::uint32_t) + 5 * sizeof(std::uint8_t) + sizeof(std::uint16_t) +
                                    sizeof(std::uint32_t));

// Tags are compared byte by byte against what the file holds, never as terminated strings.
constexpr section_tag tag_package{'A', 'U', '0', '1'};
constexpr section_tag tag_head{'H', 'E', 'A', 'D'};
constexpr section_tag tag_file{'F', 'I', 'L', 'E'};
constexpr section_tag tag_sign{'S', 'I', 'G', 'N'};

// Reports a read that came back, or would come back, shorter than asked, as a Win32 end-of-file
// error from "ReadFile". `read` is the count actually read or available, and 0 where nothing was
// tried.
[[noreturn]] void throw_short_read(std::uint64_t read) {
    ULVO_THROW(win32::exception(win32::make_error_code(win32::error_handle_eof), std::string("ReadFile")),
               L"Unexpected amount of data was read from the file; read = ", read);
}

// The open package and the reader's position in it. Reads go by offset (pread), so the position is
// the reader's own; the size is noted once, and no read ever reaches past it.
struct package_file {
    std::wstring shown_name;  // what a failure calls the package
    handle_holder handle;
    // Taken once at open; left() and every size bound are measured against it.
    std::uint64_t size = 0;
    // Absolute offset of the next read. The helpers move it, and hashing leaves it at the end of
    // the range it hashed.
    std::uint64_t position = 0;
    std::vector<std::uint8_t> hash_buffer;  // made on first use, at most 1 MiB and the file's size

    // Never wraps: with size 100 and position 120 this gives 0, not a huge value.
    std::uint64_t left() const { return position < size ? size - position : 0; }
};

// Decodes little-endian unsigned values from a buffer.
struct byte_cursor {
    // First byte not yet decoded; `end` is one past the last byte. deserialize_value checks left()
    // before it moves `next`.
    const std::uint8_t* next;
    const std::uint8_t* end;

    std::size_t left() const { return static_cast<std::size_t>(end - next); }
};

handle_holder create_file_handle_for_reading(const std::wstring& path) {
    ULVO_TRACE_SCOPE("updater::details::create_file_handle_for_reading");
    return fs_utils::open_file_for_sequential_reading(path);
}

// Reads exactly `size` bytes at the position and moves past them. Sizes above 2^32-1 are refused
// first, then sizes larger than the rest of the file, so a forged length never leads to an
// allocation. Example: with 10 bytes left, asking for 16 calls throw_short_read(10) without
// reading anything.
byte_vector read_buffer_from_file(package_file& file, std::uint64_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        common::throw_application_error(app_error::block_size_out_of_range, L"block_size = ", size);
    }
    // What the file cannot hold is refused before anything is allocated.
    if (size > file.left()) throw_short_read(file.left());
    byte_vector buffer(static_cast<std::size_t>(size));
    const std::size_t read = fs_utils::read_file_at(file.handle, file.position, buffer.data(), buffer.size());
    if (read != buffer.size()) throw_short_read(read);
    file.position += read;
    return buffer;
}

template <class T>
T deserialize_value(byte_cursor& cursor) {
    if (cursor.left() < sizeof(T)) {
        common::throw_application_error(app_error::value_deserialization_failed, L"bytes left: ", cursor.left(),
                                        L", needed: ", sizeof(T));
    }
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(cursor.next[i]) << (8 * i));
    cursor.next += sizeof(T);
    return value;
}

template <class T>
T read_value_from_file(package_file& file) {
    const byte_vector bytes = read_buffer_from_file(file, sizeof(T));
    byte_cursor cursor{bytes.data(), bytes.data() + bytes.size()};
    return deserialize_value<T>(cursor);
}

// Reads the tag and a u64 size and leaves the position at the start of the body, which is not
// read. The size must be nonzero and fit into what is left after these 12 bytes: a 1000-byte file
// with the header at offset 0 allows sizes from 1 to 988.
std::uint64_t check_section_tag_and_read_and_size(package_file& file, const section_tag& tag) {
    const byte_vector read_tag = read_buffer_from_file(file, tag.size());
    if (!std::equal(tag.begin(), tag.end(), read_tag.begin())) {
        common::throw_application_error(app_error::section_verification_failed, L"Invalid section tag");
    }
    const auto size = read_value_from_file<std::uint64_t>(file);
    if (size == 0 || size > file.left()) {
        common::throw_application_error(app_error::invalid_section_size, L"section ",
                                        std::string_view(tag.data(), tag.size()), L": size ", size, L", bytes left ",
                                        file.left());
    }
    return size;
}

package_info deserialize_package_info(const byte_vector& body) {
    byte_cursor cursor{body.data(), body.data() + body.size()};
    package_info info;
    // The version must equal the current compatibility version exactly; older and newer versions
    // are both refused.
    info.compatibility_version = deserialize_value<std::uint32_t>(cursor);
    if (info.compatibility_version != get_current_version_of_update_compatibility()) {
        common::throw_application_error(app_error::section_verification_failed,
                                        L"Invalid version of update compatibility = ", info.compatibility_version);
    }
    info.release.hour = deserialize_value<std::uint8_t>(cursor);
    info.release.minute = deserialize_value<std::uint8_t>(cursor);
    info.release.second = deserialize_value<std::uint8_t>(cursor);
    info.release.day = deserialize_value<std::uint8_t>(cursor);
    info.release.month = deserialize_value<std::uint8_t>(cursor);
    info.release.year = deserialize_value<std::uint16_t>(cursor);
    check_date_time_ranges(info.release);
    // Signed, yet no calendar has the day (April 31): whoever made the package, it is no release
    // that could be compared with another.
    if (!day_fits_month(info.release)) {
        common::throw_application_error(app_error::invalid_package_format, L"The package header's release date ",
                                        updates_release_date_from_date_time_t(info.release),
                                        L" names a day its month does not have");
    }
    info.file_count = deserialize_value<std::uint32_t>(cursor);
    // Checked only after every field is read. A shorter body has already failed with
    // value_deserialization_failed, so this catches only extra bytes.
    if (body.size() != head_body_size)
        common::throw_application_error(app_error::invalid_section_size, L"HEAD body size: ", body.size());
    return info;
}

// (name, D) of an entry; the file position is then at the entry's data.
std::pair<std::wstring, std::uint64_t> deserialize_file_name_and_size(package_file& file) {
    // The name length comes from the file and is bounded only by what is left of it; a length of 0
    // gives an empty name.
    const auto name_length = read_value_from_file<std::uint32_t>(file);
    const byte_vector name = read_buffer_from_file(file, name_length);
    // A last odd byte is no whole UTF-16 unit and is left out.
    const std::string_view units(reinterpret_cast<const char*>(name.data()), name.size() - name.size() % 2);
    std::wstring wide_name = string_conversion::utf16le_to_wide(units);
    // D is read after the name and is not checked here; check_file_and_read_file_info bounds it.
    return {std::move(wide_name), read_value_from_file<std::uint64_t>(file)};
}

// A u32 length, then that many bytes copied out of the block. A length past the block's end
// throws, and a length of 0 yields an empty signature that still goes to the check.
byte_vector deserialize_signature(byte_cursor& cursor) {
    const auto length = deserialize_value<std::uint32_t>(cursor);
    if (length > cursor.left()) {
        common::throw_application_error(app_error::value_deserialization_failed, L"signature length: ", length,
                                        L", bytes left: ", cursor.left());
    }
    byte_vector signature(cursor.next, cursor.next + length);
    cursor.next += length;
    return signature;
}

// The block's two signatures; bytes after the second are not looked at.
std::vector<byte_vector> deserialize_signatures(const byte_vector& block) {
    byte_cursor cursor{block.data(), block.data() + block.size()};
    std::vector<byte_vector> signatures;
    // Always two entries, so compute_hash_and_check_signatures accepts only a list of two keys.
    signatures.push_back(deserialize_signature(cursor));
    signatures.push_back(deserialize_signature(cursor));
    return signatures;
}

// A "SIGN" section at the position: its size bounded before the block is read, then the two
// signatures. The position is then right after the block.
std::vector<byte_vector> read_signature_block(package_file& file, std::uint64_t max_block_size) {
    const std::uint64_t size = check_section_tag_and_read_and_size(file, tag_sign);
    if (size > max_block_size) {
        common::throw_application_error(app_error::invalid_section_size, L"signature block size: ", size,
                                        L", largest: ", max_block_size);
    }
    return deserialize_signatures(read_buffer_from_file(file, size));
}

// SHA-256 of [offset, offset + length), read in chunks through the shared buffer; a length of 0
// gives the digest of empty input. The position ends at offset + length, so a caller that goes on
// reading must set it back.
byte_vector compute_hash_of_part_of_the_file(package_file& file, std::uint64_t offset, std::uint64_t length) {
    const auto engine = hash_file_helpers::create_hash_engine(hash_file_helpers::sha256_algorithm);
    if (file.hash_buffer.empty()) {
        // Example: a 300 KiB file gets a 300 KiB buffer and a 5 MiB file gets 1 MiB. The lower
        // bound of 1 keeps every chunk above 0, so the loop always moves forward.
        file.hash_buffer.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(file.size, 1, hash_buffer_size)));
    }
    file.position = offset;
    while (length > 0) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, file.hash_buffer.size()));
        const std::size_t read = fs_utils::read_file_at(file.handle, file.position, file.hash_buffer.data(), chunk);
        // A file that has become shorter since its size was noted stops the hash with an error
        // here.
        if (read != chunk) throw_short_read(read);
        engine->update(file.hash_buffer.data(), chunk);
        file.position += chunk;
        length -= chunk;
    }
    return engine->final();
}

// The setting the key at `position` comes from: every caller passes updates_public_key first, then
// the built-in key.
std::string key_setting(std::size_t position) {
    return string_conversion::wide_to_utf8(position == 0 ? product_names::get_updates_public_key_value_name()
                                                         : product_names::get_builtin_public_key_value_name());
}

// The code's words do not say which file, which part of it or which key: an administrator mends a
// key setting, and looks for who changed a file, only once told which.
[[noreturn]] void throw_unverified(const package_file& file, const std::string& covered,
                                   const std::vector<std::size_t>& failing, std::uint64_t offset,
                                   std::uint64_t length) {
    // The message is the error code's own text plus which part failed and which settings were
    // used; the log text passed below adds the byte range.
    std::string text = common::application_error(app_error::section_verification_failed).what() +
                       std::string(" The package ") + shown_in_failure(file.shown_name) + " does not verify: ";
    // `failing` holds indexes in ascending order. Example: failing {1} names "the second"
    // signature and the built-in key's setting. Any longer list takes the "neither" wording.
    if (failing.size() == 1) {
        const std::size_t i = failing.front();
        text += std::string(i == 0 ? "the first" : "the second") + " signature of " + covered +
                " does not verify with the key of the setting " + key_setting(i) +
                ". That setting holds another key than the one the package was signed with, or the signature was "
                "changed.";
    } else {
        text += "neither signature of " + covered + " verifies, the first with the setting " + key_setting(0) +
                " nor the second with " + key_setting(1) +
                ". The file was changed after it was signed, or both settings hold other keys than the ones it was "
                "signed with.";
    }
    ULVO_THROW(common::application_exception(common::make_error_code(app_error::section_verification_failed), text),
               L"The signatures of bytes ", offset, L" to ", offset + length, L" do not verify");
}

// Signature i with key i, in order; the first that fails decides, as the pair's check would. The
// ones after it are checked too, only to say which keys fail (a signature there that cannot even be
// read counts as failing), so that the refusal can tell a wrong key setting from a changed file.
void compute_hash_and_check_signatures(package_file& file, const std::vector<byte_vector>& signatures,
                                       std::uint64_t offset, std::uint64_t length, const public_key_list& public_keys,
                                       const signature_check& check, const std::string& covered) {
    // Keys and signatures pair up by index, so their counts must match and be nonzero.
    if (public_keys.empty() || public_keys.size() != signatures.size()) {
        common::throw_application_error(app_error::invalid_verification_arguments, L"keys: ", public_keys.size(),
                                        L", signatures: ", signatures.size());
    }
    // One digest of the range serves every check.
    const byte_vector digest = compute_hash_of_part_of_the_file(file, offset, length);
    std::vector<std::size_t> failing;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        bool verified = false;
        try {
            // Each check gets one signature and one key, so its result shows which pair failed.
            verified = check({signatures[i]}, {public_keys[i]}, digest);
        } catch (const std::exception&) {
            // An exception before any failure propagates unchanged. After a failure it only marks
            // this index as failing: signature 0 returns false and signature 1 throws, giving
            // failing {0, 1} and the "neither" message.
            if (failing.empty()) throw;
        }
        if (!verified) failing.push_back(i);
    }
    if (!failing.empty()) throw_unverified(file, covered, failing, offset, length);
}

// The final "SIGN" section at L: it must end the file, and its pair must sign [0, L).
void check_digital_signature_of_file_in_package(package_file& file, std::uint64_t covered_length,
                                                const public_key_list& public_keys, std::uint64_t max_block_size,
                                                const signature_check& check) {
    ULVO_TRACE_SCOPE("updater::details::check_digital_signature_of_file_in_package");
    const std::uint64_t size = check_section_tag_and_read_and_size(file, tag_sign);
    if (size > max_block_size) {
        common::throw_application_error(app_error::invalid_section_size, L"signature block size: ", size,
                                        L", largest: ", max_block_size);
    }
    // position + size cannot overflow, because the section check kept size within left(). The
    // block must end exactly at the file's size, so no trailing bytes go unsigned.
    if (file.position + size != file.size) {
        common::throw_application_error(app_error::invalid_section_size,
                                        L"There is a data after the last signature block");
    }
    const std::vector<byte_vector> signatures = deserialize_signatures(read_buffer_from_file(file, size));
    // The range starts at 0, so the "AU01" tag and L itself are signed as well.
    compute_hash_and_check_signatures(file, signatures, 0, covered_length, public_keys, check,
                                      "the whole package (bytes 0 to " + std::to_string(covered_length) + ")");
}

// What is handed out about an entry, plus O, the offset where its data starts, which stays inside
// impl.
struct stored_file {
    file_info info;
    std::uint64_t data_offset = 0;
};

stored_file check_file_and_read_file_info(package_file& file, const public_key_list& public_keys,
                                          std::uint64_t max_block_size, const signature_check& check) {
    ULVO_TRACE_SCOPE("updater::details::check_file_and_read_file_info");
    // The FILE section's own size only has to fit in the file. The entry is then parsed field by
    // field and ends after its SIGN block.
    check_section_tag_and_read_and_size(file, tag_file);  // only range-checked
    stored_file stored;
    std::tie(stored.info.name, stored.info.size) = deserialize_file_name_and_size(file);
    stored.data_offset = file.position;
    // Checked by subtraction before the position moves: O + D can neither wrap nor pass the end.
    if (stored.info.size > file.left()) throw_short_read(0);
    file.position += stored.info.size;
    // The entry's SIGN block follows its D data bytes directly.
    stored.info.signatures = read_signature_block(file, max_block_size);
    // Hashing moves the position to O + D, so the start of the next entry is noted here and
    // restored below.
    const std::uint64_t next_entry = file.position;
    compute_hash_and_check_signatures(file, stored.info.signatures, stored.data_offset, stored.info.size, public_keys,
                                      check, "its file " + shown_in_failure(stored.info.name));
    file.position = next_entry;
    return stored;
}

bool verify_with_keys(const std::vector<byte_vector>& signatures, const public_key_list& public_keys,
                      const byte_vector& digest) {
    // Every signature and key is checked in secp256k1 mode; the test entry point can pass another
    // check instead.
    return verify_signatures(signature_mode_secp256k1, signatures, public_keys, digest);
}

}  // namespace details

class package::impl {
public:
    // Only stores its arguments; nothing is opened until open_existing_file.
    impl(const std::wstring& path, const public_key_list& public_keys, details::signature_check check,
         const std::wstring& shown_name)
        : path_(path), public_keys_(public_keys), check_(std::move(check)) {
        file_.shown_name = shown_name;
    }

    void open_existing_file() {
        ULVO_TRACE_SCOPE("updater::package::impl::open_existing_file");
        using namespace details;
        file_.handle = create_file_handle_for_reading(path_);
        file_.size = fs_utils::get_file_size(file_.handle);
        // One bound for every SIGN body, the final one and each entry's: two signatures of
        // get_max_signature_size(1) plus a fixed 20 bytes.
        const std::uint64_t max_block_size = 2 * static_cast<std::uint64_t>(get_max_signature_size(1)) + 20;

        // L is the AU01 size, so it lies between 1 and the file size minus 12. head_position is
        // 12, right after this header.
        signed_length_ = check_section_tag_and_read_and_size(file_, tag_package);
        const std::uint64_t head_position = file_.position;

        // The whole-package signature is checked before HEAD or any entry is parsed, so no field
        // of an unsigned file is interpreted.
        file_.position = signed_length_;
        check_digital_signature_of_file_in_package(file_, signed_length_, public_keys_, max_block_size, check_);

        file_.position = head_position;
        // HEAD must follow the AU01 header directly.
        const std::uint64_t head_size = check_section_tag_and_read_and_size(file_, tag_head);
        head_body_offset_ = file_.position;
        info_ = deserialize_package_info(read_buffer_from_file(file_, head_size));

        // Nothing is reserved from the count: every entry takes file bytes, which bound the list.
        for (std::uint32_t i = 0; i < info_.file_count; ++i) {
            // Entries are read one after another from the end of HEAD, and each one is verified
            // before the next is read.
            files_.push_back(check_file_and_read_file_info(file_, public_keys_, max_block_size, check_));
        }
        // Frees the hash buffer, of up to 1 MiB, once all hashing is done.
        file_.hash_buffer = {};
        ULVO_LOG(debug) << L"Package " << path_ << L" verified: " << files_.size() << L" files";
    }

    const package_info& info() const { return info_; }

    // Copies only the file_info of each entry; the data offsets stay inside.
    std::vector<file_info> files() const {
        std::vector<file_info> result;
        result.reserve(files_.size());
        for (const auto& stored : files_) result.push_back(stored.info);
        return result;
    }

private:
    std::wstring path_;
    public_key_list public_keys_;
    details::signature_check check_;
    details::package_file file_;
    package_info info_;
    std::vector<details::stored_file> files_;
    std::uint64_t head_body_offset_ = 0;
    std::uint64_t signed_length_ = 0;
};

package::package(std::unique_ptr<impl> opened) : impl_(std::move(opened)) {}

package::package(const std::wstring& path, const public_key_list& public_keys) : package(path, public_keys, path) {}

package::package(const std::wstring& path, const public_key_list& public_keys, const std::wstring& shown_name) {
    ULVO_TRACE_SCOPE("updater::package::package");
    // Opened before it is stored, so a failed verification makes the constructor throw and no
    // package exists.
    auto opened = std::make_unique<impl>(path, public_keys, details::verify_with_keys, shown_name);
    opened->open_existing_file();
    impl_ = std::move(opened);
}

package::~package() = default;
package::package(package&&) noexcept = default;
package& package::operator=(package&&) noexcept = default;

package_info package::get_package_info() const { return impl_->info(); }

std::vector<file_info> package::get_all_files_info() const { return impl_->files(); }

package open_package(const std::wstring& path, const public_key_list& public_keys) {
    ULVO_TRACE_SCOPE("updater::open_package");
    return package(path, public_keys);
}

package open_package_with_signature_check_for_tests(const std::wstring& path, const public_key_list& public_keys,
                                                    details::signature_check check) {
    // Same steps as the constructor, but with the caller's check, and the path serves as the shown
    // name.
    auto opened = std::make_unique<package::impl>(path, public_keys, std::move(check), path);
    opened->open_existing_file();
    return package(std::move(opened));
}

package_release_date_and_file_info get_package_release_date_and_file_info(const std::wstring& path,
                                                                          const public_key_list& public_keys) {
    ULVO_TRACE_SCOPE("updater::get_package_release_date_and_file_info");
    // Opening verifies every signature first, so the date and the file list come only from a
    // package that passed.
    const package opened = open_package(path, public_keys);
    return {updates_release_date_from_date_time_t(opened.get_package_info().release), opened.get_all_files_info()};
}

}  // namespace updater
