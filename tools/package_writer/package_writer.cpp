/*
 * Serializes an update package: an AU01 tag with an 8-byte length L, a HEAD section, one FILE
 * section per file with its own signature block, a final SIGN block over the first L bytes, and
 * trailing bytes. All integers are written little-endian. Size and length fields are written first
 * as placeholders and patched once their sections are complete. Each part's offset and size is
 * recorded by name as it is written. Every optional in the layout overrides the value the writer
 * would compute, which lets a package be made malformed on purpose.
 */
#include "package_writer/package_writer.h"

#include <algorithm>
#include <string_view>

namespace package_tools {
namespace {

template <class T>
void put(byte_vector& out, T value) {
    // Little-endian: a uint32_t of 0x01020304 appends the bytes 04 03 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_tag(byte_vector& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

void put_bytes(byte_vector& out, const byte_vector& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

std::vector<byte_vector> sign_pair(const std::uint8_t* covered, std::size_t size, const ec_signer& first,
                                   const ec_signer& second) {
    // The covered bytes are hashed twice, and both keys sign the same 32-byte digest.
    const byte_vector once = sha256(covered, size);
    const byte_vector digest = sha256(once.data(), once.size());
    return {first.sign_digest(digest), second.sign_digest(digest)};
}

// "SIGN", the size and the block of `pair`; returns the block's region.
region put_signature_block(byte_vector& out, std::vector<byte_vector>& pair, const signature_block_options& options) {
    // The replacement is stored back into `pair`, so the caller records the signature actually
    // written.
    if (options.second_signature) pair[1] = *options.second_signature;
    byte_vector block;
    for (const byte_vector& signature : pair) {
        // Each signature is written as a 4-byte length followed by its bytes.
        put(block, static_cast<std::uint32_t>(signature.size()));
        put_bytes(block, signature);
    }
    block.resize(block.size() + options.padding);
    const std::uint64_t size = options.size.value_or(block.size());
    // A size field larger than the block pads the block with zeros up to it. A smaller one is
    // written as given while the whole block stays. For example, a size of 10 still writes the
    // full block.
    if (size > block.size()) block.resize(static_cast<std::size_t>(size));
    put_tag(out, "SIGN");
    put(out, size);
    // The region covers the block only, not the 12 bytes of tag and size in front of it.
    const region written{out.size(), block.size()};
    put_bytes(out, block);
    return written;
}

}  // namespace

byte_vector utf16_name(const std::u16string& name) {
    byte_vector bytes;
    // Each UTF-16 unit becomes two bytes, low byte first, so u"A" becomes 41 00.
    for (const char16_t unit : name) put(bytes, static_cast<std::uint16_t>(unit));
    return bytes;
}

written_package write_package(const package_layout& layout, const ec_signer& first, const ec_signer& second) {
    written_package result;
    byte_vector& out = result.bytes;
    put_tag(out, "AU01");
    put(out, std::uint64_t{0});  // L, filled in below
    // The first 12 bytes: the 4-byte tag and the 8-byte L.
    result.regions["au01"] = {0, 12};

    byte_vector body;
    // The body is 4 bytes of version, 5 single bytes, 2 bytes of year and 4 bytes of count, which
    // is 15 bytes.
    put(body, layout.compatibility_version);
    body.insert(body.end(), {layout.hour, layout.minute, layout.second, layout.day, layout.month});
    put(body, layout.year);
    put(body, layout.file_count.value_or(static_cast<std::uint32_t>(layout.files.size())));
    // Cuts the body, or zero-pads it, to an overriding size.
    body.resize(layout.head_body_size.value_or(body.size()));
    put_tag(out, "HEAD");
    put(out, static_cast<std::uint64_t>(body.size()));
    result.regions["head_body"] = {out.size(), body.size()};
    put_bytes(out, body);
    // The head region starts at 12 and covers its tag, its size and its body: 27 bytes for an
    // unchanged body.
    result.regions["head"] = {12, out.size() - 12};

    for (std::size_t i = 0; i < layout.files.size(); ++i) {
        const file_entry& file = layout.files[i];
        const std::string name = "file" + std::to_string(i);
        const byte_vector& signed_data = file.signed_data ? *file.signed_data : file.data;
        // Signed before anything is written, so a replacement second signature can be applied when
        // the block is written.
        std::vector<byte_vector> pair = sign_pair(signed_data.data(), signed_data.size(), first, second);
        const std::uint64_t start = out.size();
        put_tag(out, "FILE");
        put(out, std::uint64_t{0});  // the section size, filled in below
        put(out, file.name_length.value_or(static_cast<std::uint32_t>(file.name.size())));
        // The name and data regions use the real byte counts, even when the length fields are
        // overridden.
        result.regions[name + ".name"] = {out.size(), file.name.size()};
        put_bytes(out, file.name);
        put(out, file.data_length.value_or(file.data.size()));
        result.regions[name + ".data"] = {out.size(), file.data.size()};
        put_bytes(out, file.data);
        const std::uint64_t sign_offset = out.size();
        const region block = put_signature_block(out, pair, file.block.value_or(layout.file_blocks));
        // By default, the section size counts every byte after the FILE tag and its 8-byte size
        // field.
        const std::uint64_t section_size = file.section_size.value_or(out.size() - start - 12);
        // Patches the placeholder at start + 4, low byte first.
        for (std::size_t b = 0; b < 8; ++b) out[start + 4 + b] = static_cast<std::uint8_t>(section_size >> (8 * b));
        result.regions[name] = {start, out.size() - start};
        result.regions[name + ".sign"] = {sign_offset, out.size() - sign_offset};
        result.regions[name + ".block"] = block;
        result.file_signatures.push_back(pair);
    }

    const std::uint64_t final_offset = out.size();
    const std::uint64_t signed_length = layout.signed_length.value_or(final_offset);
    // L is patched before signing, so the final signatures cover the finished length field. By
    // default L equals the offset of the final SIGN tag.
    for (std::size_t i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(signed_length >> (8 * i));
    // The hook runs after L is patched and before signing, so any change it makes is covered by
    // the final pair.
    if (layout.before_final_signing) layout.before_final_signing(out);

    std::vector<byte_vector> pair = sign_pair(
        out.data(), static_cast<std::size_t>(std::min<std::uint64_t>(signed_length, out.size())), first, second);
    const region block = put_signature_block(out, pair, layout.final_block);
    result.regions["final_sign"] = {final_offset, out.size() - final_offset};
    result.regions["final_block"] = block;
    result.final_signatures = pair;
    // Trailing bytes come after the final block and lie outside every signature.
    put_bytes(out, layout.trailing);
    return result;
}

}  // namespace package_tools
