/*
 * Works out the versioned package and utils directories under the BasesDir setting, creates them
 * with the published rights, reads the two information files back, and writes them from a
 * package's record. Each publisher method works from a settings snapshot, either passed in or
 * taken fresh from the context, so one call sees one consistent BasesDir.
 * get_destination_directory claims the base and the package store before it creates anything.
 * Reading is all-or-nothing, and writing is skipped when the package directory is absent.
 */
#include "updates_management/bases_directory.h"

#include <optional>
#include <string>

#include "common/fs_utils.h"
#include "common/path_failure.h"
#include "common/path_helpers.h"
#include "common/product_names.h"
#include "common/security_attributes.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/access_control.h"
#include "platform/accounts.h"
#include "updater_lib/update_compatibility.h"
#include "updater_lib/update_information.h"
#include "updates_management/details/published_files.h"
#include "updates_management/package_store.h"
#include "updates_management/publisher.h"
#include "updates_management/service_context.h"

namespace management::updates::details {
namespace {

// What the service's directories of the served tree get: its own account as owner (it creates
// them), the web server's group, 0755 and no access list. The worker account gets nothing here;
// it only writes its staging directory.
class published_directory_attributes final : public security::security_attributes {
public:
    // A nullopt group means the group is left as it is and only the mode is set.
    explicit published_directory_attributes(std::optional<std::uint32_t> web_gid) : web_gid_(web_gid) {}

    // Mode 0755 is always applied, along with the web group when one is known. If that fails with
    // access denied and a group was asked for, it tries again with the mode alone. Any other
    // failure returns false. For example, gid 33 refused with access denied leads to a second call
    // with no group.
    bool apply_to(int fd) const override {
        platform::object_rights rights;
        rights.mode = 0755;
        rights.group = web_gid_;
        if (platform::apply_object_rights(fd, rights)) return true;
        // An unprivileged service may not give its files a group it is not in; the tree stays
        // readable by everyone through its mode.
        if (!rights.group || win32::get_last_error() != win32::error_access_denied) return false;
        rights.group.reset();
        return platform::apply_object_rights(fd, rights);
    }

private:
    std::optional<std::uint32_t> web_gid_;
};

// Returns nullopt when the WebGroup name, converted to UTF-8, names no group on the system. The
// directories are then made with mode 0755 and no group.
std::optional<std::uint32_t> web_group_id(settings_snapshot& settings) {
    std::uint32_t gid = 0;
    if (platform::find_group(string_conversion::wide_to_utf8(settings.web_group()), gid)) {
        return gid;
    }
    return std::nullopt;
}

const wchar_t info2_name[] = L"info2.txt";
const wchar_t info_name[] = L"info.txt";

}  // namespace

// With base "/srv/B" and compatibility version 0, the result is "/srv/B/0".
std::wstring get_bases_dir_for_current_version(const std::wstring& base) {
    ULVO_TRACE_SCOPE("management::updates::details::get_bases_dir_for_current_version");
    return path_helpers::concatenate_paths(base,
                                           std::to_wstring(updater::get_current_version_of_update_compatibility()));
}

std::wstring get_update_utils_dir_for_current_version(const std::wstring& base) {
    ULVO_TRACE_SCOPE("management::updates::details::get_update_utils_dir_for_current_version");
    return path_helpers::concatenate_paths(get_bases_dir_for_current_version(base), L"utils");
}

// Takes its own snapshot; the overload below lets a caller reuse one it already holds.
std::pair<std::wstring, std::wstring> publisher::get_destination_directory() {
    settings_snapshot settings = context_.take_settings_snapshot();
    return get_destination_directory(settings);
}

// Returns {packages, utils}. Directories that already exist are left as they are, with their
// current rights; only newly created ones get the attributes.
std::pair<std::wstring, std::wstring> publisher::get_destination_directory(settings_snapshot& settings) {
    ULVO_TRACE_SCOPE("management::updates::details::publisher::get_destination_directory");
    const std::wstring base = settings.bases_dir();
    const published_directory_attributes attributes(web_group_id(settings));
    const std::wstring packages = get_bases_dir_for_current_version(base);
    // A directory made since the start, or named since: claimed before anything is made in it, so
    // that no second instance publishes there too.
    context_.claim(product_names::get_bases_dir_value_name(), base);
    context_.claim(product_names::get_bases_dir_value_name() + L"'s package store", packages);
    const std::wstring utils = get_update_utils_dir_for_current_version(base);
    // The package directory comes first because utils lies inside it, so its parent exists by the
    // time utils is created.
    for (const std::wstring& directory : {packages, utils}) {
        if (fs_utils::directory_exists(directory)) continue;
        try {
            fs_utils::create_directory(directory, &attributes);
        } catch (const win32::exception& e) {
            // The administrator mends the setting or makes the directory above: both are named.
            ULVO_THROW(path_failure::directory_failure(e.code(), "create", directory,
                                                       L"in BasesDir " + path_helpers::trim_last_slash(base)));
        }
    }
    ULVO_LOG(trace) << L"Package destination directory: " << packages;
    ULVO_LOG(trace) << L"Update utils destination directory: " << utils;
    return {packages, utils};
}

// This is the base itself, not the versioned directory below it.
std::wstring publisher::get_update_destination_directory() {
    ULVO_TRACE_SCOPE("management::updates::details::publisher::get_update_destination_directory");
    return context_.take_settings_snapshot().bases_dir();
}

// Returns a default, empty content when the versioned directory or either file is missing, so a
// caller checks empty() instead of handling a partial result. Read failures are not caught here.
info_file_content publisher::get_info_file_content() {
    ULVO_TRACE_SCOPE("management::updates::details::publisher::get_info_file_content");
    const std::wstring packages = get_bases_dir_for_current_version(context_.take_settings_snapshot().bases_dir());
    if (!fs_utils::directory_exists(packages)) return {};
    const std::wstring info2_path = path_helpers::concatenate_paths(packages, info2_name);
    const std::wstring info_path = path_helpers::concatenate_paths(packages, info_name);
    // Both files must exist, matching the all-or-nothing rule of info_file_content.
    if (!fs_utils::file_exists(info2_path) || !fs_utils::file_exists(info_path)) return {};
    info_file_content content;
    content.info_bytes = fs_utils::read_file(info_path);
    content.info_path = info_path;
    content.info2_bytes = fs_utils::read_file(info2_path);
    content.info2_path = info2_path;
    return content;
}

// Only file names go into the record, not directory paths, and the utility name is left unset when
// the package has no utility.
updater::update_information publisher::information_record(const update_package_info_t& row,
                                                          const std::wstring& util_path) {
    updater::update_information information;
    information.release_date = field::update_version_string(row);
    information.update_file_name = path_helpers::get_file_name(field::package_file_path(row));
    if (!util_path.empty()) information.update_util_file_name = path_helpers::get_file_name(util_path);
    information.product = updater::installed_product;
    return information;
}

void publisher::update_info_file(std::int64_t package_id) {
    settings_snapshot settings = context_.take_settings_snapshot();
    update_info_file(package_id, settings);
}

// Both files are written through publish_file from the package's stored row and utility path.
void publisher::update_info_file(std::int64_t package_id, settings_snapshot& settings) {
    ULVO_TRACE_SCOPE("management::updates::details::publisher::update_info_file");
    const updater::update_information information = information_record(
        packages_.get_update_package_info(package_id), packages_.get_update_util_file_path(package_id));
    const std::wstring packages = get_bases_dir_for_current_version(settings.bases_dir());
    // A missing package directory is logged, not raised, so a publish with no served tree yet does
    // not fail.
    if (!fs_utils::directory_exists(packages)) {
        ULVO_LOG(debug) << L"Package directory " << packages << L" doesn't exist; information files were not written";
        return;
    }
    updater::create_update_info_file(path_helpers::concatenate_paths(packages, info2_name),
                                      path_helpers::concatenate_paths(packages, info_name), information, publish_file);
}

}  // namespace management::updates::details
