/*
 * Gives a Win32-shaped security interface (tokens, SIDs, impersonation, account names) on a POSIX
 * system. A token is an object handle registered around a copy of credentials, and impersonating
 * one sets a thread-local caller that later checks read instead of the process's own credentials.
 * SIDs become users and groups through an account map (worker uid, admin and web gids, runtime
 * directory owner), which is cached and rebuilt when the identity settings, /etc/passwd or
 * /etc/group change, or after five seconds. The worker account is judged, kept by
 * keep_worker_account and checked again by require_worker_account before use, and the runtime
 * directory and registry file are checked for who may write them, each refusal saying what to
 * change. Settings provider, kept worker and account cache each have their own mutex, and of these
 * only account_cache_mutex is ever held while another of them is taken.
 */
#include "common/security.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/details/native_path.h"
#include "common/details/token.h"
#include "common/nearest_name.h"
#include "common/path_failure.h"
#include "common/product_registry_settings.h"
#include "common/setting_command.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/files.h"
#include "platform/registry_store.h"

using common::app_error;

namespace security {
namespace {

// Builds the exception from a code chosen here instead of one the failing call left behind;
// `function` becomes the exception's text.
win32::exception win32_error(const char* function, std::uint32_t code) {
    return win32::exception(win32::make_error_code(static_cast<int>(code)), std::string(function));
}

// The deleter make_token gives every token holder, so the registered token_data is released when
// its holder goes.
void release_token(handle_t handle) noexcept { release_object_handle(handle, handle_kind::token); }

// Set by impersonate and cleared by revert_to_self; being thread_local, impersonation on one
// thread never changes what another thread's checks see. When set, token_or_caller and
// get_current_thread_token use it instead of the process's own credentials.
thread_local std::optional<details::token_data> thread_caller;

std::mutex settings_mutex;
// When it tests true, get_identity_settings calls it instead of reading the product registry
// settings.
identity_settings_provider settings_provider;  // guarded by settings_mutex

std::mutex worker_mutex;
// Set by keep_worker_account; while it holds a value, find_worker_account and
// require_worker_account return it instead of looking the WorkerAccount name up again.
std::optional<platform::user_account> kept_worker;  // guarded by worker_mutex

// The calling process's credentials; a failed read throws win32::exception with `function` as its
// text.
platform::credentials own_credentials(const char* function) {
    platform::credentials credentials;
    if (!platform::current_credentials(credentials)) ULVO_THROW(win32::exception(function));
    return credentials;
}

bool contains(const std::vector<sid>& sids, const sid& value) {
    return std::find(sids.begin(), sids.end(), value) != sids.end();
}

bool is_ascii(std::string_view text) {
    // Tests bytes, not characters: every byte of a UTF-8 character outside ASCII is 0x80 or above,
    // so one such byte decides, whether or not the sequence is valid.
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// An account or group name as a refusal shows it: between quotes, so that a blank the setting
// holds (a trailing one, a no-break space) shows, with its control characters escaped; a name with
// characters outside ASCII has each of them as its code, so that a look-alike letter shows.
std::string quoted(std::string_view name) {
    // Goes through wide text so that quote_with_codes shows one code per character rather than one
    // per UTF-8 byte.
    if (!is_ascii(name)) {
        const std::wstring wide = string_conversion::utf8_to_wide_lenient(name);
        return string_conversion::wide_to_utf8(string_conversion::quote_with_codes(wide));
    }
    std::string text = "\"";
    string_conversion::append_escaped_controls(text, name, true);
    return text + '"';
}

// What a refusal adds about an account name that names no account: the existing account it most
// likely stands for, and whether the name holds characters outside ASCII, which a look-alike letter
// (the Kelvin sign for K, a Cyrillic a) would otherwise hide, since it reads as that account's
// name. Empty when neither applies.
std::string missing_account_hint(const std::string& name) {
    // Each account name is widened once so find_nearest compares wide text with wide text; an
    // empty result adds no nearest account to the hint.
    std::vector<std::wstring> accounts;
    for (const std::string& account : platform::list_user_names()) {
        accounts.push_back(string_conversion::utf8_to_wide_lenient(account));
    }
    const std::wstring nearest = nearest_name::find_nearest(string_conversion::utf8_to_wide_lenient(name),
                                                            {accounts.begin(), accounts.end()});
    std::string hint;
    if (!is_ascii(name)) hint = "its name holds characters outside ASCII, shown as codes";
    // Joined with "; " when both parts apply: a name with a Cyrillic a that find_nearest matches
    // to "admin" gives 'its name holds characters outside ASCII, shown as codes; the nearest
    // existing account is "admin"'.
    if (!nearest.empty()) {
        hint += (hint.empty() ? "" : "; ") + std::string("the nearest existing account is ") +
                quoted(string_conversion::wide_to_utf8(nearest));
    }
    return hint;
}

// A refusal in this system's words, with the Win32 code that callers test; no system text is
// added, since it would only say the same thing in another's terms.
[[noreturn]] void refuse_account(std::uint32_t code, const std::string& text) {
    // no_text_lookup keeps the system's message for the code out of the text, so the exception
    // carries `text` alone while its error code still lets callers test error_none_mapped or
    // error_access_denied.
    ULVO_THROW(win32::exception(win32::make_error_code(static_cast<int>(code)), common::no_text_lookup, text));
}

// The kept worker account as the account data has it now: empty when the name still has the kept
// uid and the uid still belongs to that name, else what changed.
std::string change_of_kept_account(const platform::user_account& kept) {
    // Checks both directions, since either can change alone. Example: kept "svc" with uid 1001,
    // while "svc" now has uid 1002 and uid 1001 is "old", gives 'the account "svc" now has uid
    // 1002, and uid 1001 now belongs to the account "old"'.
    std::string change;
    platform::user_account by_name;
    if (!platform::find_user(kept.name, by_name)) {
        change = "the account " + quoted(kept.name) + " no longer exists";
    } else if (by_name.who.uid != kept.who.uid) {
        change = "the account " + quoted(kept.name) + " now has uid " + std::to_string(by_name.who.uid);
    }
    std::string owner;
    if (!platform::find_user_name(kept.who.uid, owner)) {
        // ", and " joins a second finding only when the first check already wrote one.
        change += (change.empty() ? "" : ", and ") + std::string("no account has uid ") + std::to_string(kept.who.uid);
    } else if (owner != kept.name) {
        change += (change.empty() ? "" : ", and ") + std::string("uid ") + std::to_string(kept.who.uid) +
                  " now belongs to the account " + quoted(owner);
    }
    return change;
}

}  // namespace

namespace details {

// The token_data is held through a shared_ptr by the handle registry under handle_kind::token;
// read_token later hands back copies of it, never the object itself.
handle_holder make_token(token_data data) {
    return handle_holder(register_object_handle(handle_kind::token, std::make_shared<token_data>(std::move(data))),
                         release_token);
}

// False when find_object finds no token for the handle under handle_kind::token; `data` is then
// left untouched.
bool read_token(handle_t token, token_data& data) {
    const std::shared_ptr<const token_data> object = find_object<const token_data>(token, handle_kind::token);
    if (!object) return false;
    data = *object;
    return true;
}

// Resolves in order: a valid holder must hold a readable token (else error_invalid_handle under
// `function`); with no token, the thread's impersonated caller; otherwise the process's own
// credentials, with name and home left empty. `function` names only the invalid-handle error.
token_data token_or_caller(const handle_holder& token, const char* function) {
    token_data data;
    if (token.is_valid()) {
        if (!read_token(token.get(), data)) ULVO_THROW(win32_error(function, win32::error_invalid_handle));
        return data;
    }
    if (thread_caller) return *thread_caller;
    data.credentials = own_credentials("OpenProcessToken");
    return data;
}

// Local system, local service and builtin administrators, in that order, for
// check_token_membership_in_any_group.
std::vector<WELL_KNOWN_SID_TYPE> get_privileged_sid_types() {
    return {WinLocalSystemSid, WinLocalServiceSid, WinBuiltinAdministratorsSid};
}

sid_ptr create_well_known_sid(WELL_KNOWN_SID_TYPE type) {
    ULVO_TRACE_SCOPE("security::details::create_well_known_sid");
    std::optional<sid> value = platform::make_well_known_sid(type);
    // A type platform::make_well_known_sid cannot make is reported as error_invalid_parameter, not
    // through a code left by the call.
    if (!value)
        ULVO_THROW(win32_error("CreateWellKnownSid", win32::error_invalid_parameter),
                   L"Could not create well known SID");
    return std::make_unique<sid>(std::move(*value));
}

token_user_holder get_user_info_from_token(const handle_holder& token) {
    ULVO_TRACE_SCOPE("security::details::get_user_info_from_token");
    // An empty holder is an application error here, unlike token_or_caller, which falls back to
    // the caller.
    if (!token.is_valid()) common::throw_application_error(app_error::invalid_user_info_token);
    token_data data;
    if (!read_token(token.get(), data)) ULVO_THROW(win32_error("GetTokenInformation", win32::error_invalid_handle));
    // user_sid_of is given the current account map along with the credentials, so each call reuses
    // the cached map or rebuilds it.
    auto user = std::make_unique<sid>(platform::user_sid_of(data.credentials.who, current_account_map()));
    // The entry takes over the SID from `user`, with attributes 0; from here the holder's deleter
    // frees both, the SID first.
    auto* entry = new sid_and_attributes{user.release(), 0};
    return token_user_holder(entry, [](sid_and_attributes* value) {
        delete value->sid_value;
        delete value;
    });
}

namespace {

// What the name-service answers depend on, as far as this process can see it cheaply.
struct account_lookup_key {
    identity_settings settings;
    std::int64_t passwd_changed = -1;
    std::uint64_t passwd_size = 0;
    std::int64_t group_changed = -1;
    std::uint64_t group_size = 0;

    // service_account is not compared: a change to it alone keeps the cached map.
    bool operator==(const account_lookup_key& other) const {
        return settings.runtime_dir == other.settings.runtime_dir &&
               settings.worker_account == other.settings.worker_account &&
               settings.admin_group == other.settings.admin_group && settings.web_group == other.settings.web_group &&
               passwd_changed == other.passwd_changed && passwd_size == other.passwd_size &&
               group_changed == other.group_changed && group_size == other.group_size;
    }
};

// Nanoseconds: 12 s and 500 ns give 12'000'000'500. On a failed query both fields keep their
// defaults.
void add_file_signature(const char* path, std::int64_t& changed, std::uint64_t& size) {
    platform::file_status status;
    if (!platform::query_status(path, status, true)) return;
    changed = status.modified_seconds * 1'000'000'000 + status.modified_nanoseconds;
    size = status.size;
}

// Name look-ups probe several databases and files each; every RPC request needs the map, so the
// answers are kept while the settings and the account files stay the same, and for a few seconds
// at most, for name services that are not files.
constexpr auto account_map_lifetime = std::chrono::seconds(5);

std::mutex account_cache_mutex;
std::optional<account_lookup_key> cached_key;  // guarded by account_cache_mutex
platform::account_map cached_names;            // guarded by account_cache_mutex: worker, groups
// Set with cached_names and read only under account_cache_mutex; a map older than
// account_map_lifetime is rebuilt even when the key matches.
std::chrono::steady_clock::time_point cached_at;

}  // namespace

// The key is built before the lock, so the file status queries run outside it. Under the lock a
// cached map is reused when the key matches and it is younger than five seconds, else worker uid,
// admin gid and web gid are looked up again and stored. The service uid is added afterwards, on
// every call.
platform::account_map current_account_map() {
    ULVO_TRACE_SCOPE("security::details::current_account_map");
    account_lookup_key key;
    key.settings = get_identity_settings();
    // Taken before the key is moved into cached_key below, which would leave
    // key.settings.runtime_dir moved-from.
    const std::string runtime_dir = common::details::native_path(key.settings.runtime_dir);
    add_file_signature("/etc/passwd", key.passwd_changed, key.passwd_size);
    add_file_signature("/etc/group", key.group_changed, key.group_size);

    platform::account_map map;
    {
        const std::lock_guard<std::mutex> lock(account_cache_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (cached_key && *cached_key == key && now - cached_at < account_map_lifetime) {
            map = cached_names;
        } else {
            // find_worker_account takes worker_mutex while account_cache_mutex is held;
            // keep_worker_account releases worker_mutex before taking account_cache_mutex, so the
            // two are never taken in the opposite order.
            if (const std::optional<platform::user_account> worker = find_worker_account()) {
                map.worker_uid = worker->who.uid;
            }
            // gid is shared by both look-ups; each field is set only when its own find_group
            // succeeds, and an unknown group leaves it as account_map makes it.
            std::uint32_t gid = 0;
            if (platform::find_group(string_conversion::wide_to_utf8(key.settings.admin_group), gid)) {
                map.admin_gid = gid;
            }
            if (platform::find_group(string_conversion::wide_to_utf8(key.settings.web_group), gid)) map.web_gid = gid;
            cached_names = map;
            cached_at = now;
            cached_key = std::move(key);
        }
    }
    // The owner of the runtime directory is one stat and may change with it: never kept.
    platform::file_status status;
    // Only a directory owned by a uid other than 0 gives service_uid: a root-owned runtime
    // directory, a file, or a failed status leaves it unset.
    if (platform::query_status(runtime_dir, status) &&
        status.kind == platform::object_kind::directory && status.owner != 0) {
        map.service_uid = status.owner;
    }
    return map;
}

}  // namespace details

// Three failures are told apart: a null pointer and an empty string as application errors, an
// invalid SID as error_invalid_sid.
std::wstring convert_sid_to_string(const sid* value) {
    ULVO_TRACE_SCOPE("security::convert_sid_to_string");
    if (value == nullptr) common::throw_application_error(app_error::null_sid_pointer);
    if (!value->is_valid()) ULVO_THROW(win32_error("ConvertSidToStringSid", win32::error_invalid_sid));
    const std::string text = value->to_string();
    if (text.empty()) common::throw_application_error(app_error::sid_to_string_unexpected);
    return string_conversion::utf8_to_wide(text);
}

sid_ptr get_sid_from_str(const std::wstring& text) {
    ULVO_TRACE_SCOPE("security::get_sid_from_str");
    // An empty string is not an error: it gives a null sid_ptr, which callers must handle.
    if (text.empty()) {
        ULVO_LOG(debug) << L"Empty SID string was passed.";
        return nullptr;
    }
    std::optional<sid> value;
    // Only text whose every character is in 1..127 is parsed; anything else, a NUL included, is
    // never narrowed and ends in the error_invalid_sid throw below, with the text in the message.
    if (std::all_of(text.begin(), text.end(), [](wchar_t c) { return c > 0 && c < 0x80; })) {
        value = sid::parse(string_conversion::wide_to_utf8(text));
    }
    if (!value) ULVO_THROW(win32_error("ConvertStringSidToSid", win32::error_invalid_sid), L"SID string: ", text);
    return std::make_unique<sid>(std::move(*value));
}

void check_sid_and_attributes(const sid_and_attributes* value) {
    ULVO_TRACE_SCOPE("security::check_sid_and_attributes");
    // Checked from the outside in, so each test only reads what the one before it proved non-null.
    if (value == nullptr) common::throw_application_error(app_error::null_sid_and_attributes);
    if (value->sid_value == nullptr) common::throw_application_error(app_error::null_sid);
    if (!value->sid_value->is_valid()) common::throw_application_error(app_error::invalid_sid);
    if (value->sid_value->length() == 0) common::throw_application_error(app_error::empty_sid);
}

std::uint32_t get_token_session_id(const handle_holder& token) {
    ULVO_TRACE_SCOPE("security::get_token_session_id");
    if (!token.is_valid()) common::throw_application_error(app_error::invalid_token);
    details::token_data data;
    // An empty holder is an application error, while a handle that holds no token is a Win32
    // error_invalid_handle.
    if (!details::read_token(token.get(), data)) {
        ULVO_THROW(win32_error("GetTokenInformation", win32::error_invalid_handle));
    }
    return data.credentials.session_id;
}

std::wstring get_token_user_sid_string(const handle_holder& token) {
    ULVO_TRACE_SCOPE("security::get_token_user_sid_string");
    const details::token_user_holder user = details::get_user_info_from_token(token);
    check_sid_and_attributes(user.get());
    return convert_sid_to_string(user.get()->sid_value);
}

handle_holder open_process(std::uint32_t process_id) {
    ULVO_TRACE_SCOPE("security::open_process");
    platform::unique_fd process = platform::open_process(process_id);
    if (!process) ULVO_THROW(win32::exception("OpenProcess"), L"Process id: ", process_id);
    // Ownership of the descriptor passes from unique_fd to the returned holder.
    return handle_holder(process.release());
}

// A token of this process's own credentials, whatever the thread is impersonating; name and home
// stay empty.
handle_holder get_process_token() {
    ULVO_TRACE_SCOPE("security::get_process_token");
    details::token_data data;
    data.credentials = own_credentials("OpenProcessToken");
    return details::make_token(std::move(data));
}

handle_holder get_process_token(const handle_holder& process) {
    ULVO_TRACE_SCOPE("security::get_process_token");
    // A holder with no descriptor is refused before process_credentials reads from it.
    if (process.fd() < 0 || !process.is_valid())
        ULVO_THROW(win32_error("OpenProcessToken", win32::error_invalid_handle));
    details::token_data data;
    if (!platform::process_credentials(process.fd(), data.credentials)) {
        ULVO_THROW(win32::exception("OpenProcessToken"));
    }
    return details::make_token(std::move(data));
}

handle_holder get_process_token(std::uint32_t process_id) {
    ULVO_TRACE_SCOPE("security::get_process_token");
    // The process holder is needed only for the read; the token keeps a copy of the credentials,
    // not the process handle.
    const handle_holder process = open_process(process_id);
    return get_process_token(process);
}

handle_holder get_current_thread_token() {
    ULVO_TRACE_SCOPE("security::get_current_thread_token");
    // Not impersonating gives an empty holder, not the process token. The token holds a copy of
    // the caller data, so a later revert_to_self does not change it.
    if (!thread_caller) return handle_holder();
    return details::make_token(*thread_caller);
}

sid_ptr get_current_process_user_sid() {
    ULVO_TRACE_SCOPE("security::get_current_process_user_sid");
    const platform::credentials credentials = own_credentials("OpenProcessToken");
    return std::make_unique<sid>(platform::user_sid_of(credentials.who, details::current_account_map()));
}

void process_current_process_token_information(
    const std::function<void(std::uint32_t session_id, const std::wstring& sid)>& callback) {
    ULVO_TRACE_SCOPE("security::process_current_process_token_information");
    const handle_holder token = get_process_token();
    // The token is read twice, once per value, from the same handle.
    callback(get_token_session_id(token), get_token_user_sid_string(token));
}

// get_current_process_sid and get_current_process_session_id each call this and make their own
// token, so calling both reads the credentials twice.
std::pair<std::wstring, std::uint32_t> get_current_process_sid_and_session_id() {
    ULVO_TRACE_SCOPE("security::get_current_process_sid_and_session_id");
    std::pair<std::wstring, std::uint32_t> result;
    process_current_process_token_information([&](std::uint32_t session_id, const std::wstring& sid_text) {
        result = {sid_text, session_id};
    });
    return result;
}

std::wstring get_current_process_sid() {
    ULVO_TRACE_SCOPE("security::get_current_process_sid");
    return get_current_process_sid_and_session_id().first;
}

std::uint32_t get_current_process_session_id() {
    ULVO_TRACE_SCOPE("security::get_current_process_session_id");
    return get_current_process_sid_and_session_id().second;
}

// Gives the last component of the image path ("/usr/bin/foo" gives "foo"); if that path cannot be
// read, the name the process gives itself; "n/a" when the process cannot be opened or neither name
// can be read.
std::wstring get_process_name(std::uint32_t process_id) {
    ULVO_TRACE_SCOPE("security::get_process_name");
    const platform::unique_fd process = platform::open_process(process_id);
    if (!process) {
        ULVO_LOG(debug) << L"Failed to open process pid: " << process_id;
        return L"n/a";
    }
    std::string path;
    if (!platform::process_image_path(process.get(), path)) {
        std::wostringstream code;
        // The last error is taken first, in hex, and used for the debug log only.
        code << std::hex << win32::get_last_error();
        ULVO_LOG(debug) << L"GetProcessImageFileNameW failed. Last error: 0x" << code.str();
        // Any process may read what another calls itself; the caller chose it, so it is quoted,
        // escaped and said to be its own word.
        std::string claimed;
        if (!platform::process_claimed_name(process.get(), claimed)) return L"n/a";
        std::string shown = "\"";
        string_conversion::append_escaped_controls(shown, claimed, true);
        return string_conversion::utf8_to_wide_lenient(shown + "\" (as the process names itself)");
    }
    // A path without any slash is returned whole.
    const std::size_t slash = path.rfind('/');
    return string_conversion::utf8_to_wide_lenient(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::wstring get_module_file_name(void* module) {
    ULVO_TRACE_SCOPE("security::get_module_file_name");
    std::string path;
    if (!platform::module_path_of_handle(module, path)) ULVO_THROW(win32::exception("GetModuleFileNameW"));
    return string_conversion::utf8_to_wide_lenient(path);
}

std::wstring get_current_module_file_name() {
    ULVO_TRACE_SCOPE("security::get_current_module_file_name");
    std::string path;
    // The address of this function locates the module holding this code, which may differ from the
    // main executable.
    if (!platform::module_path_of_address(reinterpret_cast<const void*>(&get_current_module_file_name), path)) {
        ULVO_THROW(win32::exception("GetModuleHandleExW"));
    }
    return string_conversion::utf8_to_wide_lenient(path);
}

// A SID that maps to a user or group gives its name and the short host name as domain. A SID that
// maps to neither, or a name not found with error_none_mapped as last error, gives the SID string
// and an empty domain; any other last error throws. An empty input gives a null SID, and
// convert_sid_to_string then throws its null-pointer error.
std::pair<std::wstring, std::wstring> get_user_name_and_domain_name(const std::wstring& sid_text) {
    ULVO_TRACE_SCOPE("security::get_user_name_and_domain_name");
    const sid_ptr value = get_sid_from_str(sid_text);
    if (value) {
        const platform::principal who = platform::principal_of(*value, details::current_account_map());
        std::string name;
        bool found = false;
        if (who.what == platform::principal::kind::user) {
            found = platform::find_user_name(who.id, name);
        } else if (who.what == platform::principal::kind::group) {
            found = platform::find_group_name(who.id, name);
        } else {
            // Set so that the test below takes the SID-text path for everyone and nobody instead
            // of throwing on an unrelated last error.
            win32::set_last_error(win32::error_none_mapped);
        }
        if (found) {
            return {string_conversion::utf8_to_wide_lenient(name),
                    string_conversion::utf8_to_wide_lenient(platform::short_host_name())};
        }
        if (win32::get_last_error() != win32::error_none_mapped) ULVO_THROW(win32::exception("LookupAccountSid"));
    }
    // As the system does for an unknown account: the SID stands for its name.
    const std::wstring text = convert_sid_to_string(value.get());
    const std::string message = win32::make_error_code(static_cast<int>(win32::error_none_mapped)).message();
    ULVO_LOG(debug) << L"LookupAccountSid failed. SID = " << text << L" error code: " << message;
    return {text, L""};
}

// Throws only bad_alloc; any other failure ends in "SID " and the escaped text. An empty input
// means the current process's SID. A user shows as "name (uid 1001)" or "uid 1001" when unnamed, a
// group as "the group name (gid 50)", everyone as "every user"; nobody falls through to the SID
// text.
std::wstring describe_account(const std::wstring& sid_text) {
    ULVO_TRACE_SCOPE("security::describe_account");
    std::wstring text = sid_text;
    try {
        if (text.empty()) text = get_current_process_sid();
        const std::optional<platform::sid> value = platform::sid::parse(string_conversion::wide_to_utf8(text));
        if (!value) return L"SID " + string_conversion::escape_controls(text);
        // Root and the accounts named by their uid or gid are known without the settings.
        platform::account_map map;
        // A failure to build the map is logged and the default map used, so ids still resolve;
        // bad_alloc is rethrown rather than swallowed.
        try {
            map = details::current_account_map();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            ULVO_LOG(debug) << L"The accounts the settings name are not known: "
                            << string_conversion::utf8_to_wide_lenient(e.what());
        }
        const platform::principal who = platform::principal_of(*value, map);
        // Escapes control characters of a found name and keeps the id beside it, so "worker" with
        // uid 1001 shows as "worker (uid 1001)".
        const auto named = [&](bool found, const std::string& name, const wchar_t* id_name) {
            const std::wstring id = std::wstring(id_name) + L" " + std::to_wstring(who.id);
            return found ? string_conversion::escape_controls(string_conversion::utf8_to_wide_lenient(name)) + L" (" +
                               id + L")"
                         : id;
        };
        std::string name;
        switch (who.what) {
            case platform::principal::kind::user:
                return named(platform::find_user_name(who.id, name), name, L"uid");
            case platform::principal::kind::group:
                return L"the group " + named(platform::find_group_name(who.id, name), name, L"gid");
            case platform::principal::kind::everyone:
                return L"every user";
            case platform::principal::kind::nobody:
                break;
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"The account of " << text << L" is not known: " << string_conversion::utf8_to_wide_lenient(e.what());
    }
    return L"SID " + string_conversion::escape_controls(text);
}

bool check_token_membership_in_any_group(const handle_holder& token, const std::vector<WELL_KNOWN_SID_TYPE>& types) {
    ULVO_TRACE_SCOPE("security::check_token_membership_in_any_group");
    const details::token_data data = details::token_or_caller(token, "CheckTokenMembership");
    // The credential's SIDs are computed once; each requested type is then made and looked up, the
    // first match returning true. An empty `types` gives false.
    const std::vector<sid> sids = platform::sids_of(data.credentials.who, details::current_account_map());
    for (const WELL_KNOWN_SID_TYPE type : types) {
        const sid_ptr value = details::create_well_known_sid(type);
        if (contains(sids, *value)) return true;
    }
    return false;
}

bool check_current_thread_membership_in_any_group(const std::vector<WELL_KNOWN_SID_TYPE>& types) {
    ULVO_TRACE_SCOPE("security::check_current_thread_membership_in_any_group");
    // An empty holder makes token_or_caller use the impersonated caller, or the process when there
    // is none.
    return check_token_membership_in_any_group(handle_holder(), types);
}

void impersonate(const handle_holder& token) {
    ULVO_TRACE_SCOPE("security::impersonate");
    if (!token.is_valid()) common::throw_application_error(app_error::invalid_token);
    details::token_data data;
    if (!details::read_token(token.get(), data)) {
        ULVO_THROW(win32_error("ImpersonateLoggedOnUser", win32::error_invalid_handle));
    }
    // Replaces any earlier impersonation rather than nesting; the data is a copy, so closing
    // `token` afterwards leaves the thread impersonating.
    thread_caller = std::move(data);
}

handle_holder get_socket_peer_token(int socket_fd) {
    ULVO_TRACE_SCOPE("security::get_socket_peer_token");
    details::token_data data;
    // The peer's credentials are read once from the socket and copied into the token.
    if (!platform::socket_peer_credentials(socket_fd, data.credentials)) {
        ULVO_THROW(win32::exception("ImpersonateNamedPipeClient"));
    }
    return details::make_token(std::move(data));
}

handle_holder get_socket_peer_token(int socket_fd, std::uint32_t& uid, std::uint32_t& pid) {
    ULVO_TRACE_SCOPE("security::get_socket_peer_token");
    details::token_data data;
    if (!platform::socket_peer_credentials(socket_fd, data.credentials)) {
        ULVO_THROW(win32::exception("ImpersonateNamedPipeClient"));
    }
    // The out parameters are written only on success, before the data is moved into the token.
    uid = data.credentials.who.uid;
    pid = data.credentials.pid;
    return details::make_token(std::move(data));
}

void impersonate_socket_peer(int socket_fd) {
    ULVO_TRACE_SCOPE("security::impersonate_socket_peer");
    // The temporary token is released right after impersonate copies its data.
    impersonate(get_socket_peer_token(socket_fd));
}

void revert_to_self() noexcept { thread_caller.reset(); }

handle_holder logon_user(const std::wstring& user_name, const std::wstring& domain) {
    ULVO_TRACE_SCOPE("security::logon_user");
    // Only this exact, case-sensitive pair is accepted; any other name or domain is
    // error_none_mapped.
    if (user_name != L"NetworkService" || domain != L"NT AUTHORITY") {
        ULVO_THROW(win32_error("LogonUser", win32::error_none_mapped), L"Unknown account ", domain, L"\\", user_name);
    }
    details::token_data data;
    const platform::credentials own = own_credentials("LogonUser");
    // As root, the token carries the worker account's identity, checked by require_worker_account
    // against a changed uid, with pid and session id left default; otherwise it carries the
    // process's own credentials.
    if (own.who.uid == 0) {
        platform::user_account worker = require_worker_account();
        data.credentials.who = std::move(worker.who);
        data.name = std::move(worker.name);
        data.home = std::move(worker.home);
        return details::make_token(std::move(data));
    }
    data.credentials = own;
    platform::user_account self;
    // home is set only when both look-ups succeed; the name may be set while the home stays empty.
    if (platform::find_user_name(own.who.uid, data.name) && platform::find_user(data.name, self)) {
        data.home = self.home;
    }
    // exchange lets exactly one call log this per process, even with several threads calling at
    // once.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        ULVO_LOG(info) << L"The service does not run as root: the worker runs as its user "
                       << string_conversion::utf8_to_wide_lenient(data.name) << L" (uid " << own.who.uid << L").";
    }
    return details::make_token(std::move(data));
}

// Checks in order, stopping at the first refusal: the name exists, its uid is not 0, and it is not
// in the admin group by primary or supplementary gid. An empty or unknown admin group skips the
// last check. `account` holds what find_user read even when refused; an empty `refusal` means
// accepted.
worker_account_verdict judge_worker_account(const std::string& name, const std::string& admin_group) {
    ULVO_TRACE_SCOPE("security::judge_worker_account");
    worker_account_verdict verdict;
    platform::user_account& worker = verdict.account;
    if (!platform::find_user(name, worker)) {
        const std::string hint = missing_account_hint(name);
        verdict.code = win32::error_none_mapped;
        verdict.refusal = "an account that does not exist" + (hint.empty() ? "" : " (" + hint + ")") +
                          "; name the worker's dedicated account";
        return verdict;
    }
    if (worker.who.uid == 0) {
        verdict.code = win32::error_access_denied;
        verdict.refusal = "an account with uid 0, and the worker never runs as root; name a dedicated account";
        return verdict;
    }
    std::uint32_t admin_gid = 0;
    if (!admin_group.empty() && platform::find_group(admin_group, admin_gid) &&
        (worker.who.gid == admin_gid ||
         std::find(worker.who.groups.begin(), worker.who.groups.end(), admin_gid) != worker.who.groups.end())) {
        verdict.code = win32::error_access_denied;
        verdict.refusal = "a member of the group " + quoted(admin_group) +
                          " that the setting AdminGroup names, and the worker never has administrators' rights; "
                          "name a dedicated account";
    }
    return verdict;
}

// Composes the whole sentence, e.g. 'The setting WorkerAccount names "svc", an account with uid 0,
// and the worker never runs as root; name a dedicated account.'
platform::user_account resolve_worker_account() {
    ULVO_TRACE_SCOPE("security::resolve_worker_account");
    const identity_settings settings = get_identity_settings();
    const std::string name = string_conversion::wide_to_utf8(settings.worker_account);
    worker_account_verdict verdict = judge_worker_account(name, string_conversion::wide_to_utf8(settings.admin_group));
    if (!verdict.refusal.empty()) {
        refuse_account(verdict.code, "The setting WorkerAccount names " + quoted(name) + ", " + verdict.refusal + '.');
    }
    return std::move(verdict.account);
}

// Clearing cached_key makes the next current_account_map rebuild with the kept worker's uid. Each
// mutex is released before the next is taken. std::nullopt returns to looking up the setting's
// name.
void keep_worker_account(std::optional<platform::user_account> worker) {
    ULVO_TRACE_SCOPE("security::keep_worker_account");
    {
        const std::lock_guard<std::mutex> lock(worker_mutex);
        kept_worker = std::move(worker);
    }
    // The account map holds the worker's uid: made again at its next use.
    const std::lock_guard<std::mutex> lock(details::account_cache_mutex);
    details::cached_key.reset();
}

std::optional<platform::user_account> find_worker_account() {
    {
        const std::lock_guard<std::mutex> lock(worker_mutex);
        // Returns a copy of the kept account without checking it; require_worker_account is the
        // one that checks.
        if (kept_worker) return kept_worker;
    }
    platform::user_account worker;
    // Looks up the current setting's name without judge_worker_account, so a root or admin account
    // is returned as found.
    if (!platform::find_user(string_conversion::wide_to_utf8(get_identity_settings().worker_account), worker)) {
        return std::nullopt;
    }
    return worker;
}

platform::user_account require_worker_account() {
    {
        // unique_lock, so the mutex is released before change_of_kept_account's look-ups and
        // before refuse_account throws.
        std::unique_lock<std::mutex> lock(worker_mutex);
        if (kept_worker) {
            platform::user_account kept = *kept_worker;
            lock.unlock();
            // Kept by uid, so a uid given to another account since (usermod -u, a new account
            // with the old uid) would have the worker run as that account.
            const std::string change = change_of_kept_account(kept);
            if (!change.empty()) {
                refuse_account(win32::error_none_mapped,
                               "The worker account " + quoted(kept.name) + " (uid " + std::to_string(kept.who.uid) +
                                   ") that the setting WorkerAccount named at the service's start is no longer "
                                   "that account: " + change + ". Restart the service, which resolves WorkerAccount "
                                   "again; until then no worker runs.");
            }
            return kept;
        }
    }
    // With nothing kept, the account is looked up by the setting's current name and not judged.
    std::optional<platform::user_account> worker = find_worker_account();
    if (!worker) {
        refuse_account(win32::error_none_mapped,
                       "The worker account that the setting WorkerAccount names (" +
                           quoted(string_conversion::wide_to_utf8(get_identity_settings().worker_account)) +
                           ") does not exist.");
    }
    return std::move(*worker);
}

platform::account_credentials get_token_account(const handle_holder& token) {
    ULVO_TRACE_SCOPE("security::get_token_account");
    // An empty holder is an application error, unlike a check through token_or_caller.
    if (!token.is_valid()) common::throw_application_error(app_error::invalid_token);
    details::token_data data;
    if (!details::read_token(token.get(), data))
        ULVO_THROW(win32_error("GetTokenInformation", win32::error_invalid_handle));
    platform::account_credentials account;
    account.uid = data.credentials.who.uid;
    account.gid = data.credentials.who.gid;
    account.groups = std::move(data.credentials.who.groups);
    account.name = std::move(data.name);
    account.home = std::move(data.home);
    return account;
}

namespace {

// A user's or group's name, or its number when it has none.
std::string account_name(bool user, std::uint32_t id) {
    // Falls back to the number, so uid 1001 with no account gives "uid 1001".
    std::string name;
    if (user ? platform::find_user_name(id, name) : platform::find_group_name(id, name)) return name;
    return (user ? "uid " : "gid ") + std::to_string(id);
}

std::string parent_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "/run/x" gives "/run", "/x" gives "/", and "x" gives ".".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The absolute `path` without empty, "." and ".." components, as the kernel would walk it if no
// component were a link.
std::string lexically_normal(const std::string& path) {
    std::vector<std::string> kept;
    // at <= size lets the part after the final slash be read; a trailing slash yields an empty
    // name, which is skipped. "/a/b/../c/./d" gives "/a/c/d", and ".." at the root is dropped.
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, end - at);
        if (name == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!name.empty() && name != ".") {
            kept.push_back(name);
        }
        at = end + 1;
    }
    std::string normal;
    for (const std::string& name : kept) normal += "/" + name;
    // Removing every component leaves "/".
    return normal.empty() ? "/" : normal;
}

// What makes the runtime directory `native` not the service's own, from the entry the walk
// refused: a symbolic link on its path (named, with the directory it leads to and the command that
// names that one), an entry that is no directory, or another user's directory.
std::string refused_entry_text(const std::string& native, const platform::directory_owner& entry) {
    // An empty entry path means the walk named no entry, so the text lists the three possible
    // causes.
    if (entry.path.empty()) return " (a symbolic link on its path, not a directory, or another user's)";
    const bool itself = entry.path == native;
    const std::string what = itself ? "it" : entry.path + " on its path";
    if (entry.symbolic_link) {
        std::string text = ": " + what + " is a symbolic link";
        if (entry.link_target.empty()) {
            return text + ", and the service follows none there; name a path without links in RuntimeDir";
        }
        text += " (to " + entry.link_target +
                "), and the service follows none there, so that nobody can lead it elsewhere";
        // A relative target resolves against the link's directory. Example: link "/run/svc" to
        // "../srv/svc" with native "/run/svc/rt" gives "/run/../srv/svc/rt", normalised to
        // "/srv/svc/rt". The suggestion is lexical, so links inside the target are not followed.
        const std::string led = entry.link_target.front() == '/' ? entry.link_target
                                                                 : parent_path(entry.path) + "/" + entry.link_target;
        const std::string suggested = lexically_normal(led + native.substr(entry.path.size()));
        return text + "; name the directory it leads to: " + setting_command::set_server_text("RuntimeDir", suggested);
    }
    if ((entry.mode & S_IFMT) != S_IFDIR) return ": " + what + " is not a directory";
    platform::credentials self;
    // Another owner is named only for the directory itself and when this process's credentials can
    // be read; any other case gets the generic text below.
    if (itself && platform::current_credentials(self) && entry.owner != self.who.uid) {
        return ": it is a directory of " + account_name(true, entry.owner) +
               ", not of the account the service runs as (" + account_name(true, self.who.uid) + ")";
    }
    return " (a symbolic link on its path, not a directory, or another user's)";
}

// A runtime directory the service finds keeps its mode, which someone chose (it may be /tmp, or a
// directory kept private on purpose): the start goes on only where that mode lets the service's
// sockets serve every account and lets nobody but the service make names beside them.
void require_serving_mode(const std::string& native, int directory) {
    platform::file_status status;
    if (!platform::query_status(directory, status)) {
        ULVO_THROW(win32::exception_about("Could not read the mode of the runtime directory " + native));
    }
    const std::uint32_t mode = status.mode & 07777;
    // Needs owner rwx, group and others execute, and no group or other write. 0755, 0711 and 0751
    // pass; 1777 fails on the write bits, 0700 on the missing execute bits. Setuid, setgid and
    // sticky bits are not tested.
    if ((mode & 0700) == 0700 && (mode & 0011) == 0011 && (mode & 0022) == 0) return;
    char text[8];
    // Four octal digits of a value masked to 07777 always fit in eight bytes with the terminator.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    ULVO_THROW(win32::refusal(
        win32::make_error_code(win32::error_access_denied),
        "Refusing the runtime directory " + native + ": it is there with mode " + text +
            ", and the service keeps the mode of a directory it did not make; it needs one that only its owner may "
            "write and every account may pass through, to reach the service's sockets (as 0755 or 0711 give it): "
            "chmod 0755 " + native + ", or name a RuntimeDir that is not there yet, which the service makes"));
}

}  // namespace

platform::unique_fd create_runtime_directory(const std::wstring& path) {
    ULVO_TRACE_SCOPE("security::create_runtime_directory");
    ULVO_LOG(trace) << L"Creating directory: " << path;
    const std::string native = common::details::native_path(path);
    platform::unique_fd directory;
    platform::directory_owner parent;
    bool made = false;
    // ready: a directory made here was asked for mode 0755, so only one that was found is checked
    // for mode. not_owned and open_parent describe the refused entry in `parent`; failed falls
    // through to the generic failure.
    switch (platform::prepare_service_directory(native, 0755, directory, parent, made)) {
        case platform::owned_directory::ready:
            if (!made) require_serving_mode(native, directory.get());
            return directory;
        case platform::owned_directory::not_owned:
            ULVO_THROW(win32::refusal(win32::make_last_error_code(),
                                      "Refusing the runtime directory " + native + refused_entry_text(native, parent)));
        case platform::owned_directory::open_parent: {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(parent.mode));
            std::string listed;
            if (parent.listed_writer) {
                const bool user = parent.listed_writer->what == platform::acl_entry::kind::user;
                listed = std::string(", and its access list lets the ") + (user ? "user " : "group ") +
                         account_name(user, parent.listed_writer->id) + " write";
            }
            // The direct parent is called "its parent"; a directory higher up is named as "above
            // it".
            const std::string which = parent.path == parent_path(native) ? "its parent " + parent.path
                                                                         : "the directory " + parent.path + " above it";
            ULVO_THROW(win32::refusal(
                win32::make_last_error_code(),
                "Refusing the runtime directory " + native + ": " + which + " (owner " +
                    account_name(true, parent.owner) + ", mode " + mode + listed +
                    ") may be written by an account other than root and the service's own and is not a sticky "
                    "directory of root's, so the directory could be swapped for another; choose a RuntimeDir that "
                    "only root or the service may write every directory above (or a sticky one of root's, as /tmp)"));
        }
        case platform::owned_directory::failed: break;
    }
    // Reached for failed; the throw carries the last error code and the path as the setting gave
    // it.
    ULVO_THROW(path_failure::exception_about(win32::make_last_error_code(), path,
                                             "Could not create the runtime directory " + native + " (RuntimeDir)"));
}

// A provider that tests false restores reading the product registry settings.
void set_identity_settings_provider(identity_settings_provider provider) {
    ULVO_TRACE_SCOPE("security::set_identity_settings_provider");
    const std::lock_guard<std::mutex> lock(settings_mutex);
    settings_provider = std::move(provider);
}

std::string quote_account_name(std::string_view name) { return quoted(name); }

std::string describe_missing_account(const std::string& name) { return missing_account_hint(name); }

// The provider is copied under the lock and called after it is released, so a provider may itself
// call set_identity_settings_provider or get_identity_settings without deadlocking on the
// non-recursive mutex.
identity_settings get_identity_settings() {
    identity_settings_provider provider;
    {
        const std::lock_guard<std::mutex> lock(settings_mutex);
        provider = settings_provider;
    }
    if (provider) return provider();
    product_registry_settings::account_settings read = product_registry_settings::get_account_settings();
    identity_settings settings;
    settings.worker_account = std::move(read.worker_account);
    settings.admin_group = std::move(read.admin_group);
    settings.web_group = std::move(read.web_group);
    settings.runtime_dir = std::move(read.runtime_dir);
    settings.service_account = std::move(read.service_account);
    return settings;
}

namespace {

// Who `found` says may write it besides root and this process's own account.
std::string writer_of(const platform::directory_owner& found) {
    // listed without listed_writer, and none, fall back to "another account".
    switch (found.writer) {
        case platform::other_writer::owner: return "its owner, the user " + account_name(true, found.owner);
        case platform::other_writer::group: return "the group " + account_name(false, found.group);
        case platform::other_writer::others: return "every account";
        case platform::other_writer::listed:
            if (found.listed_writer) {
                const bool user = found.listed_writer->what == platform::acl_entry::kind::user;
                return std::string("the ") + (user ? "user " : "group ") + account_name(user, found.listed_writer->id) +
                       " through its access list";
            }
            break;
        case platform::other_writer::none: break;
    }
    return "another account";
}

// The outcome of the registry file's check: a writer's description, or why it could not be made.
struct registry_file_check {
    std::string file;
    // Left trusted by describe_registry_file_writer, which fills only the texts; failure is set
    // only for failed.
    platform::trusted_path result = platform::trusted_path::trusted;
    std::string writer;  // open_writer: who may write it ("the user U")
    std::string where;   // and what it may write ("its parent D (owner U, group G, mode 0755)")
    std::string verb;    // what that one may do to it: "written", or for a link "replaced"
    std::error_code failure;
};

// What `found`, the object another account may change on the path to `file`, is and who may change it.
void describe_writer(registry_file_check& check, const platform::directory_owner& found) {
    // A symbolic link gets "replaced" and a where naming its target and owners; any other entry
    // gets "written" and its mode. Example: parent "/etc/p" of file "/etc/p/reg" gives "its parent
    // /etc/p (owner root, group staff, mode 0775)".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(found.mode));
    check.writer = writer_of(found);
    const std::string owners = "owner " + account_name(true, found.owner) + ", group " + account_name(false, found.group);
    if (found.symbolic_link) {
        // A link's owner may put another link, to a file of its own, in its place.
        check.verb = "replaced";
        check.where = "the symbolic link " + found.path + " on its path (to " + found.link_target + "; " + owners + ")";
        return;
    }
    check.verb = "written";
    // A non-directory is taken to be the file itself; a directory at the file's own path is the
    // directory itself.
    const bool itself = !found.directory || found.path == check.file;
    const std::string which = itself ? (found.directory ? "the directory itself" : "the file itself")
                              : found.path == parent_path(check.file) ? "its parent " + found.path
                                                                      : "the directory " + found.path + " above it";
    check.where = which + " (" + owners + ", mode " + mode + ")";
}

registry_file_check check_registry_file() {
    registry_file_check check;
    check.file = platform::registry::registry_file_path();
    platform::directory_owner found;
    check.result = platform::check_path_writers(check.file, found);
    // The code is read right after the check, before later calls can change the last error.
    if (check.result == platform::trusted_path::failed) check.failure = win32::make_last_error_code();
    if (check.result == platform::trusted_path::open_writer) describe_writer(check, found);
    return check;
}

std::string writer_text(const registry_file_check& check) {
    // Reads e.g. "the registry file F may be written by the group staff: its parent D (owner root,
    // group staff, mode 0775)".
    return "the registry file " + check.file + " may be " + check.verb + " by " + check.writer + ": " + check.where;
}

}  // namespace

// Gives text only for failed or open_writer; any other result gives an empty string, meaning
// nothing to report.
std::string find_registry_file_writer() {
    ULVO_TRACE_SCOPE("security::find_registry_file_writer");
    const registry_file_check check = check_registry_file();
    if (check.result == platform::trusted_path::failed) {
        return "the registry file " + check.file + " could not be checked: " + check.failure.message();
    }
    if (check.result != platform::trusted_path::open_writer) return {};
    return writer_text(check);
}

// For an entry the caller already found; result stays trusted and is not read, only the texts are
// built.
std::string describe_registry_file_writer(const std::string& file, const platform::directory_owner& writer) {
    ULVO_TRACE_SCOPE("security::describe_registry_file_writer");
    registry_file_check check;
    check.file = file;
    describe_writer(check, writer);
    return check.where + " may be " + check.verb + " by " + check.writer;
}

// Returns normally unless the check failed or found an open writer: a failure throws with its own
// error code, an open writer with error_access_denied.
void require_trusted_registry_file() {
    ULVO_TRACE_SCOPE("security::require_trusted_registry_file");
    const registry_file_check check = check_registry_file();
    if (check.result == platform::trusted_path::failed) {
        ULVO_THROW(win32::refusal(check.failure, "Refusing the registry file " + check.file +
                                                     ": who may write it could not be checked: " +
                                                     check.failure.message()));
    }
    if (check.result != platform::trusted_path::open_writer) return;
    // The account that may write the file may change every setting, ServiceAccount and the
    // directories the service writes as root among them.
    ULVO_THROW(win32::refusal(
        win32::make_error_code(win32::error_access_denied),
        "Refusing the registry file " + check.file + ": " + check.where + " may be " + check.verb + " by " +
            check.writer +
            ", an account other than root and the service's own, which could change every setting; let only "
            "root or the service's account write the file and every directory above it (a sticky directory of "
            "root's excepted), and name no symbolic link on its path that another account owns"));
}

}  // namespace security
