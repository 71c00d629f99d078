/*
 * Builds allow-only access lists from groups of well-known SIDs and turns them into POSIX-style
 * object rights. process_sec_attributes expands a plan into access groups, initialize_access_entry
 * makes one SID and one explicit_access per SID type, and process_sd_for_internal_ipc copies those
 * entries into a local security_descriptor, which lives only while the callback runs and which the
 * callback sees wrapped in access_list_attributes. Applying those attributes calls translate,
 * which maps each entry's mask to rwx bits, replaces the network service SID with the worker
 * account, picks an owning group, folds the grants into owner, group and other mode bits, and
 * keeps any leftover grants as named entries. is_allowed instead ORs together the masks of the
 * entries whose trustee is one of a token's SIDs.
 */
#include <algorithm>
#include <cerrno>
#include <map>

#include "common/details/native_path.h"
#include "common/details/token.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/files.h"

namespace security {
namespace {

// File-specific rights that permission_bits accepts alongside the generic rights when it decides
// on read, write and execute.
constexpr std::uint32_t file_read_data = 0x1;
constexpr std::uint32_t file_write_data = 0x2;
constexpr std::uint32_t file_append_data = 0x4;
constexpr std::uint32_t file_execute = 0x20;

// rwx bits (4, 2, 1) that a mask grants on an object of `type`.
std::uint32_t permission_bits(std::uint32_t mask, platform::object_type type) {
    std::uint32_t bits = 0;
    // synchronize alone is enough for read, so a mask of synchronize | event_modify_state gives
    // bits 4.
    if (mask & (generic_read | generic_all | file_read_data | synchronize)) bits |= 4;
    if (mask & (generic_write | generic_all | file_write_data | file_append_data)) bits |= 2;
    // Only directories and regular files can get the execute bit. For any other type, such as a
    // socket, the result is at most 6.
    if (type == platform::object_type::directory) {
        // Reading a directory's entries by name needs traversal.
        if (mask & (generic_execute | generic_all | file_execute) || (bits & 4)) bits |= 1;
    } else if (type == platform::object_type::regular) {
        if (mask & (generic_execute | generic_all | file_execute)) bits |= 1;
    }
    return bits;
}

}  // namespace

namespace details {

// Returns the owner of the SID that entry.who.name points into, so the caller must keep the
// returned sid_ptr alive as long as it uses the entry. Every field of the entry is reset first, so
// nothing is left over from an earlier use.
sid_ptr initialize_access_entry(explicit_access& entry, WELL_KNOWN_SID_TYPE type, std::uint32_t access_mask) {
    ULVO_TRACE_SCOPE("security::details::initialize_access_entry");
    entry = explicit_access{};
    sid_ptr value = create_well_known_sid(type);
    entry.permissions = access_mask;
    entry.mode = access_mode::set;
    entry.inheritance = object_inherit_ace | container_inherit_ace;
    entry.who.operation = multiple_trustee_operation::no_multiple_trustee;
    entry.who.form = trustee_form::is_sid;
    entry.who.type = trustee_type::is_well_known_group;
    entry.who.name = value.get();
    return value;
}

void process_sd_for_internal_ipc(const std::function<void(const security_descriptor*)>& callback,
                                 const std::vector<access_group>& groups) {
    ULVO_TRACE_SCOPE("security::details::process_sd_for_internal_ipc");
    std::vector<explicit_access> entries;
    // Holds the sid_ptr of each entry, so the SIDs that entries[i].who.name points to stay alive
    // until the descriptor is built.
    std::vector<sid_ptr> sids;
    // A group with no SID types adds nothing. If no group has any types, the callback gets a
    // descriptor with an empty dacl.
    for (const access_group& group : groups) {
        for (const WELL_KNOWN_SID_TYPE type : group.sid_types) {
            entries.emplace_back();
            sids.push_back(initialize_access_entry(entries.back(), type, group.access_mask));
        }
    }
    // Every entry sets an allow entry for its trustee; there is no earlier list to merge with.
    security_descriptor descriptor;
    for (const explicit_access& entry : entries) {
        descriptor.dacl.push_back(access_entry{entry.permissions, entry.inheritance, *entry.who.name});
    }
    callback(&descriptor);
}

void process_sec_attributes(const sec_attributes_callback& callback, const access_plan& plan) {
    ULVO_TRACE_SCOPE("security::details::process_sec_attributes");
    std::vector<access_group> groups;
    // Each plan item's type list is built here, by calling its function once for each request for
    // attributes.
    for (const auto& [mask, types] : plan) groups.push_back(access_group{mask, types()});
    process_sd_for_internal_ipc(
        [&](const security_descriptor* descriptor) {
            const access_list_attributes attributes(*descriptor);
            callback(attributes);
        },
        groups);
}

// Throws if the process's own credentials cannot be read. A root process with no worker account
// found gets worker_known false; translate throws for that only when a dacl names the network
// service SID.
translation_context current_translation_context() {
    ULVO_TRACE_SCOPE("security::details::current_translation_context");
    platform::credentials own;
    if (!platform::current_credentials(own)) ULVO_THROW(win32::exception("GetTokenInformation"));
    translation_context context;
    context.creator_uid = own.who.uid;
    context.creator_gid = own.who.gid;
    context.creator_groups = own.who.groups;
    context.map = current_account_map();
    // For a non-root process, the process's own uid serves as creator, service uid and worker
    // alike.
    if (own.who.uid != 0) {
        // The objects' creator is the service, and its worker runs as the service's own user.
        context.map.service_uid = own.who.uid;
        context.worker = own.who;
        context.worker_known = true;
    } else {
        if (const std::optional<platform::user_account> worker = find_worker_account()) {
            context.worker = worker->who;
            context.worker_known = true;
        }
    }
    return context;
}

platform::object_rights translate(const security_descriptor& descriptor, platform::object_type type,
                                  const translation_context& context) {
    ULVO_TRACE_SCOPE("security::details::translate");
    using kind = platform::principal::kind;
    // Trustees are compared by value against this SID to find the entries that stand for the
    // worker account.
    const sid network_service = *platform::make_well_known_sid(WinNetworkServiceSid);

    struct grant {
        platform::principal who;
        std::uint32_t bits;
    };
    // True for a gid that the creator may give as an object's group: root may give any gid, other
    // users only their primary gid or one of their supplementary groups.
    const auto can_give = [&](std::uint32_t gid) {
        return context.creator_uid == 0 || gid == context.creator_gid ||
               std::find(context.creator_groups.begin(), context.creator_groups.end(), gid) !=
                   context.creator_groups.end();
    };
    std::vector<grant> grants;
    std::optional<std::uint32_t> worker_group;
    for (const access_entry& entry : descriptor.dacl) {
        const std::uint32_t bits = permission_bits(entry.mask, type);
        if (entry.trustee == network_service) {
            if (!context.worker_known) {
                require_worker_account();  // throws, naming the setting and the account
                // An account made since the context was taken is not granted anything here.
                ULVO_THROW(win32::exception_about(win32::make_error_code(win32::error_none_mapped),
                                                  "The worker account is not known"));
            }
            // A network service entry becomes a user grant for the worker uid. It never goes
            // through principal_of.
            grants.push_back({{kind::user, context.worker.uid}, bits});
            // The worker's gid becomes the owning group only if the worker is a different user
            // from the creator and the creator may give that gid. The first network service entry
            // that qualifies sets it.
            if (context.worker.uid != context.creator_uid && !worker_group && can_give(context.worker.gid)) {
                worker_group = context.worker.gid;
            }
            continue;
        }
        const platform::principal who = platform::principal_of(entry.trustee, context.map);
        // Trustees that do not map to any account are dropped without error.
        if (who.what != kind::nobody) grants.push_back({who, bits});
    }

    // Picks the owning group: the worker's gid if one was chosen, otherwise the first group grant
    // in dacl order that the creator may give, otherwise none.
    std::optional<std::uint32_t> group = worker_group;
    if (!group) {
        for (const grant& g : grants) {
            if (g.who.what == kind::group && can_give(g.who.id)) {
                group = g.who.id;
                break;
            }
        }
    }
    // Example: creator uid 1000 with a user grant of 6 and an everyone grant of 4 gives owner 6,
    // other 4, and after the fold below a mode of 0644.
    std::uint32_t owner_bits = 0, group_bits = 0, other_bits = 0;
    for (const grant& g : grants) {
        if (g.who.what == kind::user && g.who.id == context.creator_uid) owner_bits |= g.bits;
        if (g.who.what == kind::everyone) other_bits |= g.bits;
        if (g.who.what == kind::group && group && g.who.id == *group) group_bits |= g.bits;
        // When the worker's gid owns the object, the worker's own user grant is counted in the
        // group class.
        if (g.who.what == kind::user && worker_group && g.who.id == context.worker.uid) group_bits |= g.bits;
    }

    // A std::map merges repeated grants to the same user or group with |= and keeps the named
    // entries ordered by kind and id.
    std::map<std::pair<platform::acl_entry::kind, std::uint32_t>, std::uint32_t> named;
    for (const grant& g : grants) {
        if (g.who.what == kind::user) {
            // Root passes every check, the owner has its bits, the worker its group's.
            if (g.who.id == 0 || g.who.id == context.creator_uid) continue;
            if (worker_group && g.who.id == context.worker.uid) continue;
            // A named entry is kept only when it adds a bit that everyone lacks. For example, user
            // 1001 with 4 while other is 4 gets no entry.
            if ((g.bits & ~other_bits) != 0) named[{platform::acl_entry::kind::user, g.who.id}] |= g.bits;
        } else if (g.who.what == kind::group) {
            if (group && g.who.id == *group) continue;
            if ((g.bits & ~other_bits) != 0) named[{platform::acl_entry::kind::group, g.who.id}] |= g.bits;
        }
    }

    // Everyone includes the owner and the owning group: the mode checks only the first class that
    // matches, so without this the owning group would be kept out of what everyone may do.
    owner_bits |= other_bits;
    group_bits |= other_bits;
    platform::object_rights rights;
    rights.group = group;
    // Standard POSIX layout: owner bits at shift 6, group at 3, other at 0. For example, owner 6,
    // group 4 and other 4 make 0644.
    rights.mode = owner_bits << 6 | group_bits << 3 | other_bits;
    const bool is_directory = type == platform::object_type::directory;
    // On a directory whose group differs from the creator's gid, the set-group-ID bit makes new
    // entries inside take that group.
    if (is_directory && group && *group != context.creator_gid) rights.mode |= 02000;
    for (const auto& [key, bits] : named) rights.named.push_back({key.first, key.second, bits});
    // Named entries on a directory are also asked for as a default list, so that entries created
    // inside inherit them.
    rights.default_list = is_directory && !rights.named.empty();
    return rights;
}

}  // namespace details

platform::object_rights access_list_attributes::rights_for(platform::object_type type) const {
    ULVO_TRACE_SCOPE("security::access_list_attributes::rights_for");
    // A new translation context is built on every call, so each call sees the account map and
    // worker lookup as they are at that moment.
    return details::translate(*descriptor_, type, details::current_translation_context());
}

// Returns false with errno and the win32 last error set, and does not throw. If the type query
// fails, whatever error that call left stands.
bool access_list_attributes::apply_to(int fd) const {
    ULVO_TRACE_SCOPE("security::access_list_attributes::apply_to");
    platform::object_type type{};
    if (!platform::query_object_type(fd, type)) return false;
    platform::object_rights rights;
    try {
        rights = rights_for(type);
    } catch (const std::system_error& e) {
        // The thrower has logged the cause; an account that does not exist reads as "not found".
        errno = e.code().value() == static_cast<int>(win32::error_none_mapped) ? ENOENT : EPERM;
        win32::set_last_error(static_cast<std::uint32_t>(e.code().value()));
        return false;
    } catch (const std::exception&) {
        // An exception with no error code always gives EPERM, and the last error is derived from
        // that errno.
        errno = EPERM;
        win32::set_last_error_from_errno(errno);
        return false;
    }
    return platform::apply_object_rights(fd, rights);
}

void access_list_attributes::apply_to_path(const std::wstring& path) const {
    ULVO_TRACE_SCOPE("security::access_list_attributes::apply_to_path");
    const std::string native = common::details::native_path(path);
    platform::file_status status;
    // An object of kind other is taken to be a socket, so the rights it gets never include
    // execute.
    const bool is_socket = platform::query_status(native, status) && status.kind == platform::object_kind::other;
    const platform::object_rights rights = rights_for(is_socket ? platform::object_type::socket
                                                     : status.kind == platform::object_kind::directory
                                                         ? platform::object_type::directory
                                                         : platform::object_type::regular);
    // Unlike apply_to, this reports failure by throwing, with the path in the message.
    if (!platform::apply_object_rights_at_path(native, rights)) {
        ULVO_THROW(win32::exception("SetSecurityInfo"), L"Could not apply the access list to ", path);
    }
}

// Returns true only for a nonzero desired_access. Either the combined mask holds generic_all, or
// it holds every requested bit. Example: granted generic_read | generic_write and desired
// generic_read gives true; desired 0 always gives false.
bool is_allowed(const security_descriptor& descriptor, const handle_holder& token, std::uint32_t desired_access) {
    ULVO_TRACE_SCOPE("security::is_allowed");
    const details::token_data data = details::token_or_caller(token, "AccessCheck");
    const std::vector<sid> sids = platform::sids_of(data.credentials.who, details::current_account_map());
    std::uint32_t granted = 0;
    for (const access_entry& entry : descriptor.dacl) {
        // The masks of all entries whose trustee is one of the token's SIDs are ORed together. An
        // entry only ever adds rights; none takes them away.
        if (std::find(sids.begin(), sids.end(), entry.trustee) != sids.end()) granted |= entry.mask;
    }
    if (granted & generic_all) return desired_access != 0;
    return desired_access != 0 && (granted & desired_access) == desired_access;
}

void process_sec_attributes_for_internal_pipe(const sec_attributes_callback& callback) {
    ULVO_TRACE_SCOPE("security::process_sec_attributes_for_internal_pipe");
    // Only privileged SIDs, with read and write.
    details::process_sec_attributes(callback, {{generic_read | generic_write, details::get_privileged_sid_types}});
}

void process_sec_attributes_for_users_ipc(const sec_attributes_callback& callback, std::uint32_t access_mask) {
    ULVO_TRACE_SCOPE("security::process_sec_attributes_for_users_ipc");
    // A single group: the privileged SIDs plus authenticated users, all with the caller's
    // access_mask.
    details::process_sec_attributes(callback, {{access_mask, [] {
                                                    auto types = details::get_privileged_sid_types();
                                                    types.push_back(WinAuthenticatedUserSid);
                                                    return types;
                                                }}});
}

void process_sec_attributes_for_users_pipe(const sec_attributes_callback& callback) {
    ULVO_TRACE_SCOPE("security::process_sec_attributes_for_users_pipe");
    process_sec_attributes_for_users_ipc(callback, generic_read | generic_write);
}

namespace {
// Privileged SIDs plus network service. On translation, network service stands for the worker
// account.
std::vector<WELL_KNOWN_SID_TYPE> privileged_and_network_service() {
    auto types = details::get_privileged_sid_types();
    types.push_back(WinNetworkServiceSid);
    return types;
}
}  // namespace

void process_sec_attributes_for_network_service_event_sync(const sec_attributes_callback& callback) {
    ULVO_TRACE_SCOPE("security::process_sec_attributes_for_network_service_event_sync");
    // Gives just wait and signal rights on an event; permission_bits reads this mask as read only.
    details::process_sec_attributes(callback, {{synchronize | event_modify_state, privileged_and_network_service}});
}

void process_fs_object_sec_attributes_for_scan_service_and_network_service(const sec_attributes_callback& callback) {
    ULVO_TRACE_SCOPE("security::process_fs_object_sec_attributes_for_scan_service_and_network_service");
    // Three groups, so translate sees full access for the privileged SIDs and network service, and
    // read only for the two built-in user groups.
    details::process_sec_attributes(
        callback, {{file_all_access, privileged_and_network_service},
                   {generic_read, [] { return std::vector<WELL_KNOWN_SID_TYPE>{WinBuiltinUsersSid}; }},
                   {generic_read, [] { return std::vector<WELL_KNOWN_SID_TYPE>{WinBuiltinIUsersSid}; }}});
}

}  // namespace security
