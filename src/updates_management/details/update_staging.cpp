/*
 * Sets up and tears down a per-task area under the configs directory where the worker writes what
 * it downloads, and takes files out of that area. The constructor prepares the shared root, picks
 * a random directory name, and creates the task directory and its utils subdirectory with the
 * worker's ownership. If any step fails, it removes what was made. A reported file is opened
 * through a descriptor of the directory it must sit in, then checked for owner and link count
 * before it is copied into the root beside the task directory. The destructor's remove() deletes
 * both copies and the task directory, and remove_staging_leftovers clears what an interrupted run
 * left behind.
 */
#include "updates_management/details/update_staging.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fs_helpers.h"
#include "common/fs_utils.h"
#include "common/path_failure.h"
#include "common/path_helpers.h"
#include "common/security.h"
#include "common/security_attributes.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/access_control.h"
#include "platform/accounts.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/random.h"
#include "updates_management/details/exception_text.h"
#include "updates_management/details/files_list_names.h"
#include "updates_management/details/package_copy.h"
#include "updater_lib/fetchwright_manager.h"

using common::app_error;

namespace management::updates::details {
namespace {

constexpr const wchar_t* package_copy_suffix = L".package";
constexpr const wchar_t* utility_copy_suffix = L".utility";
// Sixteen random bytes give a 32-character lowercase hex name, two digits per byte.
constexpr std::size_t secret_name_bytes = 16;

// The name of a task's staging directory: as hard to guess as a key, since the worker account
// (shared, perhaps, with another instance) may write in any directory it can find.
std::wstring secret_name() {
    unsigned char bytes[secret_name_bytes];
    // A failing random source throws instead of falling back to a name that could be guessed.
    if (!platform::fill_random(bytes, sizeof bytes)) {
        ULVO_THROW(win32::exception_about("Could not make a random name for a staging directory"));
    }
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring name;
    for (const unsigned char byte : bytes) {
        // High nibble first: the byte 0x3c appends '3' then 'c'.
        name += digits[byte >> 4];
        name += digits[byte & 0x0f];
    }
    return name;
}

// Owner and mode of a directory the worker writes: the worker account's (the one the service kept
// at its start) when this process may give files away (root), else this process's own user, under
// which the worker then runs.
class worker_directory_attributes final : public security::security_attributes {
public:
    // The mode is always 0700. Owner and group are assigned only when this process runs as uid 0;
    // otherwise worker_uid_ keeps this process's own uid, which is what open_reported_file later
    // compares each file's owner against.
    worker_directory_attributes() {
        platform::credentials own;
        if (!platform::current_credentials(own)) ULVO_THROW(win32::exception("GetTokenInformation"));
        rights_.mode = 0700;
        worker_uid_ = own.who.uid;
        // Without root, chown to another user is not permitted, so the directories stay with this
        // process's user.
        if (own.who.uid != 0) return;
        const platform::user_account worker = security::require_worker_account();
        rights_.owner = worker.who.uid;
        rights_.group = worker.who.gid;
        worker_uid_ = worker.who.uid;
    }
    // Applies the mode, and under root also the owner and group, to the descriptor it is given.
    bool apply_to(int fd) const override { return platform::apply_object_rights(fd, rights_); }
    // The user the worker runs as, who owns every file it makes.
    std::uint32_t worker_uid() const noexcept { return worker_uid_; }

private:
    platform::object_rights rights_;
    std::uint32_t worker_uid_ = 0;
};

// The name of `path` when its directory, as written, is `directory`; empty otherwise.
std::string name_directly_in(const std::wstring& path, const std::wstring& directory) {
    // Paths in a subdirectory or anywhere else yield an empty name, which open_reported_file
    // treats as a refusal.
    if (!path_helpers::is_directly_in(path, directory)) return {};
    return string_conversion::wide_to_utf8(path_helpers::get_file_name(path));
}

}  // namespace

// Task directories, package and utility copies, and file lists all sit directly in this one
// directory.
std::wstring get_staging_root(const std::wstring& configs_directory) {
    return path_helpers::concatenate_paths(configs_directory, L"staging");
}

// Members initialise in declaration order, so root_ and directory_ exist before the paths built
// from them. Both copies take the secret name plus a suffix, for example <root>/<secret>.package,
// so they land beside the task directory rather than inside it.
update_staging::update_staging(const std::wstring& configs_directory, std::int64_t task_id)
    : root_(get_staging_root(configs_directory)),
      directory_(path_helpers::concatenate_paths(root_, secret_name())),
      utils_directory_(path_helpers::concatenate_paths(directory_, L"utils")),
      files_list_(path_helpers::concatenate_paths(root_, update_list_name(task_id))),
      package_copy_(directory_ + package_copy_suffix),
      utility_copy_(directory_ + utility_copy_suffix) {
    ULVO_TRACE_SCOPE("management::updates::details::update_staging::update_staging");
    const std::string root = string_conversion::wide_to_utf8(root_);
    // Passage without listing for everyone else: the worker reaches the directory it is told of
    // and finds no other. The mode also masks any access list the directory carries.
    if (platform::prepare_owned_directory(root, 0711) != platform::owned_directory::ready) {
        // The error code is the last system error left by prepare_owned_directory, reported with
        // the root path.
        ULVO_THROW(path_failure::exception_about(win32::make_last_error_code(), root_,
                                                 "Could not create the staging directory " + root + " (in ConfigsDir)"));
    }
    // Built only after the root exists. It throws when the credentials or the worker account
    // cannot be read, before any task directory is made.
    const worker_directory_attributes attributes;
    worker_uid_ = attributes.worker_uid();
    try {
        // utils is created second because it lives inside directory_.
        fs_utils::create_directory(directory_, &attributes, true);
        fs_utils::create_directory(utils_directory_, &attributes, true);
    } catch (const std::system_error& e) {
        // A throwing constructor never reaches the destructor, so remove() must clear whatever
        // part was already made.
        remove();
        // The administrator reads this in the task's failure: the directory and its setting.
        ULVO_THROW(path_failure::exception_about(e.code(), directory_,
                                                 "Could not create the staging directory " +
                                                     string_conversion::wide_to_utf8(directory_) + " (in ConfigsDir)"));
    } catch (...) {
        // Any other exception also triggers cleanup, then propagates unchanged.
        remove();
        throw;
    }
    ULVO_LOG(trace) << L"Staging directory: " << directory_;
}

update_staging::~update_staging() { remove(); }

// Copies are removed by name relative to the root, then the task directory is removed with its
// contents. Each step logs a failure and carries on, so the destructor never throws.
void update_staging::remove() noexcept {
    if (!remove_file_in(root_, path_helpers::get_file_name(package_copy_))) {
        ULVO_LOG(error) << L"Failed to remove the package copy " << package_copy_;
    }
    if (!remove_file_in(root_, path_helpers::get_file_name(utility_copy_))) {
        ULVO_LOG(error) << L"Failed to remove the utility copy " << utility_copy_;
    }
    try {
        // A missing directory, as when creation failed early, is not an error.
        if (!fs_utils::directory_exists(directory_)) return;
        if (!fs_helpers::cleaning_directory_of_files(directory_, true, true, nullptr)) {
            ULVO_LOG(error) << L"Failed to remove the staging directory " << directory_;
        }
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Failed to remove the staging directory " << directory_ << L": " << exception_text(e);
    }
}

platform::unique_fd update_staging::open_reported_file(const std::wstring& reported_path, bool utility) const {
    ULVO_TRACE_SCOPE("management::updates::details::update_staging::open_reported_file");
    // A utility must sit directly in utils, and a package directly in the task directory. For
    // example, <dir>/utils/x passes only when utility is true.
    const std::wstring& expected = utility ? utils_directory_ : directory_;
    const std::string name = name_directly_in(reported_path, expected);
    if (name.empty())
        common::throw_application_error(app_error::downloaded_file_missing, L"File name: ", reported_path);
    // Opening by name relative to this descriptor makes the directory checked the one the file is
    // opened from.
    const platform::unique_fd dir = open_directory(expected);
    platform::unique_fd file = platform::open_regular_file_at(dir.get(), name);
    if (!file) {
        const std::uint32_t error = win32::get_last_error();
        // ELOOP under the unmapped flag means the final component was a symbolic link that the
        // open refused to follow.
        if (error == (win32::unmapped_errno_flag | ELOOP)) {
            updater::refuse_reported_file(reported_path, utility, "is a symbolic link, which is never followed.");
        }
        // This code is taken to mean the name exists but is not a regular file, such as a
        // directory.
        if (error == win32::error_invalid_parameter) {
            updater::refuse_reported_file(reported_path, utility, "is not a regular file.");
        }
        common::throw_application_error(app_error::downloaded_file_missing, L"File name: ", reported_path);
    }
    // Only a file the worker made alone: a second name or another owner means someone else's file,
    // such as one only root may read that the worker linked in where the kernel lets anyone link
    // what it cannot read, which the copy would then publish for everyone to read.
    platform::file_status status;
    // The status comes from the open descriptor, so it describes the very file that will be read.
    if (!platform::query_status(file.get(), status)) {
        ULVO_THROW(win32::exception("GetFileSize"), L"File name: ", reported_path);
    }
    if (status.owner != worker_uid_) {
        updater::refuse_reported_file(reported_path, utility,
                                      "belongs to the user with uid " + std::to_string(status.owner) +
                                          ", not to the user the worker runs as (uid " + std::to_string(worker_uid_) +
                                          ").");
    }
    if (status.links != 1) {
        updater::refuse_reported_file(reported_path, utility,
                                      "has " + std::to_string(status.links) +
                                          " links, and only a file that the worker made, with one link, is taken.");
    }
    return file;
}

// Only the reported file name is used, removed relative to directory_; any directory part of the
// reported path is ignored.
void update_staging::remove_reported_package(const std::wstring& reported_path) const noexcept {
    if (!remove_file_in(directory_, path_helpers::get_file_name(reported_path))) {
        ULVO_LOG(error) << L"Failed to remove the worker's package file " << reported_path;
    }
}

platform::unique_fd update_staging::copy_package(const platform::unique_fd& reported, std::uint64_t max_size) const {
    ULVO_TRACE_SCOPE("management::updates::details::update_staging::copy_package");
    return copy_into_root(reported, package_copy_, max_size);
}

platform::unique_fd update_staging::take_reported_utility(const std::wstring& reported_path,
                                                          std::uint64_t max_size) const {
    ULVO_TRACE_SCOPE("management::updates::details::update_staging::take_reported_utility");
    // The worker's file descriptor closes when this returns; only the service's copy stays open.
    const platform::unique_fd reported = open_reported_file(reported_path, true);
    return copy_into_root(reported, utility_copy_, max_size);
}

platform::unique_fd update_staging::copy_into_root(const platform::unique_fd& reported, const std::wstring& copy_path,
                                                   std::uint64_t max_size) const {
    const std::wstring name = path_helpers::get_file_name(copy_path);
    // copy_to_new_file writes the copy into the root. It is then reopened by name through a root
    // descriptor, so the caller holds the file that was just written.
    copy_to_new_file(reported, root_, name, max_size);
    const platform::unique_fd root = open_directory(root_);
    platform::unique_fd copy = platform::open_regular_file_at(root.get(), string_conversion::wide_to_utf8(name));
    if (!copy) ULVO_THROW(win32::exception("CreateFileW"), L"File name: ", copy_path);
    return copy;
}

// Each non-empty path becomes one line ending in a newline. For example, {"a", "", "b"} gives
// "a\nb\n", and an empty vector writes an empty file.
void write_files_list(const std::wstring& list_path, const std::vector<std::wstring>& paths) {
    std::string text;
    for (const std::wstring& path : paths) {
        if (!path.empty()) text += string_conversion::wide_to_utf8(path) + "\n";
    }
    fs_utils::replace_file(list_path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// One try covers everything, so no exception escapes this noexcept function. A root that cannot be
// opened ends the work at once.
void remove_staging_leftovers(const std::wstring& configs_directory) noexcept {
    try {
        ULVO_TRACE_SCOPE("management::updates::details::remove_staging_leftovers");
        const std::wstring root = get_staging_root(configs_directory);
        const platform::unique_fd dir = platform::open_directory(string_conversion::wide_to_utf8(root));
        if (!dir) return;
        std::vector<std::string> directories;
        std::vector<std::string> files;
        // A name counts as a copy only when something precedes the suffix: ".package" alone is
        // kept, while "ab.package" is removed.
        const auto is_copy = [](const std::string& name) {
            for (const wchar_t* suffix : {package_copy_suffix, utility_copy_suffix}) {
                const std::string text = string_conversion::wide_to_utf8(suffix);
                if (name.size() > text.size() && name.ends_with(text)) return true;
            }
            return false;
        };
        // Names are collected first and deleted only after the listing ends, so the directory is
        // not changed while it is being read.
        platform::list_directory_with_status(dir.get(), [&](const std::string& name, const platform::file_status& status) {
            // Every subdirectory is treated as a task directory, whatever its name.
            if (status.kind == platform::object_kind::directory) directories.push_back(name);
            if (status.kind == platform::object_kind::regular && (is_copy(name) || is_files_list_temporary(name))) {
                files.push_back(name);
            }
            return true;
        });
        // Files go before directories. A failure on one entry is logged and the rest are still
        // tried.
        for (const std::string& name : files) {
            if (!platform::delete_file_at(dir.get(), name)) {
                ULVO_LOG(error) << L"Failed to remove the leftover " << string_conversion::utf8_to_wide_lenient(name)
                                << L" in " << root;
            }
        }
        for (const std::string& name : directories) {
            const std::wstring path = path_helpers::concatenate_paths(root, string_conversion::utf8_to_wide_lenient(name));
            ULVO_LOG(info) << L"Removing the staging directory left by an interrupted update: " << path;
            if (!fs_helpers::cleaning_directory_of_files(path, true, true, nullptr)) {
                ULVO_LOG(error) << L"Failed to remove the staging directory " << path;
            }
        }
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Failed to remove staging leftovers: " << exception_text(e);
    }
}

}  // namespace management::updates::details
