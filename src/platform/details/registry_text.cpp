#include "platform/registry_text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "diag_core/string_conversion.h"

namespace platform::registry {
namespace {

// Case folding as the registry compares names: Unicode upper case where the C.UTF-8 locale is
// available (it is built into glibc), ASCII otherwise.
locale_t folding_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

wchar_t fold(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    const locale_t locale = folding_locale();
    return locale != static_cast<locale_t>(nullptr) ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), locale))
                                                    : c;
}

std::wstring folded(std::wstring_view name) {
    std::wstring out(name);
    for (wchar_t& c : out) c = fold(c);
    return out;
}

bool is_control(wchar_t c) { return c < 0x20 || c == 0x7F; }

constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

// The offset of the first byte that does not belong to well-formed UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF); npos when there is none.
std::size_t first_byte_not_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

// Whether the text looks like UTF-16: its byte-order mark, or a null byte among the first two
// (the "R" of "REGEDIT4" in either byte order).
bool looks_like_utf16(std::string_view text) {
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return true;
    return text.size() >= 2 && (text[0] == '\0' || text[1] == '\0');
}

std::string hex_byte(unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[byte >> 4] + digits[byte & 0xF];
}

// A character a name may not hold: a control character, or a value no UTF-8 file can carry (a lone
// surrogate, anything above U+10FFFF), which would be written as U+FFFD and read back as another
// name.
bool is_refused_in_name(wchar_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    return is_control(c) || (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF;
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        char b = prefix[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

struct syntax_error {
    std::string reason;
};

// Reads a quoted text at the start of `s` (which begins with '"'), undoing the two escapes \\ and
// \". Leaves `s` after the closing quote.
std::string read_quoted(std::string_view& s) {
    std::string out;
    std::size_t i = 1;
    for (;;) {
        if (i >= s.size()) throw syntax_error{"unterminated quoted text"};
        const char c = s[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
                throw syntax_error{"unknown escape in quoted text"};
            }
            out.push_back(s[i + 1]);
            i += 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    s.remove_prefix(i + 1);
    return out;
}

std::wstring to_wide(std::string_view utf8) {
    // The whole file was checked to be UTF-8 before any line is read.
    return string_conversion::utf8_to_wide(utf8);
}

std::vector<std::uint8_t> parse_byte_list(std::string_view list) {
    std::vector<std::uint8_t> bytes;
    if (list.empty()) return bytes;
    std::size_t i = 0;
    for (;;) {
        if (i + 2 > list.size()) throw syntax_error{"malformed byte list"};
        const int high = hex_digit(list[i]);
        const int low = hex_digit(list[i + 1]);
        if (high < 0 || low < 0) throw syntax_error{"malformed byte list"};
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
        if (i == list.size()) return bytes;
        if (list[i] != ',' || i + 1 == list.size()) throw syntax_error{"malformed byte list"};
        ++i;
    }
}

std::string escape_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The text of REG_SZ data when the quoted form can carry it exactly: whole UTF-16 units, one
// terminator at the end and no other null, no lone surrogate, no control character.
std::optional<std::wstring> quotable_text(const value& v) {
    if (v.type != type_sz || v.data.size() < 2 || v.data.size() % 2 != 0) return std::nullopt;
    if (v.data[v.data.size() - 2] != 0 || v.data[v.data.size() - 1] != 0) return std::nullopt;
    const std::string_view units(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 2);
    std::wstring text = string_conversion::utf16le_to_wide(units);
    for (const wchar_t c : text) {
        if ((c < 0x20 && c != L'\t') || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    }
    return text;
}

constexpr std::size_t wrap_column = 77;

std::vector<std::string> format_value(const value& v, bool crlf) {
    std::string head = v.name.empty() ? std::string("@") : escape_quoted(string_conversion::wide_to_utf8(v.name));
    head += '=';
    std::vector<std::string> lines;
    if (const auto text = quotable_text(v)) {
        lines.push_back(head + escape_quoted(string_conversion::wide_to_utf8(*text)));
    } else if (v.type == type_dword && v.data.size() == 4) {
        const std::uint32_t number = static_cast<std::uint32_t>(v.data[0]) | (static_cast<std::uint32_t>(v.data[1]) << 8) |
                                     (static_cast<std::uint32_t>(v.data[2]) << 16) |
                                     (static_cast<std::uint32_t>(v.data[3]) << 24);
        static const char digits[] = "0123456789abcdef";
        std::string hex(8, '0');
        for (int i = 0; i < 8; ++i) hex[static_cast<std::size_t>(7 - i)] = digits[(number >> (4 * i)) & 0xF];
        lines.push_back(head + "dword:" + hex);
    } else {
        static const char digits[] = "0123456789abcdef";
        std::string line = head;
        if (v.type == type_binary) {
            line += "hex:";
        } else {
            std::string type;
            std::uint32_t t = v.type;
            do {
                type.insert(type.begin(), digits[t & 0xF]);
                t >>= 4;
            } while (t != 0);
            line += "hex(" + type + "):";
        }
        for (std::size_t i = 0; i < v.data.size(); ++i) {
            line.push_back(digits[v.data[i] >> 4]);
            line.push_back(digits[v.data[i] & 0xF]);
            if (i + 1 == v.data.size()) break;
            line.push_back(',');
            if (line.size() + 3 > wrap_column) {
                line.push_back('\\');
                lines.push_back(std::move(line));
                line = "  ";
            }
        }
        lines.push_back(std::move(line));
    }
    if (crlf) {
        for (auto& line : lines) line.push_back('\r');
    }
    return lines;
}

std::string section_header(std::wstring_view key, bool crlf) {
    std::string header = "[" + std::string(root_name) + "\\" + string_conversion::wide_to_utf8(key) + "]";
    if (crlf) header.push_back('\r');
    return header;
}

}  // namespace

bool same_name(std::wstring_view a, std::wstring_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) { return fold(x) == fold(y); });
}

std::vector<std::uint8_t> text_data(std::wstring_view text) {
    const std::string units = string_conversion::wide_to_utf16le(text);
    std::vector<std::uint8_t> data(units.begin(), units.end());
    data.push_back(0);
    data.push_back(0);
    return data;
}

bool is_valid_key_path(std::wstring_view key) noexcept {
    if (key.empty() || key.front() == L'\\' || key.back() == L'\\') return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (is_refused_in_name(key[i])) return false;
        if (key[i] == L'\\' && key[i + 1] == L'\\') return false;
    }
    return true;
}

bool is_valid_value_name(std::wstring_view name) noexcept {
    return std::none_of(name.begin(), name.end(), is_refused_in_name);
}

document::document() = default;

// The file's lines without their '\n', one after another; a value's continuation lines are taken
// by the value's own step.
class document::line_reader {
public:
    explicit line_reader(std::string_view text) : text_(text) {}

    // False at the end of the text.
    bool next() {
        if (at_ >= text_.size()) return false;
        const std::size_t end = text_.find('\n', at_);
        raw_ = text_.substr(at_, end - at_);
        at_ = end + 1;
        ++number_;
        return true;
    }
    // The line as written, a '\r' before its '\n' included.
    std::string_view raw() const { return raw_; }
    // The line without that '\r'.
    std::string_view content() const {
        std::string_view line = raw_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }
    std::size_t number() const { return number_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::string_view raw_;
    std::size_t number_ = 0;
};

namespace {

// A '\r' may only end a line; other control characters, tabs aside, never appear.
bool has_control_character(std::string_view line) {
    return std::any_of(line.begin(), line.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
}

std::uint32_t parse_dword(std::string_view digits) {
    if (digits.size() != 8) throw syntax_error{"a dword that is not eight hex digits"};
    std::uint32_t number = 0;
    for (const char c : digits) {
        const int d = hex_digit(c);
        if (d < 0) throw syntax_error{"a dword that is not eight hex digits"};
        number = number * 16 + static_cast<std::uint32_t>(d);
    }
    return number;
}

// The type of "hex:" or "hex(N):" at the start of `rest`, which is left after the ':'.
std::uint32_t parse_hex_type(std::string_view& rest) {
    if (rest.starts_with("hex:")) {
        rest.remove_prefix(4);
        return type_binary;
    }
    rest.remove_prefix(4);
    const std::size_t close = rest.find("):");
    if (close == std::string_view::npos || close == 0 || close > 8) throw syntax_error{"a malformed hex(type) prefix"};
    std::uint32_t type = 0;
    for (std::size_t i = 0; i < close; ++i) {
        const int d = hex_digit(rest[i]);
        if (d < 0) throw syntax_error{"a malformed hex(type) prefix"};
        type = type * 16 + static_cast<std::uint32_t>(d);
    }
    rest.remove_prefix(close + 2);
    return type;
}

}  // namespace

std::optional<document> document::parse(std::string_view text, parse_failure* failure) {
    const auto fail = [&](std::size_t line, std::string reason) -> std::optional<document> {
        if (failure != nullptr) *failure = parse_failure{line, std::move(reason)};
        return std::nullopt;
    };
    if (text.size() > max_file_size) return fail(0, "the file is larger than 4 MiB");
    if (text.empty()) return fail(1, "the REGEDIT4 header is missing");
    if (looks_like_utf16(text)) return fail(1, "the file is UTF-16 text; save it as UTF-8");
    if (text.back() != '\n') return fail(0, "the last line has no line end (the file is cut short)");
    // Bytes that are not UTF-8 and control characters are refused before anything else, wherever
    // they are.
    for (line_reader lines(text); lines.next();) {
        const std::string_view line = lines.content();
        if (const std::size_t at = first_byte_not_utf8(line); at != std::string_view::npos) {
            return fail(lines.number(), "the byte " + hex_byte(static_cast<unsigned char>(line[at])) + " at column " +
                                            std::to_string(at + 1) + " is not UTF-8; save the file as UTF-8");
        }
        if (has_control_character(line)) return fail(lines.number(), "a control character in the text");
    }
    try {
        (void)string_conversion::utf8_to_wide(text);
    } catch (const std::range_error&) {
        return fail(0, "the file is not UTF-8 text; save it as UTF-8");
    }

    document doc;
    line_reader lines(text);
    lines.next();
    std::string_view header = lines.content();
    // Editors on other systems often begin a UTF-8 file with its byte-order mark; it stays as it is.
    if (header.starts_with(utf8_byte_order_mark)) header.remove_prefix(utf8_byte_order_mark.size());
    if (header != "REGEDIT4") return fail(1, "the REGEDIT4 header is missing");
    doc.header_ = std::string(lines.raw());
    doc.crlf_ = lines.raw().ends_with('\r');

    while (lines.next()) {
        const std::size_t line_number = lines.number();
        const std::string_view line = trim_right(lines.content());
        try {
            if (line.empty() || trim_left(line).starts_with(';')) {
                doc.add_blank_or_comment(lines.raw());
            } else if (line.front() == '[') {
                doc.add_section(lines.raw(), line);
            } else if (line.front() == '"' || line.front() == '@') {
                doc.add_value(lines, line);
            } else {
                throw syntax_error{"a line that is neither key, value nor comment"};
            }
        } catch (const syntax_error& error) {
            return fail(line_number, error.reason);
        }
    }
    return doc;
}

void document::add_blank_or_comment(std::string_view raw) {
    entry e;
    e.lines.emplace_back(raw);
    (sections_.empty() ? preamble_ : sections_.back().entries).push_back(std::move(e));
}

void document::add_section(std::string_view raw, std::string_view line) {
    if (line.back() != ']') throw syntax_error{"a key line without its closing bracket"};
    const std::string_view inner = line.substr(1, line.size() - 2);
    if (!starts_with_ascii_nocase(inner, root_name) || inner.size() <= root_name.size() + 1 ||
        inner[root_name.size()] != '\\') {
        throw syntax_error{"a key outside HKEY_LOCAL_MACHINE"};
    }
    std::wstring key = to_wide(inner.substr(root_name.size() + 1));
    if (!is_valid_key_path(key)) throw syntax_error{"a malformed key path"};
    if (find_section(key) != nullptr) {
        throw syntax_error{"the key [" + std::string(inner) + "] is given a second time (a key has one section)"};
    }
    append_section(std::string(raw), std::move(key));
}

void document::add_value(line_reader& lines, std::string_view line) {
    if (sections_.empty()) throw syntax_error{"a value before the first key"};
    section& current = sections_.back();

    entry e;
    e.lines.emplace_back(lines.raw());
    value v;
    std::string_view rest = line;
    if (rest.front() == '@') {
        rest.remove_prefix(1);
    } else {
        v.name = to_wide(read_quoted(rest));
    }
    if (!is_valid_value_name(v.name)) throw syntax_error{"a control character in a value name"};
    if (rest.empty() || rest.front() != '=') throw syntax_error{"a value name without '='"};
    rest.remove_prefix(1);

    if (rest.starts_with('"')) {
        const std::wstring data = to_wide(read_quoted(rest));
        if (!rest.empty()) throw syntax_error{"text after a quoted value"};
        v.type = type_sz;
        v.data = text_data(data);
    } else if (rest.starts_with("dword:")) {
        const std::uint32_t number = parse_dword(rest.substr(6));
        v.type = type_dword;
        v.data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                  static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
    } else if (rest.starts_with("hex:") || rest.starts_with("hex(")) {
        v.type = parse_hex_type(rest);
        std::string list;
        while (rest.ends_with('\\')) {
            rest.remove_suffix(1);
            if (!rest.empty() && !rest.ends_with(',')) throw syntax_error{"a continuation not after a comma"};
            list += rest;
            if (!lines.next()) throw syntax_error{"a continuation at the end of the file"};
            e.lines.emplace_back(lines.raw());
            rest = trim_left(trim_right(lines.content()));
        }
        list += rest;
        v.data = parse_byte_list(list);
    } else {
        throw syntax_error{"an unknown value form"};
    }
    if (!current.values.emplace(folded(v.name), current.entries.size()).second) {
        const std::string name = v.name.empty() ? std::string("@") : "\"" + string_conversion::wide_to_utf8(v.name) + "\"";
        throw syntax_error{"the value " + name + " is given a second time in the key [" + std::string(root_name) + "\\" +
                           string_conversion::wide_to_utf8(current.key) + "] (as the programs compare names)"};
    }
    e.parsed = std::move(v);
    current.entries.push_back(std::move(e));
}

document::section* document::find_section(std::wstring_view key) {
    const auto found = section_index_.find(folded(key));
    return found == section_index_.end() ? nullptr : &sections_[found->second];
}

const document::section* document::find_section(std::wstring_view key) const {
    return const_cast<document*>(this)->find_section(key);
}

bool document::key_exists(std::wstring_view key) const { return keys_and_ancestors_.count(folded(key)) != 0; }

const value* document::find_value(std::wstring_view key, std::wstring_view name) const {
    const section* s = find_section(key);
    if (s == nullptr) return nullptr;
    const auto found = s->values.find(folded(name));
    return found == s->values.end() ? nullptr : &*s->entries[found->second].parsed;
}

std::vector<std::wstring> document::value_names(std::wstring_view key) const {
    std::vector<std::wstring> names;
    const section* s = find_section(key);
    if (s == nullptr) return names;
    for (const entry& e : s->entries) {
        if (e.parsed && !e.parsed->name.empty()) names.push_back(e.parsed->name);
    }
    return names;
}

void document::append_section(std::string header, std::wstring key) {
    std::wstring folded_key = folded(key);
    for (std::size_t at = folded_key.find(L'\\'); at != std::wstring::npos; at = folded_key.find(L'\\', at + 1)) {
        keys_and_ancestors_.insert(folded_key.substr(0, at));
    }
    keys_and_ancestors_.insert(folded_key);
    section_index_.emplace(std::move(folded_key), sections_.size());
    section s;
    s.header = std::move(header);
    s.key = std::move(key);
    sections_.push_back(std::move(s));
}

void document::add_written_section(std::wstring_view key) {
    // One blank line before every key, as this file's writer lays keys out.
    std::vector<entry>& before = sections_.empty() ? preamble_ : sections_.back().entries;
    const auto is_blank = [](const entry& e) {
        return !e.parsed && trim_right(e.lines.back()).find_first_not_of('\r') == std::string_view::npos;
    };
    if (before.empty() || !is_blank(before.back())) {
        entry blank;
        blank.lines.emplace_back(crlf_ ? "\r" : "");
        before.push_back(std::move(blank));
    }
    append_section(section_header(key, crlf_), std::wstring(key));
}

bool document::add_key(std::wstring_view key) {
    if (key_exists(key)) return false;
    add_written_section(key);
    return true;
}

void document::set_value(std::wstring_view key, value v) {
    section* s = find_section(key);
    if (s == nullptr) {
        // The key may exist only through a key below it; it gets its own section all the same.
        add_written_section(key);
        s = &sections_.back();
    }
    const std::wstring folded_name = folded(v.name);
    if (const auto found = s->values.find(folded_name); found != s->values.end()) {
        entry& e = s->entries[found->second];
        v.name = e.parsed->name;  // the name keeps the case it was first written with
        e.lines = format_value(v, crlf_);
        e.parsed = std::move(v);
        return;
    }
    // After the key's last value, so comments that follow it stay below it.
    std::size_t insert_at = 0;
    for (const auto& [name, index] : s->values) insert_at = std::max(insert_at, index + 1);
    for (auto& [name, index] : s->values) {
        if (index >= insert_at) ++index;
    }
    entry e;
    e.lines = format_value(v, crlf_);
    e.parsed = std::move(v);
    s->entries.insert(s->entries.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(e));
    s->values.emplace(folded_name, insert_at);
}

std::string document::serialize() const {
    std::string out = header_;
    out += '\n';
    const auto put = [&out](const std::vector<entry>& entries) {
        for (const entry& e : entries) {
            for (const std::string& line : e.lines) {
                out += line;
                out += '\n';
            }
        }
    };
    put(preamble_);
    for (const section& s : sections_) {
        out += s.header;
        out += '\n';
        put(s.entries);
    }
    return out;
}

}  // namespace platform::registry
