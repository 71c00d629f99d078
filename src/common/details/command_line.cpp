// Joining and splitting command lines by the Windows argument rules. The two are exact inverses:
// whatever a value holds (quotes, backslash runs, blanks, tabs), the worker gets it back as one
// item, so no value can add or change a parameter.
#include <string>
#include <vector>

#include "common/process_management.h"
#include "logger/cpplogger.h"

namespace process_management {
namespace {

bool is_separator(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring quote_argument(const std::wstring& value) {
    bool needs_quotes = value.empty();
    for (const wchar_t c : value) {
        if (is_separator(c)) needs_quotes = true;
    }
    std::wstring text;
    text.reserve(value.size() + 2);
    if (needs_quotes) text += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : value) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // 2n + 1 backslashes: n of them literal, the last one escapes the quote.
            text.append(2 * backslashes + 1, L'\\');
        } else {
            text.append(backslashes, L'\\');
        }
        text += c;
        backslashes = 0;
    }
    if (needs_quotes) {
        // A run before the closing quote is doubled so that it does not escape that quote.
        text.append(2 * backslashes, L'\\');
        text += L'"';
    } else {
        text.append(backslashes, L'\\');
    }
    return text;
}

void append_argument(std::wstring& command_line, const std::wstring& argument) {
    if (!command_line.empty() && command_line.back() != L' ') command_line += L' ';
    command_line += argument;
}

}  // namespace

void append_to_command_line(std::wstring& command_line, const std::wstring& value) {
    ULVO_TRACE_SCOPE("process_management::append_to_command_line");
    ULVO_LOG(trace) << L"Value: " << value;
    const std::wstring argument = quote_argument(value);
    ULVO_LOG(trace) << L"String to append: " << argument;
    append_argument(command_line, argument);
}

void append_secret_to_command_line(std::wstring& command_line, const std::wstring& secret) {
    ULVO_TRACE_SCOPE("process_management::append_secret_to_command_line");
    ULVO_LOG(trace) << L"Value: ******";
    ULVO_LOG(trace) << L"String to append: ******";
    append_argument(command_line, quote_argument(secret));
}

std::vector<std::wstring> split_command_line(const std::wstring& command_line) {
    ULVO_TRACE_SCOPE("process_management::split_command_line");
    std::vector<std::wstring> items;
    const std::size_t size = command_line.size();
    std::size_t i = 0;
    while (true) {
        while (i < size && is_separator(command_line[i])) ++i;
        if (i == size) break;
        std::wstring item;
        bool quoted = false;
        while (i < size) {
            const wchar_t c = command_line[i];
            if (!quoted && is_separator(c)) break;
            if (c == L'\\') {
                std::size_t run = 0;
                while (i < size && command_line[i] == L'\\') {
                    ++run;
                    ++i;
                }
                if (i < size && command_line[i] == L'"') {
                    item.append(run / 2, L'\\');
                    if (run % 2 == 1) {
                        item += L'"';
                        ++i;
                    }
                } else {
                    item.append(run, L'\\');
                }
            } else if (c == L'"') {
                if (quoted && i + 1 < size && command_line[i + 1] == L'"') {
                    // A doubled quote inside quotes is one literal quote.
                    item += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                item += c;
                ++i;
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace process_management
