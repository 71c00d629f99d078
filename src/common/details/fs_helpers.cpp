#include "common/fs_helpers.h"

#include <algorithm>
#include <cwchar>
#include <exception>

#include "common/details/file_attributes.h"
#include "common/details/native_path.h"
#include "common/fs_utils.h"
#include "common/path_helpers.h"
#include "common/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/capabilities.h"
#include "platform/file_tree.h"
#include "platform/files.h"

namespace fs_helpers {
namespace {

using common::details::native_path;

constexpr std::uint32_t error_file_not_found = 2;
constexpr std::uint32_t error_no_such_privilege = 1313;

common::application_exception application_error(int code) {
    return common::application_exception(common::make_application_error_code(code));
}

std::wstring lower_hex(std::uint32_t value) {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%x", value);
    return text;
}

// The descriptor a holder from create_find_handle owns.
int descriptor_of(const handle_holder& handle) { return static_cast<int>(handle.get()); }
int descriptor_of(const directory& open) { return static_cast<int>(open.native_handle()); }

// Holds a new descriptor (or nothing) with close_handle as its deleter.
handle_holder hold(platform::unique_fd fd) {
    if (!fd) return handle_holder();
    return handle_holder(static_cast<handle_t>(fd.release()));
}

fs_object_type type_of(const platform::file_status& status) {
    if (status.kind == platform::object_kind::missing) return fs_object_type::unknown;
    return fs_object_type_from_attributes(common::details::attributes_of(status));
}

// Opens a directory through `open`, logging a refusal other than "missing".
template <class Open>
handle_holder open_for_listing(const Open& open) {
    handle_holder handle = hold(open());
    if (!handle.is_valid()) {
        const std::uint32_t error = win32::get_last_error();
        if (error != error_file_not_found) ULVO_LOG(debug) << L"FindFirstFile failed with error: " << lower_hex(error);
        win32::set_last_error(error);
    }
    return handle;
}

template <class Open>
handle_holder open_with_elevation(const std::wstring& path, const Open& open) {
    handle_holder handle = open_for_listing(open);
    if (handle.is_valid()) return handle;
    handle.reset();
    ULVO_LOG(info) << L"Attempt recreate find handle with elevated privileges [path: " << path << L"]";
    bool started = false;
    try {
        elevate_privileges({L"SeBackupPrivilege", L"SeRestorePrivilege"}, [&] {
            started = true;
            handle = open_for_listing(open);
        });
    } catch (...) {
        cpplogger::log_current_exception(
            cpplogger::info, started ? L"Can't create find handle [path: " + path + L"]" : L"Can't elevate privileges");
    }
    return handle;
}

// The capabilities that stand for a privilege; false for a name that is not known.
bool capabilities_of(const std::wstring& privilege, platform::capability_mask& mask) {
    if (privilege == L"SeBackupPrivilege") {
        mask = platform::capability_bit(platform::capability_dac_read_search);
        return true;
    }
    if (privilege == L"SeRestorePrivilege") {
        mask = platform::capability_bit(platform::capability_dac_override) |
               platform::capability_bit(platform::capability_fowner);
        return true;
    }
    return false;
}

struct privilege_state {
    std::wstring name;
    platform::capability_mask wanted = 0;
    platform::capability_mask raised = 0;  // what this call enabled, to be put back
};

}  // namespace

fs_object_type fs_object_type_from_attributes(std::uint32_t attributes) noexcept {
    if (attributes == invalid_file_attributes) return fs_object_type::unknown;
    const bool reparse = (attributes & fs_utils::file_attribute_reparse_point) != 0;
    if ((attributes & fs_utils::file_attribute_directory) != 0) {
        return reparse ? fs_object_type::reparse_point_directory : fs_object_type::directory;
    }
    return reparse ? fs_object_type::reparse_point_file : fs_object_type::file;
}

std::wstring fs_object_type_to_string(fs_object_type type) {
    switch (type) {
        case fs_object_type::unknown: return L"unknown";
        case fs_object_type::file: return L"file";
        case fs_object_type::directory: return L"directory";
        case fs_object_type::reparse_point_directory: return L"reparse_point_directory";
        case fs_object_type::file_stream: return L"file_stream";
        case fs_object_type::directory_stream: return L"directory_stream";
        case fs_object_type::reparse_point_file: return L"reparse_point_file";
    }
    return L"<unknown>";
}

std::wstring file_attributes_to_string(std::uint32_t attributes) {
    static constexpr struct {
        const wchar_t* name;
        std::uint32_t bit;
    } names[] = {
        {L"archive", 0x20},         {L"directory", 0x10},       {L"readonly", 0x1},
        {L"system", 0x4},           {L"hidden", 0x2},           {L"temporary", 0x100},
        {L"reparse_point", 0x400},  {L"not_content_indexed", 0x2000}, {L"device", 0x40},
        {L"compressed", 0x800},     {L"encrypted", 0x4000},     {L"integrity_system", 0x8000},
        {L"normal", 0x80},          {L"no_scrub_data", 0x20000}, {L"offline", 0x1000},
        {L"eparse_file", 0x200},    {L"virtual", 0x10000},      {L"ea", 0x40000},
    };
    std::wstring text;
    for (const auto& item : names) {
        if (attributes == 0) return text;
        if ((attributes & item.bit) == 0) continue;
        text += item.name;
        attributes &= ~item.bit;
        if (attributes != 0) text += L"|";
    }
    if (attributes != 0) {
        wchar_t tail[16];
        std::swprintf(tail, 16, L"0x%X", attributes);
        text += tail;
    }
    return text;
}

fs_object_type detect_fs_object_type(const std::wstring& path, std::uint32_t& attributes) {
    scoped_wow64_fs_redirection_disabler guard;
    platform::file_status status;
    if (!platform::query_status(native_path(path), status)) {
        attributes = invalid_file_attributes;
        return fs_object_type::unknown;
    }
    attributes = common::details::attributes_of(status);
    return fs_object_type_from_attributes(attributes);
}

fs_object_type get_fs_object_type(const std::wstring& path) {
    std::uint32_t attributes = invalid_file_attributes;
    fs_object_type type;
    try {
        type = detect_fs_object_type(path, attributes);
    } catch (const std::exception& error) {
        ULVO_LOG(debug) << L"Determining type fs-object [path: " << path << L"] [exception: "
                        << string_conversion::utf8_to_wide_lenient(error.what()) << L"]";
        throw;
    } catch (...) {
        ULVO_LOG(debug) << L"Determining type fs-object [path: " << path << L"] [exception: <unknown>]";
        throw;
    }
    if (attributes == invalid_file_attributes) {
        const std::uint32_t error = win32::get_last_error();
        ULVO_LOG(debug) << L"Determining type fs-object [type: " << fs_object_type_to_string(type) << L"] [path: "
                        << path << L"] [error: GetFileAttributes failed with code " << lower_hex(error) << L"]";
    } else {
        ULVO_LOG(trace) << L"Determining type fs-object [type: " << fs_object_type_to_string(type) << L"] [path: "
                        << path << L"] [attr: " << file_attributes_to_string(attributes) << L"]";
    }
    return type;
}

void elevate_privileges(const std::vector<const wchar_t*>& privileges, const std::function<void()>& functor) {
    ULVO_TRACE_SCOPE("fs_helpers::elevate_privileges");
    platform::capability_sets sets;
    if (!platform::get_thread_capabilities(sets)) {
        ULVO_THROW(win32::exception("OpenProcessToken"), L"Could not read the thread's privileges");
    }
    ULVO_LOG(trace) << L"Data collection on privileges...";
    std::vector<privilege_state> states;
    std::wstring joined;
    for (const wchar_t* name : privileges) {
        privilege_state state;
        state.name = name != nullptr ? name : L"";
        if (!capabilities_of(state.name, state.wanted)) {
            win32::set_last_error(error_no_such_privilege);
            ULVO_THROW(win32::exception("LookupPrivilegeValueW"), L"Definition LUID for privilege [name: ",
                       state.name, L"]");
        }
        joined += (joined.empty() ? L"" : L"|") + state.name;
        states.push_back(std::move(state));
    }
    ULVO_LOG(trace) << L"Setting tmp privileges [" << joined << L"]";
    for (auto it = states.begin(); it != states.end();) {
        // Only what the thread may hold and does not have yet is raised, so only that is put back.
        const platform::capability_mask missing = it->wanted & sets.permitted & ~sets.effective;
        if (missing != 0) {
            if (!platform::set_thread_effective_capabilities(sets.effective | missing)) {
                cpplogger::log_exception(std::make_exception_ptr(win32::exception("AdjustTokenPrivileges")),
                                         cpplogger::debug, L"Setting tmp privilege [name: " + it->name + L"]");
                it = states.erase(it);
                continue;
            }
            sets.effective |= missing;
            it->raised = missing;
        }
        ++it;
    }
    ULVO_LOG(trace) << L"Call functor...";
    std::exception_ptr held;
    try {
        functor();
    } catch (...) {
        ULVO_LOG(trace) << L"Backup exception of functor";
        held = std::current_exception();
    }
    ULVO_LOG(trace) << L"Restoring original privileges...";
    for (const privilege_state& state : states) {
        if (state.raised == 0) continue;
        if (!platform::set_thread_effective_capabilities(sets.effective & ~state.raised)) {
            cpplogger::log_exception(std::make_exception_ptr(win32::exception("AdjustTokenPrivileges")),
                                     cpplogger::warn, L"Restore privilege [name: " + state.name + L"]");
            continue;
        }
        sets.effective &= ~state.raised;
    }
    if (held) {
        ULVO_LOG(trace) << L"Rethrow exception intercepted of functor";
        std::rethrow_exception(held);
    }
}

handle_holder create_find_handle(const std::wstring& directory) {
    scoped_wow64_fs_redirection_disabler guard;
    const std::string native = native_path(directory);
    return open_for_listing([&] { return platform::open_directory(native); });
}

handle_holder create_find_handle_with_elevation(const std::wstring& directory) {
    const std::string native = native_path(directory);
    return open_with_elevation(directory, [&] {
        scoped_wow64_fs_redirection_disabler guard;
        return platform::open_directory(native);
    });
}

directory::directory(handle_holder handle, std::wstring path) noexcept
    : handle_(std::move(handle)), path_(std::move(path)) {}

directory directory::open(const std::wstring& path) {
    handle_holder handle = create_find_handle(path);
    if (!handle.is_valid()) ULVO_THROW(win32::exception("FindFirstFileW"), L"Could not open directory ", path);
    return directory(std::move(handle), path);
}

directory directory::open_subdirectory(const entry& subdirectory) const {
    handle_holder handle = hold(platform::open_directory_at(descriptor_of(handle_), subdirectory.native_name));
    if (!handle.is_valid()) {
        ULVO_THROW(win32::exception("FindFirstFileW"), L"Could not open directory ", subdirectory.path);
    }
    return directory(std::move(handle), subdirectory.path);
}

void directory::for_each(const visitor& visit) const {
    if (!is_open()) return;
    entry item;
    const bool ok = platform::list_directory_with_status(
        descriptor_of(handle_), [&](const std::string& name, const platform::file_status& status) {
            item.name = string_conversion::utf8_to_wide_lenient(name);
            item.path = path_helpers::concatenate_paths(path_, item.name);
            item.type = type_of(status);
            item.native_name = name;
            return visit(item);
        });
    if (!ok) ULVO_LOG(debug) << L"FindNextFile failed with error: " << lower_hex(win32::get_last_error());
}

void directory::delete_file(const entry& file) const {
    if (!platform::delete_file_at(descriptor_of(handle_), file.native_name)) {
        ULVO_THROW(win32::exception("DeleteFileW"), L"failed for file '", file.path, L"'");
    }
    ULVO_LOG(trace) << L"File " << file.path << L" was deleted successfully";
}

void directory::remove_directory(const entry& subdirectory) const {
    ULVO_LOG(trace) << L"Removing directory: " << subdirectory.path;
    if (!platform::remove_directory_at(descriptor_of(handle_), subdirectory.native_name)) {
        ULVO_THROW(win32::exception("RemoveDirectoryW"), L"Failed to remove directory ", subdirectory.path);
    }
}

void for_each_fs_objects(const std::wstring& directory_path, const fs_object_callback& callback) {
    ULVO_TRACE_SCOPE("fs_helpers::for_each_fs_objects");
    const directory listed(create_find_handle_with_elevation(directory_path), directory_path);
    listed.for_each([&](const directory::entry& item) {
        callback(item.path, item.type);
        return true;
    });
}

void for_all_fs_objects(const std::wstring& directory_path, const std::vector<std::wstring>& skip_names,
                        const std::function<bool()>& stop, const std::function<void(const std::wstring&)>& callback) {
    ULVO_TRACE_SCOPE("fs_helpers::for_all_fs_objects");
    // An empty directory would otherwise be joined into the root ("/name").
    if (directory_path.empty()) ULVO_THROW(application_error(5158));
    scoped_wow64_fs_redirection_disabler guard;
    const directory listed(create_find_handle(directory_path), directory_path);
    listed.for_each([&](const directory::entry& item) {
        // The listing leaves out "." and "..", which a directory lists first: asking before every
        // entry is asking after each of those.
        if (stop && stop()) return false;
        if (std::find(skip_names.begin(), skip_names.end(), item.name) == skip_names.end()) {
            invoke_with_full_path(directory_path, item.name, callback);
        }
        return true;
    });
}

void for_all_fs_objects(const std::wstring& directory_path, const std::vector<std::wstring>& skip_names,
                        const std::function<void(const std::wstring&)>& callback) {
    for_all_fs_objects(directory_path, skip_names, std::function<bool()>(), callback);
}

void invoke_with_full_path(const std::wstring& directory_path, const std::wstring& file_name,
                           const std::function<void(const std::wstring&)>& callback) {
    if (file_name.empty()) {
        ULVO_THROW(application_error(5157), L"The passed argument file_name cannot be empty.");
    }
    if (directory_path.empty()) ULVO_THROW(application_error(5158), L"The passed argument path cannot be empty.");
    callback(path_helpers::concatenate_paths(directory_path, file_name));
}

namespace {

// Cleans one directory. `self` is its entry in `parent` (null for the directory the caller named,
// which is opened and removed by its path).
bool clean_directory(const directory& parent, const directory::entry* self, const std::wstring& path,
                     bool recursive, bool remove_self, std::vector<std::wstring>* not_deleted) {
    ULVO_TRACE_SCOPE("fs_helpers::cleaning_directory_of_files");
    ULVO_LOG(debug) << L"Cleaning dir: " << path;
    const std::string native = self != nullptr ? self->native_name : native_path(path);
    const directory current(open_with_elevation(path,
                                                [&] {
                                                    scoped_wow64_fs_redirection_disabler guard;
                                                    return self != nullptr
                                                               ? platform::open_directory_at(
                                                                     descriptor_of(parent), native)
                                                               : platform::open_directory(native);
                                                }),
                            path);
    std::vector<directory::entry> files;
    std::vector<directory::entry> subdirectories;
    current.for_each([&](const directory::entry& item) {
        // Links of every kind go with the files: deleted as links, never entered.
        if (item.type == fs_object_type::directory) {
            subdirectories.push_back(item);
        } else if (item.type != fs_object_type::file_stream && item.type != fs_object_type::directory_stream) {
            files.push_back(item);
        }
        return true;
    });

    bool result = true;
    for (const directory::entry& file : files) {
        try {
            current.delete_file(file);
        } catch (const win32::exception&) {
            if (not_deleted != nullptr) not_deleted->push_back(file.path);
            result = false;
        }
    }
    if (recursive) {
        for (const directory::entry& subdirectory : subdirectories) {
            const bool cleaned =
                clean_directory(current, &subdirectory, subdirectory.path, recursive, remove_self, not_deleted);
            if (remove_self && !cleaned) result = false;
        }
    }
    if (result && remove_self) {
        try {
            if (self != nullptr) {
                parent.remove_directory(*self);
            } else {
                fs_utils::remove_directory(path);
            }
        } catch (const win32::exception&) {
            result = false;
        }
    }
    return result;
}

}  // namespace

bool cleaning_directory_of_files(const std::wstring& directory_path, bool recursive, bool remove_directory,
                                 std::vector<std::wstring>* not_deleted) {
    return clean_directory(directory(), nullptr, directory_path, recursive, remove_directory, not_deleted);
}

}  // namespace fs_helpers
