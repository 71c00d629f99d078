// Who may do what: SIDs and their text form, tokens (credential snapshots of a process, of a
// socket's peer, of the worker account), the caller a thread stands for while it serves a request,
// membership in well-known groups, account names, and the access lists of the objects the service
// shares across accounts (the two sockets of the administrators and the users, the cancel events,
// the package directories).
//
// On Linux a token is a snapshot of credentials (effective uid and gid, supplementary groups, pid,
// session) and its SIDs follow the map of platform/sid.h, whose accounts come from the identity
// settings (WorkerAccount, AdminGroup, WebGroup, RuntimeDir). The service account is the owner of
// the runtime directory when that is not root, so the service and its clients decide every
// identity the same way. An access list is kept as its exact entries and translated per object to
// owner, group, mode and, where another account must get in beyond the mode, a POSIX access list;
// a socket also gets a mandatory peer check against the same entries (is_allowed).
//
// Failures are thrown through the exception thrower: application errors for wrong arguments,
// win32::exception with the function name of the Win32 call the function stands for. No function
// keeps state between calls except the identity-settings provider and the thread's caller slot;
// any thread may call any function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/handle_holder.h"
#include "common/security_attributes.h"
#include "platform/access_control.h"
#include "platform/accounts.h"
#include "platform/process.h"
#include "platform/sid.h"

namespace security {

using WELL_KNOWN_SID_TYPE = platform::WELL_KNOWN_SID_TYPE;
using enum platform::WELL_KNOWN_SID_TYPE;

using sid = platform::sid;
// An owned SID; null stands for none.
using sid_ptr = std::unique_ptr<sid>;

// Access masks and entry flags as the access lists carry them.
inline constexpr std::uint32_t generic_read = 0x80000000;
inline constexpr std::uint32_t generic_write = 0x40000000;
inline constexpr std::uint32_t generic_execute = 0x20000000;
inline constexpr std::uint32_t generic_all = 0x10000000;
inline constexpr std::uint32_t synchronize = 0x00100000;
inline constexpr std::uint32_t event_modify_state = 0x00000002;
inline constexpr std::uint32_t file_all_access = 0x001F01FF;
inline constexpr std::uint32_t object_inherit_ace = 0x1;
inline constexpr std::uint32_t container_inherit_ace = 0x2;

struct sid_and_attributes {
    sid* sid_value = nullptr;
    std::uint32_t attributes = 0;
};

// One entry of an access plan before it becomes an access list.
enum class access_mode : std::uint32_t { not_used = 0, grant = 1, set = 2, deny = 3, revoke = 4 };
enum class multiple_trustee_operation : std::uint32_t { no_multiple_trustee = 0 };
enum class trustee_form : std::uint32_t { is_sid = 0 };
enum class trustee_type : std::uint32_t { unknown = 0, is_well_known_group = 5 };
struct trustee {
    multiple_trustee_operation operation = multiple_trustee_operation::no_multiple_trustee;
    trustee_form form = trustee_form::is_sid;
    trustee_type type = trustee_type::unknown;
    const sid* name = nullptr;
};
struct explicit_access {
    std::uint32_t permissions = 0;
    access_mode mode = access_mode::not_used;
    std::uint32_t inheritance = 0;
    trustee who;
};

// An allow entry of a descriptor's access list.
struct access_entry {
    std::uint32_t mask = 0;
    std::uint32_t flags = 0;
    sid trustee;
    friend bool operator==(const access_entry&, const access_entry&) = default;
};

// Revision 1, an access list present and not defaulted, no owner, group or audit list.
struct security_descriptor {
    std::uint8_t revision = 1;
    bool dacl_present = true;
    bool dacl_defaulted = false;
    std::vector<access_entry> dacl;
};

// What the builders hand their callback: the descriptor, never inheritable. Applied to an object
// (apply_to) it becomes that object's owner, group, mode and access list.
class access_list_attributes final : public security_attributes {
public:
    explicit access_list_attributes(const security_descriptor& descriptor) : descriptor_(&descriptor) {}

    std::uint32_t length() const noexcept { return 12; }
    const security_descriptor* descriptor() const noexcept { return descriptor_; }
    bool inherit_handle() const noexcept { return false; }

    // Translates the entries for the object open as `fd` (a directory, FIFO or file; a socket's
    // mode is its file's, see rights_for) and applies them. False with errno and the last error
    // set, also when an account the entries need does not exist (1332).
    bool apply_to(int fd) const override;
    // The same by path, for a socket file after bind (the descriptor of a socket is not its file).
    // A symbolic link at the path is refused. Throws: win32 exception "SetSecurityInfo".
    void apply_to_path(const std::wstring& path) const;
    // The translation for an object of `type` (throws as the translation does).
    platform::object_rights rights_for(platform::object_type type) const;

private:
    const security_descriptor* descriptor_;
};

using sec_attributes_callback = std::function<void(const access_list_attributes&)>;

// The builders: each makes its descriptor, calls `callback` once with it and releases everything
// afterwards, also when the callback throws. An empty callback is std::bad_function_call.
// GENERIC_READ | GENERIC_WRITE for LocalSystem, LocalService, Administrators.
void process_sec_attributes_for_internal_pipe(const sec_attributes_callback& callback);
// `access_mask` for LocalSystem, LocalService, Administrators, Authenticated Users.
void process_sec_attributes_for_users_ipc(const sec_attributes_callback& callback, std::uint32_t access_mask);
// process_sec_attributes_for_users_ipc with GENERIC_READ | GENERIC_WRITE.
void process_sec_attributes_for_users_pipe(const sec_attributes_callback& callback);
// SYNCHRONIZE | EVENT_MODIFY_STATE for LocalSystem, LocalService, Administrators, NetworkService.
void process_sec_attributes_for_network_service_event_sync(const sec_attributes_callback& callback);
// FILE_ALL_ACCESS for LocalSystem, LocalService, Administrators, NetworkService; GENERIC_READ for
// Users; GENERIC_READ for IIS_IUSRS.
void process_fs_object_sec_attributes_for_scan_service_and_network_service(const sec_attributes_callback& callback);

// True when the token's SIDs are granted every bit of `desired_access` by the descriptor's entries
// (GENERIC_ALL grants all). A null token means the thread's caller, else the process. The server
// side of a socket calls it for every connection, so a loosened file mode never lets anyone in.
bool is_allowed(const security_descriptor& descriptor, const handle_holder& token, std::uint32_t desired_access);

// SIDs and their texts.
// 5326 for null; the "S-1-..." text.
std::wstring convert_sid_to_string(const sid* value);
// Null (and "Empty SID string was passed." at DEBUG) for an empty text; win32 exception
// "ConvertStringSidToSid" with 1337 for a text that is not a SID.
sid_ptr get_sid_from_str(const std::wstring& text);
// 5128 null pointer, 5129 null SID, 5130 invalid SID, 5131 empty SID.
void check_sid_and_attributes(const sid_and_attributes* value);

// Tokens, held by handle_holder; they stay valid after the process they describe ends.
// The token's session id; 5132 for an empty holder, "GetTokenInformation" 6 for a value that is
// not a token.
std::uint32_t get_token_session_id(const handle_holder& token);
// The text of the token user's SID (5126 for an empty holder).
std::wstring get_token_user_sid_string(const handle_holder& token);
// A query reference to a process; "OpenProcess" (87 when there is no such process).
handle_holder open_process(std::uint32_t process_id);
// This process's token; the token of the process `process` refers to; of a process by id.
// "OpenProcessToken" when its credentials cannot be read.
handle_holder get_process_token();
handle_holder get_process_token(const handle_holder& process);
handle_holder get_process_token(std::uint32_t process_id);
// The token of the caller this thread serves (see impersonate), or an empty holder.
handle_holder get_current_thread_token();
// A copy of this process's user SID.
sid_ptr get_current_process_user_sid();
// Hands this process's session id and SID text to `callback`.
void process_current_process_token_information(
    const std::function<void(std::uint32_t session_id, const std::wstring& sid)>& callback);
std::pair<std::wstring, std::uint32_t> get_current_process_sid_and_session_id();
std::wstring get_current_process_sid();
std::uint32_t get_current_process_session_id();

// The name of a process's program file. Where this process may not read which file that is (a
// process of root's or of another account, for a service without the right to trace it, as under
// the shipped unit), the name the process gives itself, marked as its claim and escaped as the
// logs escape text: "\"ulvo\" (as the process names itself)". "n/a" when neither can be read (a
// process that has gone); never throws for that.
std::wstring get_process_name(std::uint32_t process_id);
// The full path of a loaded library's file (null: the program); "GetModuleFileNameW".
std::wstring get_module_file_name(void* module);
// The full path of the file that holds this code; "GetModuleHandleExW".
std::wstring get_current_module_file_name();

// (account name, domain) of a SID text: the user or group it maps to and the short host name;
// for a SID no account has, (the SID text, "") and a DEBUG line "LookupAccountSid failed. ...".
std::pair<std::wstring, std::wstring> get_user_name_and_domain_name(const std::wstring& sid_text);
// The account a SID text stands for, in the words of the system it runs on: "root (uid 0)",
// "ulvo-fetch (uid 998)", "the group ulvo-admin (gid 996)", "every user"; an id without a name as
// "uid 1234"; an empty text stands for this process's own account. A text that is no SID, or a SID
// no account has here, is given as "SID " and its text. Never throws (but std::bad_alloc).
std::wstring describe_account(const std::wstring& sid_text);

// True at the first SID type in `types` of which the token is a member; an empty holder means the
// thread's caller, else this process.
bool check_token_membership_in_any_group(const handle_holder& token, const std::vector<WELL_KNOWN_SID_TYPE>& types);
bool check_current_thread_membership_in_any_group(const std::vector<WELL_KNOWN_SID_TYPE>& types);

// The caller a thread stands for. While set, get_current_thread_token and the membership checks
// of this thread answer for it; the identity only, file access keeps the process's rights.
// Takes a copy of the token (5132 for an empty holder).
void impersonate(const handle_holder& token);
// The peer of a connected Unix socket, as it connected; "ImpersonateNamedPipeClient".
handle_holder get_socket_peer_token(int socket_fd);
// The same with the peer's user id and process id, read in the same look.
handle_holder get_socket_peer_token(int socket_fd, std::uint32_t& uid, std::uint32_t& pid);
void impersonate_socket_peer(int socket_fd);
// Clears the thread's caller; nothing to clear is not an error.
void revert_to_self() noexcept;

// The worker's token for "NetworkService" of "NT AUTHORITY": as root, the worker account the
// service kept at its start (keep_worker_account) with the groups it had then, refused when it is
// no longer that account (require_worker_account); a process that kept none (a test, a tool) takes
// the account WorkerAccount names now, 1332 when there is none;
// otherwise this process's own identity (the worker then runs as the service's user; logged
// once). Any other account is "LogonUser" with 1332.
handle_holder logon_user(const std::wstring& user_name, const std::wstring& domain);

// The account the setting WorkerAccount names, read now with every group it belongs to. Refused
// with a win32 exception whose text names the setting, the account (quoted, so blanks show, and
// with its characters outside ASCII as codes, so a look-alike letter shows) and the cause in this
// system's words, with no system text after it: an account that does not exist (1332; the text
// names the existing account nearest to it, and says when the name holds characters outside
// ASCII), root or any account with uid 0 (5), and a member of the group the setting
// AdminGroup names, as its primary group or another (5): the worker handles what a server sent
// and never has the rights of the service or of its administrators.
platform::user_account resolve_worker_account();
// The rules resolve_worker_account applies, for `name` as WorkerAccount and `admin_group` as
// AdminGroup, so that a tool that writes the setting refuses what the service would: `refusal` is
// empty and `account` is the account when it passes; otherwise `code` is 1332 or 5 and `refusal`
// the words that follow the quoted name in the service's text ("an account with uid 0, and the
// worker never runs as root; name a dedicated account").
struct worker_account_verdict {
    std::uint32_t code = 0;
    std::string refusal;
    platform::user_account account;
};
// An empty `admin_group` names no group, so that rule refuses no one.
worker_account_verdict judge_worker_account(const std::string& name, const std::string& admin_group);
// Keeps `worker` as the worker account for the rest of the process: a service running as root
// resolves it once at its start, and every launch, every access list naming the worker and the
// account map take it from here, whatever WorkerAccount says later. Empty: none is kept.
void keep_worker_account(std::optional<platform::user_account> worker);
// The kept worker account; without one, the account WorkerAccount names now (nullopt when there
// is no such account), not checked.
std::optional<platform::user_account> find_worker_account();
// The same, or a win32 exception (1332) whose text names the setting and the missing account.
// A kept account is checked against the account data first: when its name no longer has its uid,
// or its uid no longer belongs to its name, 1332 with a text that names WorkerAccount, says what
// changed and asks for a restart of the service.
platform::user_account require_worker_account();
// What a process start (process_management::start_process_as_user) needs of a token: ids, groups,
// and for a logon token the name and home.
platform::account_credentials get_token_account(const handle_holder& token);

// Creates the runtime directory (one level) or takes the existing one, sets its mode to 0755 and
// returns it open: what is made, opened or removed in it goes through this descriptor, so that a
// directory swapped in at the path later is never touched. An existing directory that another
// user owns, a symbolic link anywhere on the path, or another object at it is refused, and so is
// any directory above it that an account other than root and the service's own may write (by its
// mode or its access list) and that is not a sticky one of root's (that directory, its owner, mode
// and the listed account named): win32 exception 5, its text naming the path.
platform::unique_fd create_runtime_directory(const std::wstring& path);

// Why the registry file (platform::registry::registry_file_path(): every setting, ServiceAccount
// among them, comes from it) is not to be trusted by this process: empty when only root and this
// process's own account may write it and every directory above it (symbolic links followed, a
// sticky directory of root's passing, as for RuntimeDir) or when there is no file at the path;
// otherwise a text that names the file, the object another account may write (the file or a
// directory above it), its owner, group and mode, and who may write it ("the registry file F may
// be written by the user U: its parent D (owner U, group G, mode 0755)").
std::string find_registry_file_writer();
// For a writer already found on the path to `file` (platform::check_path_writers), what it may
// change and who, without the file's name, which the caller's text gives: "its parent D (owner U,
// group G, mode 0755) may be written by the user U" (or "the directory D above it", or "the file
// itself", "the directory itself" when `file` names a directory); a symbolic link that another
// account owns "may be replaced by" it.
std::string describe_registry_file_writer(const std::string& file, const platform::directory_owner& writer);
// The start's check of the registry file: win32 exception 5 "Refusing the registry file F: ..."
// when find_registry_file_writer names a writer, or when the file cannot be checked.
void require_trusted_registry_file();

// The settings the account map and the RPC client read. Until a provider is installed they are
// the registry's settings (product_registry_settings, each with its default).
struct identity_settings {
    std::wstring worker_account = L"ulvo-fetch";
    std::wstring admin_group = L"ulvo-admin";
    std::wstring web_group = L"www-data";
    std::wstring runtime_dir = L"/run/ulvo";
    std::wstring service_account = L"root";
};
using identity_settings_provider = std::function<identity_settings()>;
// An empty provider restores the defaults. Any thread, any time.
void set_identity_settings_provider(identity_settings_provider provider);
identity_settings get_identity_settings();

// An account or group name as a refusal shows it: between double quotes, its control characters
// escaped, and every character outside ASCII as its code when it holds one, so that a look-alike
// letter (a Cyrillic o, the Kelvin sign) does not read as the name it imitates.
std::string quote_account_name(std::string_view name);
// What a refusal adds about a name that names no account: the existing account nearest to it, and
// that characters outside ASCII show as codes; empty when neither applies.
std::string describe_missing_account(const std::string& name);

namespace details {

// One line of an access plan: a mask and the SID types that receive it.
struct access_group {
    std::uint32_t access_mask = 0;
    std::vector<WELL_KNOWN_SID_TYPE> sid_types;
};
using sid_types_function = std::function<std::vector<WELL_KNOWN_SID_TYPE>()>;
using access_plan = std::vector<std::pair<std::uint32_t, sid_types_function>>;

// {LocalSystem, LocalService, Administrators}.
std::vector<WELL_KNOWN_SID_TYPE> get_privileged_sid_types();

// "CreateWellKnownSid" with 87 for a type the system does not know.
sid_ptr create_well_known_sid(WELL_KNOWN_SID_TYPE type);
// Clears `entry`, then fills it: SET_ACCESS, object and container inheritance, the new SID as a
// well-known group. The entry points into the returned SID.
sid_ptr initialize_access_entry(explicit_access& entry, WELL_KNOWN_SID_TYPE type, std::uint32_t access_mask);
// Builds the descriptor of `groups` (in order, each SID type in order) and calls `callback`.
void process_sd_for_internal_ipc(const std::function<void(const security_descriptor*)>& callback,
                                 const std::vector<access_group>& groups);
// Calls each plan function once, forms the groups and calls `callback` with the attributes.
void process_sec_attributes(const sec_attributes_callback& callback, const access_plan& plan);

// The token user: an owned SID with its attributes.
using token_user_holder = generic_handle_holder<sid_and_attributes*, 0, 0>;
// 5126 for an empty holder.
token_user_holder get_user_info_from_token(const handle_holder& token);

// Who the settings name now (the service account read from the runtime directory's owner).
platform::account_map current_account_map();

// What a translation needs besides the entries.
struct translation_context {
    std::uint32_t creator_uid = 0;  // the object's owner: the process that creates it
    std::uint32_t creator_gid = 0;
    std::vector<std::uint32_t> creator_groups;  // the groups it may give its objects (root: any)
    platform::account_map map;
    platform::identity worker;       // who NetworkService stands for
    bool worker_known = false;       // false: the entries naming NetworkService cannot be translated (1332)
};
// The context of this process: as root the worker is the WorkerAccount, otherwise the process.
translation_context current_translation_context();
// The owner stays the creator. The group is the worker's primary group when the entries name
// NetworkService (and the worker is not the creator), else the first group they name, as far as
// the creator may give it (root any, others their own groups); the mode
// gives the owner, that group and everyone their rights (read is r, and x on a directory; write
// w; execute x); every other account or group with rights beyond everyone's gets a named entry,
// inherited on a directory; a directory whose group is not the creator's keeps it on new entries
// (setgid). Root needs no entry. "LogonUser" with 1332 when NetworkService cannot be placed.
platform::object_rights translate(const security_descriptor& descriptor, platform::object_type type,
                                  const translation_context& context);

}  // namespace details

}  // namespace security
