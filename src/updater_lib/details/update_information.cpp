/*
 * Checks file names taken from update information and turns update_information into the bytes of
 * the information files. serialize_update_information validates the release date and both names,
 * then joins the four fields as UTF-8 lines. create_update_info_file writes the full form to the
 * info2 path. When an info path is given, it also writes a shorter form without the product and
 * utility names. The name checks throw application errors, and those for package names show the
 * refused name with control characters replaced.
 */
#include "updater_lib/update_information.h"

#include "common/fs_utils.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "updater_lib/release_date.h"

using common::app_error;

namespace updater {
namespace {

void check_name_length(const std::wstring& name, const wchar_t* detail) {
    if (string_conversion::utf16_length(name) > max_update_file_name_length) {
        common::throw_application_error(app_error::update_information_serialization_failed, detail, name);
    }
}

// C0 controls, DEL, and the C1 range 0x80 to 0x9F.
bool is_control(wchar_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The name as a log line may carry it: a refused name may hold line breaks.
std::wstring shown_in_log(std::wstring name) {
    for (wchar_t& c : name) {
        if (is_control(c)) c = L'?';
    }
    return name;
}

}  // namespace

void check_file_name_is_not_path(const std::wstring& name) {
    ULVO_TRACE_SCOPE("updater::check_file_name_is_not_path");
    // The explicit length 3 puts the NUL into the set; a literal alone would end at the NUL and
    // search only for the two slashes.
    if (name.find_first_of(std::wstring(L"\\/\0", 3)) != std::wstring::npos) {
        common::throw_application_error(app_error::relative_path, L"path = ", name);
    }
}

void check_package_file_name(const std::wstring& name) {
    ULVO_TRACE_SCOPE("updater::check_package_file_name");
    check_file_name_is_not_path(name);
    const auto refuse = [&name](const wchar_t* why) {
        common::throw_application_error(app_error::invalid_full_file_name, why, shown_in_log(name));
    };
    if (name.empty() || name == L"." || name == L"..") refuse(L"Not a file name: ");
    // Reached only for a non-empty name, since refuse throws.
    if (name.front() == L'.') refuse(L"A hidden name is reserved for the service's own files: ");
    for (const wchar_t c : name) {
        if (is_control(c)) refuse(L"A control character in the file name: ");
    }
    std::string utf8;
    try {
        // Strict: the lenient form would write U+FFFD for a lone surrogate, and the file would
        // get another name than the one checked here.
        utf8 = string_conversion::wide_to_utf8_strict(name);
    } catch (const std::exception&) {
        refuse(L"The file name is not valid text: ");
    }
    if (utf8.size() > max_package_file_name_bytes) refuse(L"The file name is longer than 255 bytes: ");
    std::string lower = utf8;
    for (char& c : lower) {
        // Lower-cases ASCII letters only, which is enough for the two reserved names: "Info.TXT"
        // is refused as well as "info.txt".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "info2.txt" || lower == "info.txt") refuse(L"The name is reserved for an information file: ");
}

std::wstring version_from_update_file_name(const std::wstring& update_file_name) {
    // split_text drops empty pieces, so "pkg_1.2.3_x64.zip" and "pkg__1.2.3_x64.zip" both give
    // "1.2.3"; a name with fewer than three pieces gives an empty version.
    const std::vector<std::wstring> parts = details::split_text(update_file_name, L'_');
    return parts.size() >= 3 ? parts[1] : std::wstring();
}

std::vector<std::uint8_t> serialize_update_information(const update_information& information) {
    ULVO_TRACE_SCOPE("updater::serialize_update_information");
    // The date is parsed and range-checked before anything is built, so a bad date yields no
    // bytes.
    check_date_time(date_time_t_from_updates_release_date(information.release_date));
    check_file_name_is_not_path(information.update_file_name);
    check_file_name_is_not_path(information.update_util_file_name);
    check_name_length(information.update_file_name, L"Invalid update file name: ");
    check_name_length(information.update_util_file_name, L"Invalid update util file name: ");
    // There is no trailing newline, and an empty field still leaves its separator, so each field
    // keeps its line position.
    const std::wstring text = information.product + L'\n' + information.release_date + L'\n' +
                              information.update_file_name + L'\n' + information.update_util_file_name;
    const std::string utf8 = string_conversion::wide_to_utf8(text);
    return {utf8.begin(), utf8.end()};
}

void create_update_info_file(const std::wstring& info2_path, const std::wstring& info_path,
                             const update_information& information) {
    create_update_info_file(info2_path, info_path, information,
                            [](const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
                                fs_utils::replace_file(path, bytes);
                            });
}

void create_update_info_file(const std::wstring& info2_path, const std::wstring& info_path,
                             const update_information& information, const info_file_writer& write) {
    ULVO_TRACE_SCOPE("updater::create_update_info_file");
    // info2 is written first and in full; a failure while serializing or writing the short form
    // does not undo it.
    write(info2_path, serialize_update_information(information));
    if (info_path.empty()) return;
    update_information without_utility = information;
    without_utility.update_util_file_name.clear();
    without_utility.product.clear();
    write(info_path, serialize_update_information(without_utility));
}

}  // namespace updater
