// The reader of update packages: it opens a package file and verifies all of it, or throws.
//
// A package is "AU01" + L, "HEAD" + 15 + the header (compatibility version, release date, file
// count), the file entries ("FILE" + size, name length n, UTF-16LE name, data length D, data,
// "SIGN" + the entry's signature block) and, at L, the final "SIGN" section that ends the file.
// Integers are little-endian. Every signature block holds two DER ECDSA signatures; an entry's
// pair signs SHA-256(SHA-256(its data)), the final pair SHA-256(SHA-256(bytes 0 to L-1)).
//
// Order: L, then the final signatures over [0, L) before HEAD is read, then HEAD, then each entry
// verified as it is read. Every length is checked against the bytes left in the file before
// anything is allocated or read, so hostile files fail with the errors below in memory bounded by
// the file size; data is hashed through one buffer of at most 1 MiB.
//
// Errors: 5163 (a read of 2^32 bytes or more), 5354 (date out of range), 5356 (a date whose day
// its month does not have), 5359 (too few bytes for a
// value or a signature), 5360 (a section size of 0 or past the end, an oversized signature block,
// a HEAD body over 15 bytes, bytes after the final block), 5362 (a wrong tag, another compatibility
// version, signatures that do not verify: then the text names the package, the part of it and the
// key setting each failing signature was checked with), win32 "CreateFile" (cannot open) and "ReadFile" (a read
// failed or came back short, code 38 when the file ends first), and those of signatures.h.
//
// The file is opened read-only; nothing stops another process from changing it while it is open,
// so callers verify a copy that only they can write. A package object is used by one thread at a
// time; any number may be open at once, also on one file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updater_lib/release_date.h"

namespace updater {

using public_key_list = std::vector<std::vector<std::uint8_t>>;

// The HEAD body as read.
struct package_info {
    std::uint32_t compatibility_version = 0;
    date_time_t release;
    std::uint32_t file_count = 0;
};

struct file_info {
    std::wstring name;
    std::uint64_t size = 0;
    std::vector<std::vector<std::uint8_t>> signatures;  // the two, in block order
};

struct package_release_date_and_file_info {
    std::wstring release_date;  // the 20-character text
    std::vector<file_info> files;
};

// An open, verified package; it exists only in that state and holds the file open until it ends.
class package {
public:
    // Opens and verifies the file with the keys (signature i with key i: updates_public_key's, then
    // the built-in key's); throws on any fault.
    package(const std::wstring& path, const public_key_list& public_keys);
    // The same; a failure calls the package `shown_name` (where it came from) instead of `path`.
    package(const std::wstring& path, const public_key_list& public_keys, const std::wstring& shown_name);
    ~package();
    package(package&&) noexcept;
    package& operator=(package&&) noexcept;
    package(const package&) = delete;
    package& operator=(const package&) = delete;

    package_info get_package_info() const;
    // In package order.
    std::vector<file_info> get_all_files_info() const;

    class impl;

private:
    explicit package(std::unique_ptr<impl> opened);
    friend package open_package_with_signature_check_for_tests(
        const std::wstring&, const public_key_list&,
        std::function<bool(const std::vector<std::vector<std::uint8_t>>&, const public_key_list&,
                           const std::vector<std::uint8_t>&)>);

    std::unique_ptr<impl> impl_;
};

package open_package(const std::wstring& path, const public_key_list& public_keys);

// Opens the package and returns its release date as text and its files; the package is closed.
package_release_date_and_file_info get_package_release_date_and_file_info(const std::wstring& path,
                                                                          const public_key_list& public_keys);

// Test seam: the package reader with `check` in place of the signature verification (signatures,
// keys, SHA-256 of the covered bytes -> verified), so a fuzzer reaches what lies behind it.
package open_package_with_signature_check_for_tests(
    const std::wstring& path, const public_key_list& public_keys,
    std::function<bool(const std::vector<std::vector<std::uint8_t>>&, const public_key_list&,
                       const std::vector<std::uint8_t>&)>
        check);

}  // namespace updater
