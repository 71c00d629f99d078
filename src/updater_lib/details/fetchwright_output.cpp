/*
 * Turns the worker's two output streams into results the service can act on.
 * read_update_information bounds the size of standard output, parses its four lines with
 * parse_update_information, and checks each reported file with check_result_file.
 * parse_error_output bounds standard error and hands it to match_error_output, which accepts only
 * one exact header form. download_failure_in_one_line rewrites the worker's multi-line download
 * error as a single line and returns any other text unchanged. refuse_reported_file gives the
 * error text when a reported path exists but is not an acceptable file.
 */
#include "updater_lib/details/fetchwright_output.h"

#include <charconv>
#include <limits>
#include <vector>

#include "common/path_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "platform/files.h"
#include "updater_lib/fetchwright_manager.h"
#include "updater_lib/release_date.h"

using common::app_error;

namespace updater {

// Only the file name goes into the message text; the full path is attached separately as "File
// name: ", so both kinds of refusal carry the same code as a missing file.
void refuse_reported_file(const std::wstring& path, bool utility, const std::string& reason) {
    // The file is there: the code's own text ("does not exist") would contradict the reason.
    const std::string text = std::string(utility ? "The utility \"" : "The package \"") +
                             string_conversion::wide_to_utf8(path_helpers::get_file_name(path)) +
                             "\" that the worker reported " + reason;
    ULVO_THROW(common::application_exception(common::make_error_code(app_error::downloaded_file_missing), text),
               L"File name: ", path);
}

}  // namespace updater

namespace updater::details {
namespace {

// The header must stand at the very first byte, so leading whitespace or any other prefix makes
// the whole text no match.
constexpr std::string_view error_head = "application_exception [code: ";

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// The path must name a regular file of its own (no symbolic link) whose directory, as written, is
// the directory the worker was given: a worker under another account must not make the service
// read, move or later delete a file elsewhere.
void check_result_file(const std::wstring& path, const std::wstring& directory, bool utility) {
    // Because of the short-circuit, a path outside the directory is never queried on disk. A
    // misplaced path and a path that cannot be queried give the same error.
    bool placed = path_helpers::is_directly_in(path, directory);
    platform::file_status status;
    placed = placed && platform::query_status(string_conversion::wide_to_utf8(path), status, false);
    if (!placed) common::throw_application_error(app_error::downloaded_file_missing, L"File name: ", path);
    // The symbolic link test runs before the regular-file test, so a link gets its own reason
    // instead of the more general one.
    if (status.kind == platform::object_kind::symlink) {
        refuse_reported_file(path, utility, "is a symbolic link, which is never followed.");
    }
    if (status.kind != platform::object_kind::regular) refuse_reported_file(path, utility, "is not a regular file.");
}

}  // namespace

fetchwright_result parse_update_information(std::string_view bytes) {
    ULVO_TRACE_SCOPE("updater::details::parse_update_information");
    // Each line is split at a line feed and then trimmed. Anything after the fourth line feed is
    // ignored, so "d\np\n\nv\nextra" yields an empty utility path and version "v".
    std::wstring lines[4];
    std::size_t start = 0;
    for (std::wstring& line : lines) {
        const std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) {
            // Three or fewer line feeds throw here, before the date check, so a short output never
            // reaches the file-system checks.
            common::throw_application_error(app_error::unexpected_worker_output,
                                            L"The output ends before its fourth line feed");
        }
        line = string_conversion::trim_copy(string_conversion::utf8_to_wide_lenient(bytes.substr(start, end - start)));
        start = end + 1;
    }
    // The converted value is thrown away; only its exception matters.
    date_time_t_from_updates_release_date(lines[0]);  // refuses a malformed release date
    return {.release_date = lines[0], .package_path = lines[1], .utility_path = lines[2], .version = lines[3]};
}

fetchwright_result read_update_information(std::string_view standard_output, const result_directories& directories) {
    ULVO_TRACE_SCOPE("updater::details::read_update_information");
    // The size is checked before any parsing, so an oversized output is refused in full even if
    // its first four lines are well formed.
    if (standard_output.size() > max_update_information_size) {
        common::throw_application_error(app_error::unexpected_worker_output, L"file_size = ", standard_output.size(),
                                        L"; max_file_size = ", max_update_information_size);
    }
    fetchwright_result result = parse_update_information(standard_output);
    check_result_file(result.package_path, directories.destination_directory, false);
    // An empty third line means no utility was reported, so the utilities directory is not checked
    // at all.
    if (!result.utility_path.empty())
        check_result_file(result.utility_path, directories.destination_directory_for_utils, true);
    return result;
}

std::optional<worker_error> match_error_output(std::string_view text) {
    if (!text.starts_with(error_head)) return std::nullopt;
    std::size_t position = error_head.size();
    const std::size_t digits_start = position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') ++position;
    // At least one digit must follow the header and be closed by ']'. For example,
    // "application_exception [code: ]" and a text that ends inside the digits both give nullopt.
    if (position == digits_start || position >= text.size() || text[position] != ']') return std::nullopt;

    worker_error error;
    const char* const digits_end = text.data() + position;
    // A code that does not fit in int makes from_chars report an error, which gives nullopt. For
    // example, "[code: 99999999999]" is no match.
    const auto [stop, parsed] = std::from_chars(text.data() + digits_start, digits_end, error.code);
    if (parsed != std::errc() || stop != digits_end) return std::nullopt;

    std::string_view rest = text.substr(position + 1);
    if (rest.empty()) return error;
    // Text right after ']' is accepted only when it begins with CR or LF. For example,
    // "…5629]oops" is no match, while "…5629]\r\nBad host\n" gives code 5629 and message "Bad
    // host".
    if (!is_line_break(rest.front())) return std::nullopt;
    while (!rest.empty() && is_line_break(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_line_break(rest.back())) rest.remove_suffix(1);
    // Checked after both ends are trimmed, so a '|' anywhere in the message rejects the whole
    // text.
    if (rest.find('|') != std::string_view::npos) return std::nullopt;
    error.message = rest;
    return error;
}

std::string download_failure_in_one_line(std::string_view text) {
    constexpr std::string_view head = "Error file download. Stack errors:";
    constexpr std::string_view arrow = "\\-> ";
    // Any text without this exact head comes back unchanged, and so does any text with the head
    // that later fails the entry structure below.
    if (!text.starts_with(head)) return std::string(text);
    std::string_view rest = text.substr(head.size());
    std::vector<std::string_view> entries;
    // A single error follows the head inline as ". X", with no line breaks or dots-and-arrow
    // markers.
    if (rest.starts_with(". ")) {
        entries.push_back(rest.substr(2));
    } else {
        // Each entry starts a line with its depth in dots and the arrow; an entry's own line
        // breaks (none are expected) stay in it.
        const auto entry_start = [&](std::size_t at) {
            // Skips the line feed at the given position, then any run of dots, which may be empty,
            // and requires the arrow right after. The result is the offset of the entry text, or
            // npos.
            std::size_t position = at + 1;
            while (position < rest.size() && rest[position] == '.') ++position;
            return rest.substr(position).starts_with(arrow) ? position + arrow.size() : std::string_view::npos;
        };
        while (!rest.empty()) {
            // Every entry must begin with a line feed that is followed by dots and the arrow.
            // Anything else at this point returns the original text.
            const std::size_t begin = rest.front() == '\n' ? entry_start(0) : std::string_view::npos;
            if (begin == std::string_view::npos) return std::string(text);
            std::size_t end = rest.find('\n', begin);
            // A line feed not followed by dots and the arrow stays inside the current entry, so
            // the entry runs on to the next line feed that does start an entry.
            while (end != std::string_view::npos && entry_start(end) == std::string_view::npos) {
                end = rest.find('\n', end + 1);
            }
            const std::size_t stop = end == std::string_view::npos ? rest.size() : end;
            entries.push_back(rest.substr(begin, stop - begin));
            rest.remove_prefix(stop);
        }
    }
    // Trace: "…errors:\n.\\-> A.\n..\\-> B." yields the entries "A." and "B.", in the order they
    // appear, and becomes "Error file download: A; before that: B".
    std::string line = "Error file download";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string_view entry = entries[i];
        while (!entry.empty() && (entry.back() == '.' || entry.back() == ' ')) entry.remove_suffix(1);
        line += i == 0 ? ": " : "; before that: ";
        line += entry;
    }
    return line;
}

std::optional<worker_error> parse_error_output(std::string_view standard_error) {
    ULVO_TRACE_SCOPE("updater::details::parse_error_output");
    // Too much output is logged and treated as no match, not as an error, so the caller sees it
    // the same way as an unrecognised report.
    if (standard_error.size() > max_error_output_size) {
        ULVO_LOG(debug) << L"The fetchwright's error output is longer than " << max_error_output_size << L" bytes";
        return std::nullopt;
    }
    return match_error_output(standard_error);
}

}  // namespace updater::details
