#include "updater_lib/updater_common.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "common/path_helpers.h"
#include "common/product_registry_settings.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "error_lib/application_exception.h"
#include "updater_lib/release_date.h"

using common::app_error;

namespace updater {
namespace {

void check_field_length(const std::wstring& field, const wchar_t* detail) {
    if (string_conversion::utf16_length(field) > max_update_file_name_length) {
        common::throw_application_error(app_error::update_information_deserialization_failed, detail, field);
    }
}

// The text of the file's bytes; 5385 when they are not UTF-8, which no writer of the file makes.
std::wstring information_text(const std::vector<std::uint8_t>& bytes) {
    const std::string_view utf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
        return string_conversion::utf8_to_wide(utf8);
    } catch (const std::range_error&) {
        const app_error code = app_error::update_information_deserialization_failed;
        ULVO_THROW(common::application_exception(
                       code, common::application_error(code).what() + std::string(" The information file is not UTF-8 text.")),
                   L"Invalid info file: ", string_conversion::utf8_to_wide_lenient(utf8));
    }
}

// A refused date's exception again, its text naming the date the file gives: the code's words
// alone do not say which date it was.
[[noreturn]] void throw_naming_date(const common::application_exception& e, const std::wstring& text) {
    ULVO_THROW(common::application_exception(
        e.code(), e.what() + std::string(" The information file names the release date ") + shown_in_failure(text) + "."));
}

// A release date that does not parse or is out of range is refused with its code, and the
// refusal names the date the file gives.
void check_release_date(const std::wstring& text) {
    try {
        check_date_time(date_time_t_from_updates_release_date(text));
    } catch (const common::application_exception& e) {
        throw_naming_date(e, text);
    }
}

// Whether the text parses as a release date; a text of that form with a field beyond its range is
// refused, named as check_release_date names it.
bool is_release_date(const std::wstring& text) {
    try {
        date_time_t_from_updates_release_date(text);
        return true;
    } catch (const common::application_exception& e) {
        if (e.code() == app_error::release_date_unparsable) return false;
        throw_naming_date(e, text);
    }
}

// Three lines whose second is no release date. The file is the service's own form when its first
// line is the product this worker takes: then the second line is meant as the date, and is refused
// as the date. Else the first line is the date, unless it is none either: then the file gives no
// date at all, and the refusal shows both lines, since either may have been meant.
bool three_lines_with_product(const std::vector<std::wstring>& lines) {
    if (is_release_date(lines[1]) || lines[0] == installed_product) return true;
    try {
        date_time_t_from_updates_release_date(lines[0]);
    } catch (const common::application_exception& e) {
        if (e.code() != app_error::release_date_unparsable) throw_naming_date(e, lines[0]);
        ULVO_THROW(common::application_exception(
            e.code(), e.what() + std::string(" The information file gives no release date on its first line (") +
                          shown_in_failure(lines[0]) + ") or its second (" + shown_in_failure(lines[1]) + ")."));
    }
    return false;
}

}  // namespace

update_information deserialize_update_information(const std::vector<std::uint8_t>& bytes) {
    ULVO_TRACE_SCOPE("updater::deserialize_update_information");
    const std::wstring text = information_text(bytes);
    std::vector<std::wstring> lines = details::split_text(text, L'\n');
    if (lines.size() < 2)
        common::throw_application_error(app_error::update_information_deserialization_failed, L"Invalid info file: ",
                                        text);
    for (std::wstring& line : lines) std::erase(line, L'\r');

    update_information information;
    if (lines.size() == 2) {
        information.release_date = lines[0];
        information.update_file_name = lines[1];
    } else if (lines.size() == 3) {
        const bool with_product = three_lines_with_product(lines);
        if (with_product) information.product = lines[0];
        information.release_date = lines[with_product ? 1 : 0];
        information.update_file_name = lines[with_product ? 2 : 1];
    } else {
        information.product = lines[0];
        information.release_date = lines[1];
        information.update_file_name = lines[2];
        information.update_util_file_name = lines[3];
    }
    check_field_length(information.release_date, L"Invalid update release date: ");
    check_field_length(information.update_file_name, L"Invalid update file name: ");
    check_field_length(information.update_util_file_name, L"Invalid update util file name: ");

    information.version = version_from_update_file_name(information.update_file_name);

    check_release_date(information.release_date);
    check_file_name_is_not_path(information.update_file_name);
    check_file_name_is_not_path(information.update_util_file_name);
    return information;
}

std::string shown_in_failure(const std::wstring& text) {
    std::string shown;
    string_conversion::append_escaped_controls(shown, string_conversion::wide_to_utf8(text), true);
    std::string quoted = "\"";
    for (const char c : shown) quoted += c == '|' ? std::string("\\x7C") : std::string(1, c);
    return quoted + "\"";
}

bool is_file_system_full(const std::error_code& code) {
    return code == win32::make_error_code(static_cast<int>(win32::errno_to_win32(ENOSPC))) ||
           code == win32::make_error_code(static_cast<int>(win32::errno_to_win32(EDQUOT)));
}

void throw_directory_full(const std::error_code& code, const std::wstring& file) {
    std::wstring directory = path_helpers::get_directory_path(file);
    while (directory.size() > 1 && directory.back() == L'/') directory.pop_back();
    // The words the database's full disk has too, so that one search finds either.
    const std::string text = "The disk of the directory " + shown_in_failure(directory) + " is full: the file " +
                             shown_in_failure(path_helpers::get_file_name(file)) +
                             " could not be written there. Free space on that disk, then run the update again.";
    ULVO_THROW(win32::refusal(code, text), L"File: ", file);
}

std::wstring version_of_update_compatibility_to_wstring(std::uint32_t version) { return std::to_wstring(version); }

public_key_t get_binary_public_key() {
    ULVO_TRACE_SCOPE("updater::get_binary_public_key");
    return product_registry_settings::get_builtin_public_key();
}

}  // namespace updater
