// A writer of signed update packages for tests and the demo; the system itself only reads them.
//
// It writes the format the package reader reads, signs each file's data and then [0, L) with two
// keys (ECDSA over SHA-256(SHA-256(covered bytes))), and can break the format in every way a
// reader must refuse. It returns the bytes and a map of named regions, so tests tamper with a
// region by name instead of a magic offset. Pure functions; signing is randomized.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "package_writer/ec_signer.h"

namespace package_tools {

struct signature_block_options {
    std::optional<byte_vector> second_signature;  // in place of the real second signature
    std::size_t padding = 0;                      // zero bytes after the second signature
    std::optional<std::uint64_t> size;            // the size field; pads with zeros up to it
};

struct file_entry {
    byte_vector name;  // the name field's bytes: UTF-16LE (utf16_name), or any raw bytes
    byte_vector data;
    std::optional<std::uint64_t> section_size;     // the FILE size field; default: the bytes after it
    std::optional<std::uint32_t> name_length;      // the n field; default: the name's size
    std::optional<std::uint64_t> data_length;      // the D field; default: the data's size
    std::optional<byte_vector> signed_data;        // what the pair signs; default: the data
    std::optional<signature_block_options> block;  // default: the package's file_blocks
};

struct package_layout {
    std::uint32_t compatibility_version = 0;
    // hour, minute, second, day - 1, month - 1, then the year's two bytes: 2021-07-04T10:00:00Z.
    std::uint8_t hour = 10, minute = 0, second = 0, day = 3, month = 6;
    std::uint16_t year = 2021;
    std::vector<file_entry> files;
    std::optional<std::uint32_t> file_count;  // the HEAD count; default: the number of files
    std::optional<std::size_t> head_body_size;  // cut or zero-padded from 15
    std::optional<std::uint64_t> signed_length;  // the L field; default: the offset of the final SIGN
    signature_block_options file_blocks;  // applied to every file's block that has none of its own
    signature_block_options final_block;
    byte_vector trailing;  // bytes after the final block
    // Called on the bytes before the final pair is made, so the final signatures cover the change.
    std::function<void(byte_vector&)> before_final_signing;
};

struct region {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct written_package {
    byte_vector bytes;
    // "au01", "head", "head_body", "file<i>", "file<i>.name", "file<i>.data", "file<i>.sign",
    // "final_sign" (tag, size and block), "final_block"
    std::map<std::string, region> regions;
    std::vector<std::vector<byte_vector>> file_signatures;  // the pair written for each file
    std::vector<byte_vector> final_signatures;
};

// The UTF-16LE bytes of a name.
byte_vector utf16_name(const std::u16string& name);

written_package write_package(const package_layout& layout, const ec_signer& first, const ec_signer& second);

}  // namespace package_tools
