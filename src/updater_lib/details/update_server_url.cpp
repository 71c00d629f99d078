/*
 * Validates an update server host and builds the HTTPS base URL and the update path from host,
 * port, compatibility version and file type. It also provides helpers to join URL paths and to
 * percent-encode a path segment. The host must be either a dotted domain name with an alphabetic
 * top-level label or a dotted-decimal IPv4 address. Any other host is refused before a URL is
 * built.
 */
#include "updater_lib/update_server_url.h"

#include <vector>

#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "error_lib/application_exception.h"
#include "updater_lib/updater_common.h"

using common::app_error;

namespace updater {
namespace {

bool is_ascii_letter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool is_ascii_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The pieces between dots, empty ones kept (a doubled or final dot leaves an empty label).
std::vector<std::wstring> labels_of(const std::wstring& host) {
    // Starts with one empty label, so an empty host gives {""} and "a..b." gives {"a", "", "b",
    // ""}.
    std::vector<std::wstring> labels(1);
    for (const wchar_t c : host) {
        if (c == L'.') {
            labels.emplace_back();
        } else {
            labels.back() += c;
        }
    }
    return labels;
}

bool is_host_label(const std::wstring& label) {
    // A label has 1 to 63 letters, digits and hyphens, may not start with a hyphen, and must end
    // in a letter or digit.
    if (label.empty() || label.size() > 63 || label.front() == L'-') return false;
    if (!is_ascii_letter(label.back()) && !is_ascii_digit(label.back())) return false;
    for (const wchar_t c : label) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != L'-') return false;
    }
    return true;
}

bool is_top_level_label(const std::wstring& label) {
    if (label.size() < 2 || label.size() > 63) return false;
    for (const wchar_t c : label) {
        if (!is_ascii_letter(c)) return false;
    }
    return true;
}

bool is_domain_name(const std::wstring& host) {
    // "a.bc" is the shortest possible form at four characters; a trailing dot leaves an empty
    // top-level label and is refused.
    if (host.size() < 4 || host.size() > 253) return false;
    const std::vector<std::wstring> labels = labels_of(host);
    if (labels.size() < 2 || !is_top_level_label(labels.back())) return false;
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        if (!is_host_label(labels[i])) return false;
    }
    return true;
}

// 0 to 255 in decimal, no leading zero but for "0" itself.
bool is_address_byte(const std::wstring& part) {
    // Rejects "01" and "256"; allowing at most three digits keeps the value small enough for int.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == L'0')) return false;
    int value = 0;
    for (const wchar_t c : part) {
        if (!is_ascii_digit(c)) return false;
        value = value * 10 + (c - L'0');
    }
    return value <= 255;
}

bool is_ipv4_address(const std::wstring& host) {
    const std::vector<std::wstring> parts = labels_of(host);
    // Exactly four parts are required, so "10.0.0" and "10.0.0.1.2" are refused.
    if (parts.size() != 4) return false;
    for (const std::wstring& part : parts) {
        if (!is_address_byte(part)) return false;
    }
    return true;
}

}  // namespace

void check_full_qualified_domain_name(const std::wstring& host) {
    ULVO_TRACE_SCOPE("updater::check_full_qualified_domain_name");
    if (!is_domain_name(host) && !is_ipv4_address(host))
        common::throw_application_error(app_error::invalid_host_name, L"FQDN = ", host);
}

std::pair<std::wstring, std::wstring> get_update_server_url(const std::wstring& host, std::uint16_t port,
                                                            std::uint32_t version, files_type type) {
    ULVO_TRACE_SCOPE("updater::get_update_server_url");
    check_full_qualified_domain_name(host);
    std::wstring version_part = version_of_update_compatibility_to_wstring(version);
    switch (type) {
        case files_type::update_files: break;
        case files_type::update_utilities: version_part += L"/utils"; break;
        // Values outside the two enumerators, such as one produced by a cast, throw
        // invalid_update_source.
        default:
            common::throw_application_error(app_error::invalid_update_source, L"files_type: ",
                                            static_cast<std::uint32_t>(type));
    }
    const std::wstring server_url = L"https://" + host + L":" + std::to_wstring(port) + L"/";
    return {server_url, concatenate_url_paths(concatenate_url_paths(server_url, L"update"), version_part)};
}

std::wstring concatenate_url_paths(const std::wstring& first, const std::wstring& second) {
    // Joins with exactly one slash: "a/" + "/b" drops one, "a" + "b" adds one, and a slash on one
    // side only is kept as it is.
    const bool first_ends = !first.empty() && first.back() == L'/';
    const bool second_starts = !second.empty() && second.front() == L'/';
    if (first_ends && second_starts) return first.substr(0, first.size() - 1) + second;
    if (first_ends || second_starts) return first + second;
    return first + L"/" + second;
}

std::wstring encode_url_path_segment(const std::wstring& name) {
    static const char digits[] = "0123456789ABCDEF";
    std::wstring encoded;
    for (const char byte : string_conversion::wide_to_utf8(name)) {
        const auto c = static_cast<unsigned char>(byte);
        // Letters, digits and - . _ ~ stay as they are; every other UTF-8 byte becomes %XX in
        // upper-case hex, so a space gives "%20", '/' gives "%2F" and "é" gives "%C3%A9".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            encoded += static_cast<wchar_t>(c);
        } else {
            encoded += L'%';
            encoded += static_cast<wchar_t>(digits[c >> 4]);
            encoded += static_cast<wchar_t>(digits[c & 15]);
        }
    }
    return encoded;
}

}  // namespace updater
