#include <exception>
#include <utility>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fs_utils.h"
#include "common/path_helpers.h"
#include "common/product_names.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/message_format.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"
#include "updates_management/details/compensation.h"
#include "updates_management/details/exception_text.h"
#include "updates_management/details/package_copy.h"
#include "updates_management/details/published_files.h"
#include "updates_management/details/update_staging.h"
#include "updates_management/bases_directory.h"
#include "updates_management/index_page.h"
#include "updates_management/package_store.h"
#include "updates_management/publisher.h"
#include "updates_management/settings_rows.h"
#include "updates_management/task_queue.h"
#include "updater_lib/release_date.h"
#include "updater_lib/update_information.h"

using common::app_error;

namespace management::updates::details {
namespace {

bool has_code(const common::application_exception& e, app_error code) { return e.code() == code; }

}  // namespace

// One update after the worker has run: its copies in the bases directory, its rows and its
// publication, and how each is undone.
class publisher::update_run {
public:
    update_run(publisher& owner, std::int64_t task_id, settings_snapshot& settings)
        : owner_(owner),
          settings_(settings),
          task_id_(task_id),
          published_(save_published_files(settings)),
          staging_(settings.configs_dir(), task_id) {}

    update_run(const update_run&) = delete;
    update_run& operator=(const update_run&) = delete;

    const update_staging& staging() const noexcept { return staging_; }

    // Verifies the service's own copy of the package, copies it (and the service's copy of the
    // utility, when `utility` is open) into the bases directory, records them and publishes. Of
    // the worker's report only the file names and the version label are taken: the release date
    // comes from the verified header, and the information files are written from the rows. The
    // worker's package file is closed and removed once the copy is verified. Returns the release
    // date of the header.
    std::wstring install(const updater::fetchwright_result& result, platform::unique_fd package,
                         const platform::unique_fd& utility) {
        const auto [package_directory, utils_directory] = owner_.get_destination_directory(settings_);
        package_directory_ = package_directory;
        utils_directory_ = utils_directory;
        server_package_name_ = path_helpers::get_file_name(result.package_path);
        server_utility_name_ = utility ? path_helpers::get_file_name(result.utility_path) : L"";
        check_name(package_directory_, server_package_name_);
        if (utility) check_name(utils_directory_, server_utility_name_);

        const std::uint64_t max_size = settings_.max_package_size();
        const platform::unique_fd verified = staging_.copy_package(package, max_size);
        const std::wstring release_date = verify_new_release(staging_.package_copy_path());
        package.reset();
        staging_.remove_reported_package(result.package_path);
        owner_.context_.reach_step(L"verified");

        choose_names();
        write_files_list();
        owner_.context_.reach_step(L"list written");

        copy(verified, package_directory_, package_name_, package_state_, max_size);
        if (utility) copy(utility, utils_directory_, utility_name_, utility_state_, max_size);
        owner_.context_.reach_step(L"copied");
        rename(package_directory_, package_name_, package_state_);
        if (utility) rename(utils_directory_, utility_name_, utility_state_);
        owner_.context_.reach_step(L"renamed");

        // The version is a label for people (the worker's reading of the package name); nothing
        // compares it, so it cannot make the service skip or prefer a package.
        commit(release_date, result.version);
        remove_files_list();
        publish();
        owner_.dependencies_.config_changed_notification();
        owner_.context_.reach_step(L"notified");
        return release_date;
    }

    // Puts back what install changed so far. Never throws; each step logs its own failure.
    void undo() noexcept {
        if (committed_) {
            compensate(L"update", L"restoring the current package", [this] { restore_rows(); });
        }
        compensate(L"update", L"removing the copied package",
                   [this] { remove_copy(package_directory_, package_name_, package_state_); });
        compensate(L"update", L"removing the copied utility",
                   [this] { remove_copy(utils_directory_, utility_name_, utility_state_); });
        if (committed_) restore_published_files(published_, L"update");
        if (list_written_) compensate(L"update", L"removing the list of new files", [this] { remove_files_list(); });
    }

private:
    enum class copy_state { none, temporary, final };

    std::wstring package_path() const { return path_helpers::concatenate_paths(package_directory_, package_name_); }
    std::wstring utility_path() const {
        return utility_name_.empty() ? L"" : path_helpers::concatenate_paths(utils_directory_, utility_name_);
    }

    void choose_names() {
        std::set<std::wstring> used;
        persistence::sqlite_storage& storage = *owner_.context_.storage;
        for (const update_package_info_t& row : storage.filter_objects(persistence::query_filter<update_package_info_t>())) {
            used.insert(field::package_file_path(row));
        }
        for (const update_util_info_t& row : storage.filter_objects(persistence::query_filter<update_util_info_t>())) {
            used.insert(field::util_file_path(row));
        }
        const auto is_used = [&used](const std::wstring& path) { return used.count(path) != 0; };
        package_name_ = choose_free_file_name(package_directory_, server_package_name_, is_used);
        if (!server_utility_name_.empty()) {
            utility_name_ = choose_free_file_name(utils_directory_, server_utility_name_, is_used);
        }
    }

    // Before the first file is made in the bases directory, so that a start after a crash finds
    // every file this task may have left there.
    void write_files_list() {
        std::vector<std::wstring> paths{
            path_helpers::concatenate_paths(package_directory_, temporary_copy_name(package_name_, task_id_)),
            package_path()};
        if (!utility_name_.empty()) {
            paths.push_back(path_helpers::concatenate_paths(utils_directory_, temporary_copy_name(utility_name_, task_id_)));
            paths.push_back(utility_path());
        }
        list_written_ = true;
        details::write_files_list(staging_.files_list_path(), paths);
    }

    void remove_files_list() {
        restore_published_file(saved_file{staging_.files_list_path(), std::nullopt});
        list_written_ = false;
    }

    void copy(const platform::unique_fd& source, const std::wstring& directory, const std::wstring& name,
              copy_state& state, std::uint64_t max_size) {
        state = copy_state::temporary;
        copy_to_new_file(source, directory, temporary_copy_name(name, task_id_), max_size);
    }

    // A name the source gives must be a plain file name that none of the service's own files in
    // that directory (information files, temporaries, the index page) can be reached through.
    void check_name(const std::wstring& directory, const std::wstring& name) {
        updater::check_package_file_name(name);
        if (path_helpers::concatenate_paths(directory, name) == settings_.index_path()) {
            common::throw_application_error(app_error::invalid_full_file_name, L"The name is the index page's: ", name);
        }
    }

    // The release date of the verified copy. A release the store holds already is up to date
    // (5408), whatever the file is called, so that no release is stored twice and a rollback is
    // not undone by the next update; any other release must be later than every stored one
    // (5354), as the worker was told.
    std::wstring verify_new_release(const std::wstring& path) {
        const std::wstring release_date = verify_package_file(path);
        if (owner_.packages_.is_up_to_date(release_date)) {
            common::throw_application_error(app_error::bases_up_to_date, L"The release ", release_date,
                                            L" is stored already");
        }
        const std::wstring newest = owner_.packages_.get_newest_release_date_string();
        if (!newest.empty() && !updater::is_later_release(updater::date_time_t_from_updates_release_date(release_date),
                                                          updater::date_time_t_from_updates_release_date(newest))) {
            common::throw_application_error(app_error::date_verification_failed, L"The package released ", release_date,
                                            L" is not newer than the newest stored package released ", newest);
        }
        return release_date;
    }

    void rename(const std::wstring& directory, const std::wstring& name, copy_state& state) {
        rename_to_final_name(directory, temporary_copy_name(name, task_id_), name);
        state = copy_state::final;
    }

    void remove_copy(const std::wstring& directory, const std::wstring& name, copy_state& state) {
        if (state == copy_state::none) return;
        const std::wstring file = state == copy_state::final ? name : temporary_copy_name(name, task_id_);
        if (!remove_file_in(directory, file)) {
            ULVO_THROW(win32::exception("DeleteFileW"), L"File name: ", path_helpers::concatenate_paths(directory, file));
        }
        state = copy_state::none;
    }

    // Package and utility rows, the engine check, the current package, the engine information and
    // the acceptance: all or nothing.
    void commit(const std::wstring& release_date, const std::wstring& version) {
        previous_current_id_ = owner_.packages_.get_current_update_id_safe();
        package_id_ = owner_.packages_.commit_package(release_date, version, package_path(), utility_path());
        committed_ = true;
        owner_.context_.reach_step(L"committed");
    }

    // The information files as this service writes them for the stored rows, never the source's
    // own text; then the index page.
    void publish() {
        owner_.update_info_file(package_id_, settings_);
        owner_.context_.reach_step(L"information files");
        update_index_file(owner_.context_, settings_, utility_path());
        owner_.context_.reach_step(L"index page");
    }

    void restore_rows() { owner_.packages_.uncommit_package(package_id_, previous_current_id_); }

    publisher& owner_;
    settings_snapshot& settings_;
    const std::int64_t task_id_;
    std::wstring package_directory_;
    std::wstring utils_directory_;
    const published_files published_;
    update_staging staging_;
    std::wstring server_package_name_, server_utility_name_;
    std::wstring package_name_, utility_name_;
    copy_state package_state_ = copy_state::none;
    copy_state utility_state_ = copy_state::none;
    bool list_written_ = false;
    bool committed_ = false;
    std::int64_t previous_current_id_ = 0;
    std::int64_t package_id_ = 0;
};

publisher::publisher(service_context context, publisher_dependencies dependencies, audit_functions audit,
                     package_store& packages, task_queue& tasks, settings_rows& settings)
    : context_(std::move(context)),
      dependencies_(std::move(dependencies)),
      audit_(std::move(audit)),
      packages_(packages),
      tasks_(tasks),
      settings_(settings) {}

void publisher::run_update_task(std::int64_t task_id, const updater::update_source_parameters& params) {
    ULVO_TRACE_SCOPE("management::updates::details::publisher::run_update_task");
    task_state_t final_state = task_state_t::failed;
    const std::wstring id_text = std::to_wstring(task_id);
    try {
        ULVO_LOG(trace) << L"Starting update task " << task_id;
        audit_.audit_av_bases_update_start(id_text);
        const task_cancel_entry& entry = tasks_.find_task_cancel_entry(task_id);
        settings_snapshot settings = context_.take_settings_snapshot();
        // Settings the installation needs after the download: a wrong one fails the task before
        // the worker fetches anything, with a text that names it.
        check_index_file_exists(settings);
        settings.max_package_size();
        // The task's staging is made there: ConfigsDir is judged at every update, as BasesDir is,
        // since it may have been given to another account, or named anew, since the start.
        context_.claim(product_names::get_configs_dir_value_name(), settings.configs_dir());
        update_run run(*this, task_id, settings);
        try {
            // The newest stored release, not the current one: after a rollback the worker then
            // fetches nothing until the source offers a later release.
            const std::wstring previous = packages_.get_newest_release_date_string();
            const updater::fetchwright_result result = get_update(
                params, entry, run.staging().directory(), run.staging().utils_directory(), previous, id_text, settings);
            context_.reach_step(L"fetched");
            // The utility first: it is published as it is found, so the service's copy is taken
            // before anything else waits on the package.
            const platform::unique_fd utility =
                result.utility_path.empty()
                    ? platform::unique_fd()
                    : run.staging().take_reported_utility(result.utility_path, settings.max_package_size());
            platform::unique_fd package = run.staging().open_reported_file(result.package_path, false);
            const std::wstring release_date = run.install(result, std::move(package), utility);
            final_state = task_state_t::completed;
            audit_.audit_av_bases_were_updated(id_text, package_label(result.version, release_date));
            notify_update_completed();
        } catch (...) {
            run.undo();
            throw;
        }
    } catch (const localization::localization_exception& e) {
        ULVO_LOG(debug) << L"Update task " << task_id << L" was failed: " << exception_text(e);
    } catch (const common::application_exception& e) {
        if (has_code(e, app_error::bases_up_to_date)) {
            ULVO_LOG(trace) << L"Antivirus base is up to date";
            final_state = task_state_t::completed;
            audit_.audit_av_bases_are_up_to_date();
        } else if (has_code(e, app_error::operation_canceled)) {
            ULVO_LOG(trace) << L"Update operation was canceled";
            final_state = task_state_t::canceled;
            audit_.audit_av_bases_update_failed(id_text, e.wide_message());
        } else {
            ULVO_LOG(debug) << L"Update task " << task_id << L" was failed: " << exception_text(e);
            audit_.audit_av_bases_update_failed(id_text, e.wide_message());
        }
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Update task " << task_id << L" was failed: " << exception_text(e);
        audit_.audit_av_bases_update_failed(id_text, exception_text(e));
    }
    remove_old_update_packages();
    tasks_.record_final_state(task_id, final_state);
}

updater::fetchwright_result publisher::get_update(const updater::update_source_parameters& params,
                                                  const task_cancel_entry& entry, const std::wstring& package_directory,
                                                  const std::wstring& utils_directory, const std::wstring& previous,
                                                  const std::wstring& task_id_text, settings_snapshot& settings) {
    ULVO_TRACE_SCOPE("management::updates::details::publisher::get_update");
    const std::wstring installation_directory = settings.install_dir();
    const std::unique_ptr<updater::fetchwright_manager_interface> manager = dependencies_.fetchwright_manager_factory({
        .installation_directory = installation_directory,
        .source = params,
        .destination_directory = package_directory,
        .destination_directory_for_utils = utils_directory,
        .previous_updates_release_date = previous,
        .stop_event_name = entry.cancel_event_name,
        .copy_info_txt = dependencies_.store_all_packages_in_the_single_directory,
        .update_task_alias = task_id_text,
        .configs_directory = settings.configs_dir(),
        .logs_directory = settings.logs_dir(),
        .updates_public_key = settings.updates_public_key(),
    });
    if (!manager) common::throw_application_error(app_error::update_package_unavailable, L"No worker manager was made");
    switch (manager->wait_for_completion(entry.cancel_event)) {
        case updater::fetchwright_completion::update_ready: break;
        case updater::fetchwright_completion::up_to_date:
            common::throw_application_error(app_error::bases_up_to_date);
        case updater::fetchwright_completion::canceled:
            common::throw_application_error(app_error::operation_canceled);
        default:
            common::throw_application_error(app_error::update_package_unavailable);
    }
    updater::fetchwright_result result = manager->get_update_information();
    if (result.release_date.empty() || result.package_path.empty())
        common::throw_application_error(app_error::update_information_empty);
    return result;
}

void publisher::audit_failed_start(task_type_t type, std::int64_t task_id, const std::wstring& reason) {
    if (type == task_type_t::update) {
        audit_.audit_av_bases_update_failed(std::to_wstring(task_id), reason);
    } else {
        audit_.audit_av_bases_rollback_error(reason);
    }
}

void publisher::notify_update_completed() {
    ULVO_TRACE_SCOPE("management::updates::details::publisher::notify_update_completed");
    try {
        dependencies_.update_finished_notification();
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Update notification failed. Error: " << exception_text(e);
    }
}

void publisher::remove_old_update_packages() {
    packages_.remove_old_update_packages(
        [this] { return static_cast<std::size_t>(field::number_of_updates_to_keep(settings_.get_update_settings())); });
}

}  // namespace management::updates::details
