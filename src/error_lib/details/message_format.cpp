/*
 * Expands message texts with %-style insertion marks and tries them over a fallback list of
 * languages. format_message_for_languages builds that list from the requested and product
 * languages, asks the text source for each language, expands the marks and returns the first
 * result. A language with no text, or with too few arguments, is skipped. A result with
 * unexplained marks throws, and running out of languages throws. format_text_with_args feeds one
 * fixed text through the same path.
 */
#include "error_lib/message_format.h"

#include <cstdio>
#include <cwctype>
#include <stdexcept>

#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"

namespace localization {

std::atomic<language_id> product_language_id{english_united_states};

namespace details {
namespace {

bool is_digit(wchar_t c) noexcept { return c >= L'0' && c <= L'9'; }

// A text that yields no message for every language.
[[noreturn]] void throw_unresolved(std::uint32_t message_id, const std::vector<language_id>& languages) {
    std::wstring tried;
    for (const auto language : languages) {
        if (!tried.empty()) tried += L", ";
        tried += to_hex8(language);
    }
    ULVO_THROW(std::runtime_error("FormatMessageW failed"), L"Unable to resolve the string [message_id: ",
               to_hex8(message_id), L"] [languages_ids: ", tried, L"]");
}

}  // namespace

std::wstring to_hex8(std::uint32_t value) {
    wchar_t buffer[16];
    std::swprintf(buffer, sizeof buffer / sizeof buffer[0], L"0x%08X", value);
    return buffer;
}

unsigned max_insertion_number(std::wstring_view text) noexcept {
    unsigned highest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') continue;
        std::size_t end = i + 1;
        while (end < text.size() && std::iswdigit(static_cast<wint_t>(text[end]))) ++end;
        const std::size_t digits = end - i - 1;
        // One to nine digits count as a mark; %0 yields 0 and never raises the result, and a
        // longer run is skipped whole. For "%2 of %10" the result is 10.
        if (digits >= 1 && digits <= 9) {
            unsigned number = 0;
            for (std::size_t k = i + 1; k < end; ++k) number = number * 10 + static_cast<unsigned>(text[k] - L'0');
            if (number > highest) highest = number;
        }
        // Resume at the last digit, so the loop's ++i lands on the first character after the mark.
        i = end - 1;
    }
    return highest;
}

std::wstring describe_arguments(const std::vector<std::wstring>& arguments) {
    std::wstring text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        text += L" [arg_" + std::to_wstring(i + 1) + L": " + arguments[i] + L"]";
    }
    return text;
}

std::vector<language_id> get_languages_to_try(language_id requested, language_id product) {
    std::vector<language_id> languages;
    if (requested != 0) languages.push_back(requested);
    if (product != 0 && product != requested) languages.push_back(product);
    // English is appended last unless one of the two already is. Requested 0 with product 0 gives
    // English alone; requested English with another product gives English, then that product.
    if (requested != english_united_states && product != english_united_states) {
        languages.push_back(english_united_states);
    }
    return languages;
}

std::optional<std::wstring> expand_insertions(std::wstring_view text, const std::vector<std::wstring>* arguments) {
    std::wstring out;
    out.reserve(text.size());
    // The end of the text before the line breaks that close it: a catalogue text ends its last
    // line with %n, and that break is no part of what the text says.
    std::size_t kept = 0;
    const auto keep = [&] { kept = out.size(); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // A lone % at the end of the text is copied as is.
        if (c != L'%' || i + 1 == text.size()) {
            out += c;
            keep();
            continue;
        }
        const std::size_t mark = i;
        const wchar_t next = text[++i];
        if (is_digit(next) && next != L'0') {
            // Up to two digits: %1 .. %99, so %1 never matches inside %10.
            std::size_t number = static_cast<std::size_t>(next - L'0');
            if (i + 1 < text.size() && is_digit(text[i + 1])) number = number * 10 + static_cast<std::size_t>(text[++i] - L'0');
            // An optional "!fmt!" names a printf format; every argument here is a string.
            if (i + 1 < text.size() && text[i + 1] == L'!') {
                const auto close = text.find(L'!', i + 2);
                if (close != std::wstring_view::npos) i = close;
            }
            // With no arguments the whole mark, !fmt! included, is copied unchanged, which the
            // caller then treats as an unfilled mark.
            if (arguments == nullptr) {
                out.append(text.substr(mark, i + 1 - mark));
            } else {
                // Numbers start at 1, so %1 reads the first argument; a number past the argument
                // count makes the text fail for this language.
                if (number > arguments->size()) return std::nullopt;
                out += (*arguments)[number - 1];
            }
            keep();
            continue;
        }
        switch (next) {
            case L'0':
                // %0 ends the text at once, dropping any line breaks written just before it.
                out.resize(kept);
                return out;
            // %n and %r skip keep(), so a break survives only when later text follows it. "Failed
            // %1!s!.%n" with argument x gives "Failed x.", because the resize below cuts the final
            // break.
            case L'n': out += L'\n'; continue;
            case L'r': out += L'\r'; continue;
            case L't': out += L'\t'; break;
            case L'%':
            case L'.':
            case L'!':
            case L' ': out += next; break;
            default:
                out += L'%';
                out += next;
        }
        keep();
    }
    out.resize(kept);
    return out;
}

std::wstring format_message_for_languages(const text_source& source, std::uint32_t message_id,
                                          language_id requested, const std::vector<std::wstring>& arguments) {
    const auto languages = get_languages_to_try(requested, product_language_id.load(std::memory_order_relaxed));
    // An empty argument list is passed as null, so marks stay in the text, and the check below
    // then rejects them.
    const std::vector<std::wstring>* inserts = arguments.empty() ? nullptr : &arguments;
    for (const auto language : languages) {
        const auto raw = source(language);
        if (!raw) continue;
        auto text = expand_insertions(*raw, inserts);
        if (!text) {
            // The text asks for more arguments than were given: counted as a failed call for
            // this language, as a fault inside the system's formatter would be.
            ULVO_LOG(warn) << L" SEH-EXCEPTION FormatMessageW failed" << L" [message_id: " << to_hex8(message_id)
                           << L"]" << L" [language_id: " << to_hex8(language) << L"]" << describe_arguments(arguments);
            continue;
        }
        // Marks left in the result are accepted only when some argument itself contains a mark,
        // since they may then have come from that argument; otherwise the text needed arguments it
        // did not get.
        if (max_insertion_number(*text) > 0) {
            bool explained = false;
            for (const auto& argument : arguments) explained = explained || max_insertion_number(argument) > 0;
            if (!explained) {
                ULVO_THROW(localization_exception("Insertions count mismatch"),
                           L"Insufficiently arg_as_strings for build message. Message id: ", to_hex8(message_id),
                           L" Language id: ", language);
            }
        }
        return std::move(*text);
    }
    throw_unresolved(message_id, languages);
}

std::wstring format_text_with_args(std::string_view text, const std::vector<std::wstring>& arguments) {
    const std::wstring format = string_conversion::utf8_to_wide(text);
    // The source ignores the language, so every language in the list yields the same text.
    // Requested 0 makes the list the product language and then English, or English alone when the
    // product language is English.
    return format_message_for_languages([&format](language_id) { return std::optional<std::wstring>(format); }, 0, 0,
                                        arguments);
}

}  // namespace details
}  // namespace localization
