#include "updater_lib/worker/update_download_and_check.h"

#include <algorithm>
#include <optional>

#include "common/fs_utils.h"
#include "diag_core/on_exit.h"
#include "common/path_helpers.h"
#include "common/product_registry_settings.h"
#include "common/sync_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "error_lib/application_exception.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/update_file_getter.h"
#include "updater_lib/updater_common.h"
#include "updater_lib/package.h"
#include "updater_lib/update_compatibility.h"

using common::app_error;

namespace updater {
namespace {

// For the guards, which run while the run unwinds: a file left behind is logged, never thrown.
void remove_if_present(const std::wstring& path) noexcept {
    try {
        if (fs_utils::file_exists(path)) fs_utils::delete_file(path);
    } catch (...) {
        cpplogger::log_current_exception(cpplogger::log_level::error, L"Can't delete file: " + path);
    }
}

// The signed header decides what the package is: the unsigned information file must name the
// release the header carries, and that release must be newer than the bases the service holds.
// `shown_name` is where the package came from, which a failed verification names.
void verify_package(const std::wstring& path, const std::wstring& shown_name, const public_key_list& keys,
                    std::uint32_t requested_version, const update_information& information,
                    const std::wstring& previous_release_date) {
    ULVO_TRACE_SCOPE("updater::verify_package");
    check_update_public_keys(keys);
    const package opened(path, keys, shown_name);
    const package_info header = opened.get_package_info();
    if (header.compatibility_version != requested_version) {
        common::throw_application_error(app_error::unexpected_compatibility_version,
                                        L"Downloaded package compatibility version: ", header.compatibility_version,
                                        L"; requested package compatibility version: ", requested_version);
    }
    const std::wstring header_date = updates_release_date_from_date_time_t(header.release);
    if (date_time_t_from_updates_release_date(information.release_date) != header.release) {
        common::throw_application_error(app_error::date_verification_failed, L"The information file names the release ",
                                        information.release_date, L"; the package header carries ", header_date);
    }
    if (!previous_release_date.empty() &&
        !is_later_release(header.release, date_time_t_from_updates_release_date(previous_release_date))) {
        common::throw_application_error(app_error::date_verification_failed, L"The package released ", header_date,
                                        L" is not newer than the newest stored release ", previous_release_date);
    }
}

class update_run {
public:
    update_run(const fetchwright_parameters& parameters, const details::run_hooks& hooks,
               const cancellation_token& token)
        : parameters_(parameters),
          hooks_(hooks),
          token_(token),
          max_package_size_(product_registry_settings::get_max_package_size()) {}

    update_result execute(const pull_file_function& pull, const public_key_list& keys) {
        const std::wstring& destination = parameters_.destination_directory;
        // Installed before the first pull, so a pull that fails half way leaves nothing either.
        const std::wstring info2_part = path_helpers::concatenate_paths(destination, L"info2.txt.part");
        const std::wstring info_part = path_helpers::concatenate_paths(destination, L"info.txt.part");
        common::on_exit guard_information_files([&] {
            remove_if_present(info2_part);
            remove_if_present(info_part);
        });

        std::string info2_missing;
        const std::wstring info2 = pull_if_present(pull, L"info2.txt", &info2_missing);
        if (info2.empty()) refuse_without_info2(pull, info2_missing);
        const update_information information = deserialize_update_information(fs_utils::read_file(info2));
        if (!information.product.empty() && information.product != installed_product) {
            const app_error code = app_error::package_for_other_component;
            ULVO_THROW(common::application_exception(
                           code, common::application_error(code).what() +
                                     std::string(" The information file names the product ") +
                                     shown_in_failure(information.product) + ", and this service takes the updates of " +
                                     shown_in_failure(installed_product) + "."),
                       L"Installed product: ", installed_product, L". Update package designed for ", information.product);
        }
        if (is_up_to_date(information, parameters_.previous_updates_release_date)) {
            ULVO_LOG(trace) << L"Everything is up to date";
            return {{}, exit_code_up_to_date};
        }
        check_package_file_name(information.update_file_name);
        if (!information.update_util_file_name.empty()) check_package_file_name(information.update_util_file_name);
        const std::wstring info = pull_if_present(pull, L"info.txt");

        const std::wstring package_part_name = information.update_file_name + L".part";
        const std::wstring package_part = path_helpers::concatenate_paths(destination, package_part_name);
        common::on_exit guard_package([&] { remove_if_present(package_part); });
        fetch(pull, information.update_file_name, package_part_name, parameters_.source.https.file_download_timeout_sec,
              max_package_size_);
        verify_package(package_part,
                       get_source_location(parameters_.source, files_type::update_files, information.update_file_name),
                       keys, parameters_.version_of_update_compatibility, information,
                       parameters_.previous_updates_release_date);

        const std::wstring utility = place_utility(information.update_util_file_name);

        const std::wstring package_path = path_helpers::concatenate_paths(destination, information.update_file_name);
        fs_utils::copy_file(package_part, package_path, true);
        if (parameters_.copy_info_txt) {
            fs_utils::copy_file(info2, path_helpers::concatenate_paths(destination, L"info2.txt"), true);
            if (!info.empty()) fs_utils::copy_file(info, path_helpers::concatenate_paths(destination, L"info.txt"), true);
        } else {
            fs_utils::delete_file(info2);
            if (!info.empty()) fs_utils::delete_file(info);
        }
        guard_information_files.dismiss();
        guard_package.dismiss();
        return {{information.release_date, package_path, utility, information.version}, exit_code_success};
    }

private:
    std::wstring fetch(const pull_file_function& pull, const std::wstring& remote_name, const std::wstring& local_name,
                       std::int64_t timeout_seconds, std::optional<std::uint64_t> max_size) {
        std::wstring path;
        try {
            path = pull(remote_name, local_name, token_, timeout_seconds, max_size);
        } catch (const common::application_exception& e) {
            // The package's bound is a setting: the failure says which, so the administrator
            // knows what to raise.
            if (e.code() != app_error::file_too_large || max_size != max_package_size_) throw;
            const std::string text = e.what() + std::string(" The file is ") + string_conversion::wide_to_utf8(remote_name) +
                                     "; the limit of " + std::to_string(max_package_size_) +
                                     " bytes is the setting MaxPackageSize.";
            ULVO_THROW(common::application_exception(e.code(), text), L"file: ", remote_name);
        }
        if (hooks_.after_pull) hooks_.after_pull(remote_name);
        return path;
    }

    // The first connection of a run is an information file's: a server that stalls it must not hold
    // the run longer than the download limit allows any file.
    std::int64_t information_file_limit() const {
        return std::min<std::int64_t>(information_file_timeout_seconds, parameters_.source.https.file_download_timeout_sec);
    }

    // An information file; "" when the source does not have it, and then `missing` (when given)
    // holds the failure's text, which says where the file was looked for.
    std::wstring pull_if_present(const pull_file_function& pull, const std::wstring& name,
                                 std::string* missing = nullptr) {
        try {
            return fetch(pull, name, name + L".part", information_file_limit(), max_information_file_size);
        } catch (const win32::exception& e) {
            if (e.code() != win32::make_error_code(win32::error_file_not_found)) throw;
            if (missing != nullptr) *missing = e.what();
        } catch (const common::application_exception& e) {
            if (e.code() != app_error::file_not_on_server) throw;
            if (missing != nullptr) *missing = e.what();
        }
        ULVO_LOG(trace) << L"The update source has no " << name;
        return {};
    }

    // A source without info2.txt: one that offers info.txt alone serves an older version of the
    // product (5656), one without either has no update at all and fails as a file the source does
    // not have (5655, whatever the source: callers read that code there). Either way the refusal
    // names info2.txt and where it was looked for, which the code's words do not.
    [[noreturn]] void refuse_without_info2(const pull_file_function& pull, std::string info2_missing) {
        while (!info2_missing.empty() && (info2_missing.back() == '.' || info2_missing.back() == ' ')) {
            info2_missing.pop_back();
        }
        if (pull_if_present(pull, L"info.txt").empty()) {
            ULVO_THROW(common::application_exception(
                app_error::file_not_on_server,
                "The update source has neither info2.txt nor info.txt: " + info2_missing + "."));
        }
        const app_error code = app_error::product_newer_than_server;
        ULVO_THROW(common::application_exception(
            code, common::application_error(code, {L"8.2"}).what() +
                      std::string(" The update source has no info2.txt, only the info.txt of older versions: ") +
                      info2_missing + "."));
    }

    // In server mode, the utility the record names, moved to its final name; else "".
    std::wstring place_utility(const std::wstring& name) {
        const std::wstring& directory = parameters_.destination_directory_for_utils;
        if (name.empty() || directory.empty()) return {};
        const pull_file_function pull = get_pull_file_function(parameters_.source, files_type::update_utilities, directory);
        const std::wstring part = path_helpers::concatenate_paths(directory, name + L".part");
        common::on_exit guard_utility([&] { remove_if_present(part); });
        fetch(pull, name, name + L".part", parameters_.source.https.file_download_timeout_sec, max_package_size_);
        const std::wstring path = path_helpers::concatenate_paths(directory, name);
        fs_utils::copy_file(part, path, true);
        guard_utility.dismiss();
        return path;
    }

    const fetchwright_parameters& parameters_;
    const details::run_hooks& hooks_;
    const cancellation_token& token_;
    const std::uint64_t max_package_size_;
};

}  // namespace

update_result run_update(const fetchwright_parameters& parameters, const public_key_source& builtin_key) {
    return details::run_update(parameters, builtin_key, {});
}

bool is_up_to_date(const update_information& information, const std::wstring& previous_release_date) {
    ULVO_TRACE_SCOPE("updater::is_up_to_date");
    const date_time_t offered = date_time_t_from_updates_release_date(information.release_date);
    check_date_time(offered);
    if (previous_release_date.empty()) return false;
    // Parsed, not compared as text: the parser takes several spellings of one instant, and the
    // service stores one release once whatever its source wrote.
    return !is_later_release(offered, date_time_t_from_updates_release_date(previous_release_date));
}

namespace details {

update_result run_update(const fetchwright_parameters& parameters, const public_key_source& builtin_key,
                         const run_hooks& hooks) {
    ULVO_TRACE_SCOPE("updater::run_update");
    std::optional<cancellation_token> token;
    // A failure while the task is canceled is the cancellation's doing (a download aborted from
    // outside fails with whatever error its socket gave): the run ends canceled.
    const auto canceled = [&] { return token && token->canceled(); };
    try {
        const pull_file_function pull =
            get_pull_file_function(parameters.source, files_type::update_files, parameters.destination_directory);
        token.emplace(sync_helpers::open_event_for_sync(parameters.stop_event_name));
        const public_key_list keys = {parameters.public_key, builtin_key()};
        return update_run(parameters, hooks, *token).execute(pull, keys);
    } catch (const common::application_exception& e) {
        if (e.code() != app_error::operation_canceled && !canceled()) throw;
    } catch (const std::exception&) {
        if (!canceled()) throw;
    }
    ULVO_LOG(trace) << L"The update was canceled";
    return {{}, exit_code_canceled};
}

}  // namespace details
}  // namespace updater
