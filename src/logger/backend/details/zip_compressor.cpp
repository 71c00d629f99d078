/*
 * Writes a zip archive of whole files, each deflated on its own. compress_files drives one
 * compressor. add_entry_file checks that each path is a regular file and records its name,
 * modification time and size. compress then creates the output and writes, in order, every local
 * header with its deflated data, the central directory and the end record. write appends through
 * one descriptor and advances position_, from which each entry's header offset and the directory's
 * start and end are taken as 32-bit values.
 */
#include "logger/backend/details/zip_compressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <memory>
#include <stdexcept>

#include "diag_core/string_conversion.h"
#include "error_lib/last_error.h"
#include "logger/backend/details/file_system.h"
#include "logger/backend/zip.h"
#include "platform/files.h"

namespace zip {

// Keeps the message as UTF-8.
compression_exception::compression_exception(const std::wstring& text)
    : text_(string_conversion::wide_to_utf8(text)) {}

namespace details {
namespace {

namespace fs = cpplogger::details::file_system;

// Signatures are written little-endian: put32 of 0x04034B50 gives the bytes 50 4B 03 04.
constexpr std::uint32_t local_header_signature = 0x04034B50;
constexpr std::uint32_t central_header_signature = 0x02014B50;
constexpr std::uint32_t end_record_signature = 0x06054B50;
// The largest 32-bit value as a double, so that a bound computed in floating point is tested
// before any narrowing.
constexpr double max_u32 = 4294967295.0;
// deflate is called at most this many times per entry, the output buffer growing in between.
constexpr int max_deflate_calls = 21;

// Little-endian: low byte first.
void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

// Flags to extra field length: the same layout in both kinds of header.
void append_shared_fields(std::string& out, const header_fields& h) {
    put16(out, entry_flags);
    put16(out, h.method);
    put16(out, h.time);
    put16(out, h.date);
    // The CRC and both sizes must already be final, since each local header is written only after
    // its entry is compressed.
    put32(out, h.crc);
    put32(out, h.compressed_size);
    put32(out, h.uncompressed_size);
    put16(out, h.name_length);
    put16(out, 0);  // extra field length
}

void append_local_header(std::string& out, const entry& e) {
    put32(out, local_header_signature);
    put16(out, 0);  // version needed to extract
    append_shared_fields(out, e.local);
}

void append_central_header(std::string& out, const entry& e) {
    put32(out, central_header_signature);
    put16(out, 0);  // version made by
    put16(out, 0);  // version needed to extract
    append_shared_fields(out, e.central);
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    // Where the entry's local header starts, counted from the archive's start, as recorded by
    // write_local_entries.
    put32(out, e.local_header_offset);
}

// Adds 0.01% plus 12 bytes, kept in double so callers can compare it with max_u32. For example,
// 100000 bytes give 100022.
double deflate_bound_value(std::uint64_t n) {
    const auto size = static_cast<double>(n);
    return size + size * 0.0001 + 12;
}

// A byte buffer that is not zero-filled and keeps its contents when it grows.
class byte_buffer {
public:
    unsigned char* data() noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    // Makes room for `size` bytes without keeping the contents.
    void reset(std::size_t size) {
        // Capacity never shrinks, so a buffer reused across entries reallocates only for a larger
        // one.
        if (size > capacity_) {
            data_.reset(new unsigned char[size]);
            capacity_ = size;
        }
        size_ = size;
    }
    // Makes room for `size` bytes, keeping the first `kept` of them.
    void grow(std::size_t size, std::size_t kept) {
        if (size > capacity_) {
            std::unique_ptr<unsigned char[]> bigger(new unsigned char[size]);
            // Only the `kept` bytes are copied; the rest of the new block is left uninitialised.
            if (kept > 0) std::memcpy(bigger.get(), data_.get(), kept);
            data_ = std::move(bigger);
            capacity_ = size;
        }
        size_ = size;
    }

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Ends the deflate stream however the entry is left.
struct deflate_stream {
    z_stream stream{};
    bool initialized = false;
    // deflateEnd runs only after deflateInit2 succeeded, so an exception thrown from the loop
    // still frees zlib's state.
    ~deflate_stream() {
        if (initialized) deflateEnd(&stream);
    }
};

// Deflates `input` into `output` (raw deflate, level 1) and returns the compressed size.
std::uint32_t deflate_entry(const unsigned char* input, std::uint32_t size, byte_buffer& output,
                            const std::wstring& name) {
    deflate_stream zs;
    // Level 1, with negative window bits for a raw stream without a zlib header or trailer, which
    // is the form zip entry data takes; memLevel 8.
    if (deflateInit2(&zs.stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw compression_exception(L"Zlib initialization error.");
    }
    zs.initialized = true;
    // zlib's own worst case holds every input in one call; the smaller classic bound may not.
    output.reset(std::max<std::size_t>(deflate_bound(size), deflateBound(&zs.stream, size)));
    zs.stream.next_in = const_cast<unsigned char*>(input);
    zs.stream.avail_in = size;
    // Each pass gives deflate all the free space after what it has produced. With Z_FINISH, a pass
    // that fills the buffer returns Z_OK, and the next pass first grows the buffer.
    for (int call = 1;; ++call) {
        const std::size_t produced = zs.stream.total_out;
        // Growth applies the bound formula to the current size, so each step adds about 0.01% plus
        // 12 bytes. deflate_bound throws if the new size passes 32 bits.
        if (produced == output.size()) output.grow(deflate_bound(output.size()), produced);
        zs.stream.next_out = output.data() + produced;
        // avail_out is a 32-bit uInt, hence the cap.
        zs.stream.avail_out = static_cast<uInt>(std::min<std::size_t>(output.size() - produced, UINT32_MAX));
        const int result = deflate(&zs.stream, Z_FINISH);
        if (result == Z_STREAM_END) break;
        // Any other result, or a stream that never ends, would leave the entry incomplete.
        if (result != Z_OK || call == max_deflate_calls) {
            throw compression_exception(L"Zlib compression error on file: " + name);
        }
    }
    // The compressed size must fit the 32-bit field of both headers.
    if (zs.stream.total_out > UINT32_MAX) throw compression_exception(L"Zlib compression error on file: " + name);
    return static_cast<std::uint32_t>(zs.stream.total_out);
}

}  // namespace

// Packs years since 1980 into bits 9 to 15, the month into bits 5 to 8 and the day into bits 0 to
// 4. For example, 2024-03-15 gives (44 << 9) | (3 << 5) | 15 = 22639.
std::uint16_t to_dos_date(const cpplogger::system_time& time) {
    if (time.year < 1980 || time.year > 2107) {
        throw std::out_of_range("Out of range 'year' value: " + std::to_string(time.year));
    }
    if (time.month < 1 || time.month > 12) {
        throw std::out_of_range("Out of range 'month' value: " + std::to_string(time.month));
    }
    if (time.day < 1 || time.day > 31) {
        throw std::out_of_range("Out of range 'day' value: " + std::to_string(time.day));
    }
    return static_cast<std::uint16_t>(((time.year - 1980) << 9) | (time.month << 5) | time.day);
}

std::uint16_t to_dos_time(const cpplogger::system_time& time) {
    if (time.hour > 23) throw std::out_of_range("Out of range 'hour' value: " + std::to_string(time.hour));
    if (time.minute > 59) throw std::out_of_range("Out of range 'minute' value: " + std::to_string(time.minute));
    if (time.second > 59) throw std::out_of_range("Out of range 'second' value: " + std::to_string(time.second));
    // The second field counts two-second steps. For example, 13:45:31 gives (13 << 11) | (45 << 5)
    // | 15 = 28079.
    return static_cast<std::uint16_t>((time.hour << 11) | (time.minute << 5) | (time.second / 2));
}

std::uint32_t deflate_bound(std::uint64_t n) {
    const double bound = deflate_bound_value(n);
    // Compared as a double, so a bound above 32 bits is refused rather than wrapped by the cast.
    if (bound > max_u32) {
        throw std::out_of_range("compression_exception: Too big entry file size: " + std::to_string(n));
    }
    return static_cast<std::uint32_t>(bound);
}

std::wstring get_entry_name(const std::wstring& path) {
    const auto parts = cpplogger::details::split_path(path);
    return parts.file_name + parts.extension;
}

std::string entry_name_bytes(const std::wstring& name) {
    std::string bytes = string_conversion::wide_to_utf8(name);
    if (bytes.size() > max_entry_name_bytes) {
        throw compression_exception(L"compression_exception: File name length is too big: " +
                                    std::to_wstring(bytes.size()));
    }
    return bytes;
}

compressor::compressor(const std::wstring& directory, const std::wstring& archive_name)
    : output_path_(cpplogger::details::concatenate_paths(directory, archive_name)) {
    // The joined path is built first so that the message can name it.
    if (directory.empty() || archive_name.empty()) {
        throw compression_exception(L"Compressor out file paths are invalid: " + output_path_);
    }
}

void compressor::add_entry_file(const std::wstring& path) {
    // Only a regular file is packed: a link or a device is not followed or read (and its
    // archiving caller would delete it afterwards).
    platform::file_status status;
    if (path.empty() || !platform::query_status(string_conversion::wide_to_utf8(path), status) ||
        status.kind != platform::object_kind::regular) {
        throw compression_exception(L"Entry file doesn't exist: " + path);
    }
    entry e;
    e.path = path;
    e.name = get_entry_name(path);
    // The DOS conversions throw std::out_of_range for a time outside 1980 to 2107, so such a file
    // cannot be added.
    const cpplogger::system_time modified = cpplogger::get_file_system_datetime(path);
    e.local.date = to_dos_date(modified);
    e.local.time = to_dos_time(modified);

    const std::uint64_t size = cpplogger::get_file_size(path);
    // Refusing a size whose deflate bound passes 32 bits also keeps the size itself within 32
    // bits, which the cast below relies on.
    if (deflate_bound_value(size) > max_u32) {
        throw compression_exception(L"compression_exception: Too big entry file: " + path + L", " +
                                    std::to_wstring(size));
    }
    e.local.uncompressed_size = static_cast<std::uint32_t>(size);
    // An empty entry then writes only its header, with a CRC of 0 and compressed size 0.
    if (size == 0) e.local.method = method_stored;
    // Measuring the name here makes an overlong name fail when the entry is added, before any
    // output exists.
    e.local.name_length = static_cast<std::uint16_t>(entry_name_bytes(e.name).size());

    // A provisional copy: write_local_entries overwrites it once the CRC and the compressed size
    // are known.
    e.central = e.local;
    entries_.push_back(std::move(e));
}

void compressor::compress() {
    // The count is written into 16-bit fields of the end record, so at most 65535 entries fit.
    if (entries_.size() > max_entries) {
        throw compression_exception(L"compression_exception: Too much zip entry files: " +
                                    std::to_wstring(entries_.size()));
    }
    // The archive holds dumps and logs: no wider access than theirs.
    output_ = fs::create_regular_for_writing(string_conversion::wide_to_utf8(output_path_), 0640);
    if (!output_.valid()) {
        throw std::ios_base::failure("Could not create the archive " + string_conversion::wide_to_utf8(output_path_) +
                                     ", error " + std::to_string(win32::get_last_error()));
    }
    // Offsets count from the start of this archive.
    position_ = 0;
    write_local_entries();
    write_central_directory();
    write_end_of_central_directory();
    // A failed close may mean that written data never reached the disk.
    if (platform::close_descriptor(output_.release()) != platform::close_result::closed) {
        throw std::ios_base::failure("Could not finish the archive " + string_conversion::wide_to_utf8(output_path_) +
                                     ", error " + std::to_string(win32::get_last_error()));
    }
}

void compressor::write(const void* data, std::size_t size) {
    std::size_t written = 0;
    if (!platform::write_fully(output_.get(), data, size, written)) {
        throw std::ios_base::failure("Could not write the archive " + string_conversion::wide_to_utf8(output_path_) +
                                     ", error " + std::to_string(win32::get_last_error()));
    }
    // Advances only after the whole buffer was written, so position_ matches the file's length.
    position_ += size;
}

std::uint32_t compressor::checked_position() const {
    if (position_ > UINT32_MAX) throw compression_exception(L"compression_exception: Too big size of output zip file");
    return static_cast<std::uint32_t>(position_);
}

void compressor::write_local_entries() {
    byte_buffer input;
    byte_buffer output;
    std::string header;
    for (entry& e : entries_) {
        const std::uint32_t size = e.local.uncompressed_size;
        // The size measured when the file was added is read whole; a file that is gone or
        // shorter now fails the entry rather than storing filler.
        const platform::unique_fd source = fs::open_regular_for_reading(string_conversion::wide_to_utf8(e.path));
        // reset keeps the largest capacity seen so far, so one allocation serves each later file
        // that is no bigger.
        input.reset(size);
        std::size_t got = 0;
        if (!source.valid() || !platform::read_fully(source.get(), input.data(), size, got) || got != size) {
            throw compression_exception(L"Entry file can't be read: " + e.path);
        }
        std::uint32_t compressed = 0;
        if (size != 0) {
            // crc32 starting from 0 gives the CRC of the whole file in one call.
            e.local.crc = static_cast<std::uint32_t>(crc32(0, input.data(), size));
            compressed = deflate_entry(input.data(), size, output, e.name);
        } else {
            e.local.crc = 0;
        }
        e.local.compressed_size = compressed;
        e.central = e.local;
        // Taken before the header is written, so it marks where this entry's local header starts.
        e.local_header_offset = checked_position();

        header.clear();
        append_local_header(header, e);
        header += entry_name_bytes(e.name);
        write(header.data(), header.size());
        // A stored empty entry writes its header only.
        if (compressed != 0) write(output.data(), compressed);
    }
    // The central directory starts directly after the last entry's data.
    central_directory_offset_ = checked_position();
}

void compressor::write_central_directory() {
    std::string directory;
    for (const entry& e : entries_) {
        append_central_header(directory, e);
        directory += entry_name_bytes(e.name);
    }
    // The whole directory goes out in one write.
    write(directory.data(), directory.size());
    central_directory_end_ = checked_position();
}

void compressor::write_end_of_central_directory() {
    if (central_directory_end_ < central_directory_offset_) {
        throw compression_exception(L"compression_exception: Negative zip central directory size");
    }
    // The cast is exact because compress refused more than max_entries.
    const auto count = static_cast<std::uint16_t>(entries_.size());
    std::string record;
    put32(record, end_record_signature);
    put16(record, 0);  // number of this disk
    put16(record, 0);  // disk where the central directory starts
    // Entries on this disk, then entries in total; both are the whole count because there is one
    // disk.
    put16(record, count);
    put16(record, count);
    // The directory's size, then its offset from the archive's start.
    put32(record, central_directory_end_ - central_directory_offset_);
    put32(record, central_directory_offset_);
    put16(record, 0);  // comment length
    write(record.data(), record.size());
}

}  // namespace details

// A file refused by add_entry_file throws before any archive file is created, because the output
// is opened only in compress.
void compress_files(const std::wstring& directory, const std::vector<std::wstring>& files,
                    const std::wstring& archive_name) {
    details::compressor compressor(directory, archive_name);
    for (const std::wstring& file : files) compressor.add_entry_file(file);
    compressor.compress();
}

}  // namespace zip
