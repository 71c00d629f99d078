// The text form of the registry file: parsing, editing and writing it, with nothing else.
//
// The file is UTF-8 text in REGEDIT4 form:
//
//   REGEDIT4
//   ; a comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Example]
//   "Text"="C:\\dir with \"quotes\""
//   "Number"=dword:0000000a
//   "Bytes"=hex:04,1f,\    (a backslash after a comma continues the list)
//     20
//   "Big"=hex(b):01,00,00,00,00,00,00,00
//   @="the key's default value"
//
// `hex(N):` holds a value of any type N (hexadecimal) as the bytes the registry stores, so texts
// in that form are UTF-16LE with their terminator. The parser is strict: anything it does not know
// makes the whole file corrupt, and so do a duplicate value or key section, a root other than
// HKEY_LOCAL_MACHINE, a file above max_file_size and a last line without its line end (a file cut
// short), and text in UTF-16 or with a byte that is not UTF-8. A UTF-8 byte-order mark before the
// header is accepted and kept. Key and value names compare case-insensitively (same_name); the
// file keeps them as written. Editing keeps every line it does not change (comments, order, blank
// lines).
//
// Key paths are given below the root, without "HKEY_LOCAL_MACHINE\". Pure code: no I/O, no
// logging. Parsing is linear in the text's size, and look-ups cost a hash of the name. A document
// is a value; distinct documents may be used on different threads at once, and one document may
// be read (const calls) by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::registry {

// Value types, numbered as the registry numbers them.
inline constexpr std::uint32_t type_none = 0;
inline constexpr std::uint32_t type_sz = 1;
inline constexpr std::uint32_t type_expand_sz = 2;
inline constexpr std::uint32_t type_binary = 3;
inline constexpr std::uint32_t type_dword = 4;
inline constexpr std::uint32_t type_qword = 11;

inline constexpr std::size_t max_file_size = 4u << 20;
inline constexpr std::string_view root_name = "HKEY_LOCAL_MACHINE";

struct value {
    std::wstring name;  // empty: the key's default value ("@")
    std::uint32_t type = type_none;
    std::vector<std::uint8_t> data;  // as stored: a text is UTF-16LE with its terminator
};

// Why a text is not a registry file.
struct parse_failure {
    std::size_t line = 0;  // 1-based; 0 when the whole file is at fault
    std::string reason;
};

// REG_SZ data of a text: its UTF-16LE units and a terminating null unit.
std::vector<std::uint8_t> text_data(std::wstring_view text);

// Whether two key paths, or two value names, name the same thing as the registry compares them:
// each character's Unicode upper case (so "ſ", U+017F, is "S" and "ı", U+0131, is "I"). Every
// program and tool that compares names the registry holds uses this, and nothing else.
bool same_name(std::wstring_view a, std::wstring_view b);

// True when `key` is a path of one or more non-empty names separated by single backslashes,
// without control characters, lone surrogates or values above U+10FFFF (which no UTF-8 file can
// hold, so they could not be read back under the same name).
bool is_valid_key_path(std::wstring_view key) noexcept;
// True when `name` holds none of those (the empty name is the default value).
bool is_valid_value_name(std::wstring_view name) noexcept;

class document {
public:
    // A file with the header line only.
    document();

    // nullopt when `text` is not a well-formed registry file; `failure` then says why.
    static std::optional<document> parse(std::string_view text, parse_failure* failure = nullptr);

    // A key exists when its own section or the section of a key below it does.
    bool key_exists(std::wstring_view key) const;
    // nullptr when the key or the value does not exist. The pointer lives until the next edit.
    const value* find_value(std::wstring_view key, std::wstring_view name) const;
    // The names of the values in the key's own section, as written and in the file's order,
    // without the default value; empty when the key has no section.
    std::vector<std::wstring> value_names(std::wstring_view key) const;

    // Adds a section for `key` at the end of the file. False when the key already exists (nothing
    // changes then). REQUIRES: is_valid_key_path(key).
    bool add_key(std::wstring_view key);
    // Replaces the value of that name in place, or adds it after the key's last value (adding the
    // key's section when it has none). REQUIRES: is_valid_key_path(key), is_valid_value_name.
    void set_value(std::wstring_view key, value v);

    // The file's text. A parsed document comes back byte for byte until it is edited; lines end
    // as the file's first line did (LF or CRLF).
    std::string serialize() const;

private:
    struct entry {
        std::vector<std::string> lines;  // as written, without line ends
        std::optional<value> parsed;     // set for a value line, empty for a comment or blank line
    };
    struct section {
        std::string header;
        std::wstring key;
        std::vector<entry> entries;
        std::unordered_map<std::wstring, std::size_t> values;  // folded value name -> index in entries
    };
    class line_reader;

    // The parser's steps, one per kind of line. Each throws the parser's syntax error.
    void add_blank_or_comment(std::string_view raw);
    void add_section(std::string_view raw, std::string_view line);
    void add_value(line_reader& lines, std::string_view line);

    section* find_section(std::wstring_view key);
    const section* find_section(std::wstring_view key) const;
    // Indexes a new last section.
    void append_section(std::string header, std::wstring key);
    // A section made by an edit, after a blank line.
    void add_written_section(std::wstring_view key);

    std::string header_ = "REGEDIT4";
    bool crlf_ = false;  // lines end as the header line does
    std::vector<entry> preamble_;  // comments and blank lines before the first section
    std::vector<section> sections_;
    // Look-ups by folded name, so that reading a file is linear in its size.
    std::unordered_map<std::wstring, std::size_t> section_index_;  // folded key -> index in sections_
    std::unordered_set<std::wstring> keys_and_ancestors_;          // folded, of every section's key
};

}  // namespace platform::registry
