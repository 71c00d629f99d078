/*
 * Maps between Unix identities and Windows-style security identifiers. A sid holds revision 1, an
 * authority of at most max_authority and up to max_sub_authorities 32-bit values, and is printed
 * and parsed in the "S-1-authority-sub-..." form. Unix users and groups become authority 22 with
 * sub-authority 1 or 2 followed by the id. Root, the service and worker accounts and the admin and
 * web groups of account_map map to fixed well-known sids instead. principal_of runs the mapping
 * back and returns an empty principal for a sid it cannot place.
 */
#include "platform/sid.h"

#include <algorithm>
#include <cstdio>

namespace platform {
namespace {

constexpr std::uint64_t nt_authority = 5;
constexpr std::uint64_t unix_authority = 22;
// The first sub-authority of a Unix sid tells a user (1) from a group (2); the second is the id.
constexpr std::uint32_t unix_users = 1;
constexpr std::uint32_t unix_groups = 2;
constexpr std::uint32_t builtin_domain = 32;

// Digits only, no sign, no blank; false when the value passes `limit`.
bool parse_number(std::string_view text, int base, std::uint64_t limit, std::uint64_t& value) {
    // An empty part, as in "S-1--5", is rejected here.
    if (text.empty()) return false;
    value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        // Checks value * base + digit <= limit without overflowing. For example, with base 10 and
        // limit 255, value 25 and digit 6 give (255 - 6) / 10 = 24 < 25, so "256" is rejected.
        if (value > (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) return false;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return true;
}

bool contains(const std::vector<std::uint32_t>& values, std::uint32_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

bool is_admin_group_member(const identity& who, const account_map& map) {
    // Root counts as an administrator even when the map names no admin group.
    if (who.uid == 0) return true;
    if (!map.admin_gid) return false;
    return who.gid == *map.admin_gid || contains(who.groups, *map.admin_gid);
}

bool is_group_member(const identity& who, const std::optional<std::uint32_t>& gid) {
    return gid && (who.gid == *gid || contains(who.groups, *gid));
}

}  // namespace

bool sid::is_valid() const noexcept {
    return revision_ == 1 && authority_ <= max_authority && sub_authorities_.size() <= max_sub_authorities;
}

// Eight bytes of header plus four per sub-authority, so S-1-5-32-544 is 16 bytes; an invalid sid
// has length 0.
std::size_t sid::length() const noexcept { return is_valid() ? 8 + 4 * sub_authorities_.size() : 0; }

std::string sid::to_string() const {
    if (!is_valid()) return {};
    std::string text = "S-1-";
    // An authority above 32 bits is printed as 0x and 12 hex digits, so 2^32 becomes
    // "0x000100000000"; parse reads both forms back.
    if (authority_ <= 0xFFFFFFFFULL) {
        text += std::to_string(authority_);
    } else {
        char hex[20];
        std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority_));
        text += hex;
    }
    for (const std::uint32_t sub : sub_authorities_) {
        text += '-';
        text += std::to_string(sub);
    }
    return text;
}

std::optional<sid> sid::parse(std::string_view text) {
    // The leading letter may be upper or lower case.
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 2;
    while (true) {
        const std::size_t dash = text.find('-', start);
        // Every dash starts a new part and empty parts are kept, so "S-1-5-" ends in an empty part
        // that parse_number then rejects.
        parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // Parts are the revision, the authority and then each sub-authority, so "S-1-5-18" gives three
    // parts and one sub-authority.
    if (parts.size() < 2 || parts.size() - 2 > max_sub_authorities) return std::nullopt;
    std::uint64_t revision = 0;
    if (!parse_number(parts[0], 10, 0xFF, revision) || revision != 1) return std::nullopt;
    std::uint64_t authority = 0;
    const std::string_view authority_text = parts[1];
    // The hex form needs "0x" and at least one digit and may reach max_authority; the decimal form
    // is capped at 32 bits.
    const bool hex = authority_text.size() > 2 && authority_text[0] == '0' &&
                     (authority_text[1] == 'x' || authority_text[1] == 'X');
    if (hex ? !parse_number(authority_text.substr(2), 16, max_authority, authority)
            : !parse_number(authority_text, 10, 0xFFFFFFFFULL, authority)) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> subs;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        std::uint64_t value = 0;
        if (!parse_number(parts[i], 10, 0xFFFFFFFFULL, value)) return std::nullopt;
        subs.push_back(static_cast<std::uint32_t>(value));
    }
    return sid(authority, std::move(subs));
}

std::optional<sid> make_well_known_sid(std::uint32_t type) {
    switch (type) {
        case WinAuthenticatedUserSid: return sid(nt_authority, {11});
        case WinLocalSystemSid: return sid(nt_authority, {18});
        case WinLocalServiceSid: return sid(nt_authority, {19});
        case WinNetworkServiceSid: return sid(nt_authority, {20});
        case WinBuiltinAdministratorsSid: return sid(nt_authority, {builtin_domain, 544});
        case WinBuiltinUsersSid: return sid(nt_authority, {builtin_domain, 545});
        case WinBuiltinIUsersSid: return sid(nt_authority, {builtin_domain, 568});
        default: return std::nullopt;
    }
}

sid unix_user_sid(std::uint32_t uid) { return sid(unix_authority, {unix_users, uid}); }
sid unix_group_sid(std::uint32_t gid) { return sid(unix_authority, {unix_groups, gid}); }

sid user_sid_of(const identity& who, const account_map& map) {
    // Root is tested first, then the service account, then the worker account; if service_uid and
    // worker_uid are equal, the service sid wins.
    if (who.uid == 0) return *make_well_known_sid(WinLocalSystemSid);
    if (map.service_uid && who.uid == *map.service_uid) return *make_well_known_sid(WinLocalServiceSid);
    if (map.worker_uid && who.uid == *map.worker_uid) return *make_well_known_sid(WinNetworkServiceSid);
    return unix_user_sid(who.uid);
}

std::vector<sid> group_sids_of(const identity& who, const account_map& map) {
    std::vector<sid> sids;
    // The well-known group sids come first, then each Unix group, with the primary group ahead of
    // the supplementary ones.
    if (is_admin_group_member(who, map)) sids.push_back(*make_well_known_sid(WinBuiltinAdministratorsSid));
    if (is_group_member(who, map.web_gid)) sids.push_back(*make_well_known_sid(WinBuiltinIUsersSid));
    sids.push_back(*make_well_known_sid(WinAuthenticatedUserSid));
    sids.push_back(*make_well_known_sid(WinBuiltinUsersSid));
    // Duplicates between the primary gid and the supplementary list are dropped, keeping first
    // occurrence order.
    std::vector<std::uint32_t> gids{who.gid};
    for (const std::uint32_t gid : who.groups) {
        if (!contains(gids, gid)) gids.push_back(gid);
    }
    for (const std::uint32_t gid : gids) {
        // The admin and web groups are already covered by well-known sids. An empty optional
        // compares unequal to every gid, so nothing is skipped when the map lacks them.
        if (gid == map.admin_gid || gid == map.web_gid) continue;
        sids.push_back(unix_group_sid(gid));
    }
    return sids;
}

std::vector<sid> sids_of(const identity& who, const account_map& map) {
    std::vector<sid> sids{user_sid_of(who, map)};
    std::vector<sid> groups = group_sids_of(who, map);
    sids.insert(sids.end(), std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
    return sids;
}

principal principal_of(const sid& value, const account_map& map) {
    using kind = principal::kind;
    const auto user = [](const std::optional<std::uint32_t>& id) {
        return id ? principal{kind::user, *id} : principal{};
    };
    const auto group = [](const std::optional<std::uint32_t>& id) {
        return id ? principal{kind::group, *id} : principal{};
    };
    if (!value.is_valid()) return {};
    const auto& subs = value.sub_authorities();
    // A Unix-authority sid of another shape, or with an unknown first sub-authority, maps to no
    // principal rather than falling through to the well-known checks.
    if (value.authority() == unix_authority && subs.size() == 2) {
        if (subs[0] == unix_users) return {kind::user, subs[1]};
        if (subs[0] == unix_groups) return {kind::group, subs[1]};
        return {};
    }
    if (value == make_well_known_sid(WinLocalSystemSid)) return {kind::user, 0};
    // Yields an empty principal when the map has no service account.
    if (value == make_well_known_sid(WinLocalServiceSid)) return user(map.service_uid);
    if (value == make_well_known_sid(WinNetworkServiceSid)) return user(map.worker_uid);
    if (value == make_well_known_sid(WinBuiltinAdministratorsSid)) return group(map.admin_gid);
    if (value == make_well_known_sid(WinBuiltinIUsersSid)) return group(map.web_gid);
    // Both sids are held by every identity in group_sids_of, so both map back to everyone.
    if (value == make_well_known_sid(WinAuthenticatedUserSid) || value == make_well_known_sid(WinBuiltinUsersSid)) {
        return {kind::everyone, 0};
    }
    return {};
}

}  // namespace platform
