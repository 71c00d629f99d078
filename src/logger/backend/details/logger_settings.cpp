/*
 * Reads the logger's XML settings file into a logger_settings value and keeps its numbers within
 * bounds. read_logger_settings first refuses a file larger than max_settings_file_size, then loads
 * it through load_settings_document, which reads it into a bounded buffer before pugixml parses
 * it. A file that is too big, cannot be read or does not parse yields the defaults, with a line on
 * the debug output. The five attributes are taken only when all are present, and the numbers go
 * through parse_unsigned, which saturates rather than fails. check_settings_values is a separate
 * later step that clamps three fields and reports each change.
 */
#include "logger/backend/logger_settings.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "diag_core/string_conversion.h"
#include "logger/debug_output.h"
#include "logger/backend/file_queries.h"
#include "logger/log_level.h"
#include "platform/files.h"

namespace cpplogger::details {
namespace {

// Appended to both debug lines that end with the defaults being returned.
constexpr std::wstring_view apply_defaults = L", apply default logger settings.\n";

// Parses a decimal or 0x-prefixed hexadecimal number after leading whitespace and one optional
// sign, stopping at the first character that is not a digit of the base. Null text, or text
// without digits, gives 0. For example, "0x1F" gives 31 and "12kb" gives 12.
std::uint64_t parse_unsigned(const char* text, std::uint64_t max) noexcept {
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
    bool negative = false;
    if (*text == '-' || *text == '+') {
        negative = *text == '-';
        ++text;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
        for (;; ++text) {
            unsigned digit = 0;
            if (*text >= '0' && *text <= '9') digit = static_cast<unsigned>(*text - '0');
            else if (*text >= 'a' && *text <= 'f') digit = static_cast<unsigned>(*text - 'a' + 10);
            else if (*text >= 'A' && *text <= 'F') digit = static_cast<unsigned>(*text - 'A' + 10);
            else break;
            // The shifted value plus `digit` must stay within `max`. Once it would not, the
            // remaining digits are still consumed but `value` stays frozen, and the result becomes
            // `max`.
            if (value > (max - digit) / 16) overflow = true;
            else value = value * 16 + digit;
        }
    } else {
        for (; *text >= '0' && *text <= '9'; ++text) {
            const auto digit = static_cast<unsigned>(*text - '0');
            if (value > (max - digit) / 10) overflow = true;
            else value = value * 10 + digit;
        }
    }
    // Overflow wins over the sign: "-99999999999" with the 32-bit maximum gives 4294967295.
    if (overflow) return max;
    // Two's complement within the type's width: "-1" is the largest value.
    if (negative) return (0 - value) & max;
    return value;
}

// Loads the file as pugixml's own file loading would, but reads at most `limit` + 1 bytes; a file
// that cannot be opened reports pugixml's "file not found" status.
pugi::xml_parse_result load_settings_document(pugi::xml_document& document, const std::string& path,
                                             bool& too_big) {
    pugi::xml_parse_result result;
    const platform::unique_fd file = platform::open_file(path, platform::open_mode::read_only);
    if (!file.valid()) {
        result.status = pugi::status_file_not_found;
        return result;
    }
    platform::file_status status;
    // Only a regular file is read; a directory or a device gives pugixml's I/O error status.
    if (!platform::query_status(file.get(), status) || status.kind != platform::object_kind::regular) {
        result.status = pugi::status_io_error;
        return result;
    }
    // Room for the file as it is now and one byte more: a settings file is a few hundred bytes,
    // and room that is zeroed but never read into still costs its pages at every start. A file
    // that has grown since is read on up to the limit.
    const std::size_t limit = static_cast<std::size_t>(max_settings_file_size) + 1;
    // A 300-byte file gets a 301-byte buffer. A read that stops short of the buffer's end shows
    // that the whole file was read.
    std::string data(static_cast<std::size_t>(std::min<std::uint64_t>(status.size, max_settings_file_size)) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        std::size_t got = 0;
        if (!platform::read_fully(file.get(), data.data() + filled, data.size() - filled, got)) {
            result.status = pugi::status_io_error;
            return result;
        }
        filled += got;
        // Stops when a read came up short (end of file) or the buffer already holds `limit` bytes.
        // Otherwise the file outgrew its measured size, and the buffer grows once to `limit`
        // before reading on.
        if (filled < data.size() || data.size() == limit) break;
        data.resize(limit, '\0');
    }
    data.resize(filled);
    if (data.size() > max_settings_file_size) {  // grew past the limit after it was sized
        too_big = true;
        // read_logger_settings tests too_big before it looks at the returned status.
        return result;
    }
    return document.load_buffer(data.data(), data.size());
}

void report_correction(const wchar_t* attribute, const std::wstring& path, std::uint64_t now,
                       std::uint64_t was) {
    debug_output::write(std::wstring(L"Replace current '") + attribute + L"' for file: " + path +
                        L" with value = " + std::to_wstring(now) + L". Original value was = " +
                        std::to_wstring(was) + L".\n");
}

// Raises `value` to `low` or lowers it to `high`, and reports only when it changed. For example, a
// max_backup_index of 0 becomes 1, with a line showing 1 and the original 0.
template <class T>
void clamp_value(T& value, T low, T high, const wchar_t* attribute, const std::wstring& path) {
    const T was = value;
    if (value < low) value = low;
    else if (value > high) value = high;
    if (value != was) report_correction(attribute, path, value, was);
}

}  // namespace

// Compares with default_logger_settings through the type's operator==.
bool logger_settings::differs_from_default() const noexcept { return !(*this == default_logger_settings); }

std::uint32_t parse_settings_uint32(const char* text) noexcept {
    // The cast loses no bits because parse_unsigned saturates at the 32-bit maximum, so
    // "4294967296" gives 4294967295.
    return static_cast<std::uint32_t>(parse_unsigned(text, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t parse_settings_uint64(const char* text) noexcept {
    return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

logger_settings read_logger_settings(const std::wstring& path) {
    logger_settings settings = default_logger_settings;
    // The size is checked before any open, so an oversized file is never read. A size that cannot
    // be queried counts as 0, and the load then decides.
    bool too_big = file_size_or_zero(path) > max_settings_file_size;
    pugi::xml_document document;
    pugi::xml_parse_result parsed;
    // load_settings_document also sets too_big when the file grew past the limit between the size
    // query and the read.
    if (!too_big) parsed = load_settings_document(document, string_conversion::wide_to_utf8(path), too_big);
    if (too_big) {
        debug_output::write(L"Very big config file: " + path + std::wstring(apply_defaults));
        return settings;
    }
    if (parsed.status != pugi::status_ok) {
        debug_output::write(string_conversion::utf8_to_wide_lenient(parsed.description()) + L",status: " +
                            std::to_wstring(static_cast<int>(parsed.status)) + L",offset: " +
                            std::to_wstring(parsed.offset) + std::wstring(apply_defaults));
        return settings;
    }
    const pugi::xml_node root = document.child("log_settings");
    const pugi::xml_node developer = root.child("developer_log");
    const pugi::xml_node history = root.child("history_log");
    const pugi::xml_attribute use = developer.attribute("use_developer_log");
    const pugi::xml_attribute level = developer.attribute("level");
    const pugi::xml_attribute backups = developer.attribute("max_backup_index");
    const pugi::xml_attribute file_size = developer.attribute("max_file_size");
    const pugi::xml_attribute buffer_size = history.attribute("max_buffer_size");
    // A missing root, a missing section, or any one of the five attributes missing returns the
    // defaults with no debug line.
    if (!use || !level || !backups || !file_size || !buffer_size) return settings;

    // Lenient: bytes that are not UTF-8 make an unknown level name, which is refused below with
    // the exception the header promises.
    const std::wstring level_text = string_conversion::trim_copy(string_conversion::utf8_to_wide_lenient(level.value()));
    if (level_text.empty()) throw internal_logger_exception("Empty log level config value.");
    const auto level_number = level_value(level_text);
    // An unknown name and a negative level number both throw, unlike the silent return for missing
    // attributes above.
    if (!level_number || *level_number < 0) throw internal_logger_exception("Incorrect log level config value.");

    settings.level = *level_number;
    settings.use_developer_log = use.as_bool();
    // The number attributes never throw here: text without digits parses as 0 and oversized values
    // saturate, leaving range limits to check_settings_values.
    settings.max_backup_index = parse_settings_uint32(backups.value());
    settings.max_file_size = parse_settings_uint64(file_size.value());
    settings.max_buffer_size = parse_settings_uint64(buffer_size.value());
    return settings;
}

// Clamps three fields into fixed ranges: backups 1 to 100, history buffer 512 KiB to 2 MiB, file
// size 512 KiB to 100 MiB. The level and use_developer_log are left as read.
void check_settings_values(logger_settings& settings, const std::wstring& path) {
    clamp_value<std::uint32_t>(settings.max_backup_index, 1, 100, L"max_backup_index", path);
    clamp_value<std::uint64_t>(settings.max_buffer_size, 524288, 2097152, L"max_buffer_size", path);
    clamp_value<std::uint64_t>(settings.max_file_size, 524288, 104857600, L"max_file_size", path);
}

}  // namespace cpplogger::details
