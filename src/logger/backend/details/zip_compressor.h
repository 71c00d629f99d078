// The pieces of the zip writer, open to its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "logger/backend/file_queries.h"

namespace zip::details {

inline constexpr std::uint16_t entry_flags = 0x0C02;  // bits 1, 10 and 11 (UTF-8 names)
inline constexpr std::uint16_t method_deflate = 8;
// An empty file is stored: zero bytes are not a deflate stream, and common readers refuse an
// empty entry that claims to be deflated.
inline constexpr std::uint16_t method_stored = 0;
inline constexpr std::size_t max_entry_name_bytes = 260;
inline constexpr std::size_t max_entries = 65535;

// The values that the local header and the central directory header of an entry share.
struct header_fields {
    std::uint16_t method = method_deflate;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint16_t name_length = 0;
};

struct entry {
    header_fields local;
    header_fields central;  // a copy of `local` once the entry is written
    std::uint32_t local_header_offset = 0;
    std::wstring path;
    std::wstring name;
};

// DOS date and time fields; std::out_of_range "Out of range '<field>' value: N" for a field
// outside its range (year 1980 to 2107, then month, day; hour, minute, second).
std::uint16_t to_dos_date(const cpplogger::system_time& time);
std::uint16_t to_dos_time(const cpplogger::system_time& time);

// n + n * 0.0001 + 12 as an unsigned 32-bit number; std::out_of_range when it does not fit.
std::uint32_t deflate_bound(std::uint64_t n);

// The file name with its extension, without directories.
std::wstring get_entry_name(const std::wstring& path);

// The entry name in UTF-8; compression_exception when it is longer than 260 bytes (which no
// Linux file system allows, so the check is tested here).
std::string entry_name_bytes(const std::wstring& name);

// One archive being written.
class compressor {
public:
    // Throws compression_exception when the directory or the archive name is empty.
    compressor(const std::wstring& directory, const std::wstring& archive_name);
    compressor(const compressor&) = delete;
    compressor& operator=(const compressor&) = delete;

    // Checks and measures one file and appends its entry.
    void add_entry_file(const std::wstring& path);

    // Creates the output and writes every entry, the central directory and the end record.
    void compress();

    const std::vector<entry>& entries() const noexcept { return entries_; }

private:
    void write_local_entries();
    void write_central_directory();
    void write_end_of_central_directory();
    // Appends to the output; std::ios_base::failure when the system refuses.
    void write(const void* data, std::size_t size);
    // The output position as a 32-bit offset; compression_exception beyond 4 GiB.
    std::uint32_t checked_position() const;

    std::wstring output_path_;
    std::vector<entry> entries_;
    platform::unique_fd output_;  // open while compress() runs
    std::uint64_t position_ = 0;
    std::uint32_t central_directory_offset_ = 0;
    std::uint32_t central_directory_end_ = 0;
};

}  // namespace zip::details
