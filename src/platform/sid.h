// Security identifiers as values, with their text form "S-<revision>-<authority>-<sub>-...", the
// well-known ones the system names, and how Linux identities map to them.
//
// A Linux identity has no SID of its own; the map is fixed by the system's settings (the service
// account, the worker account, the administrators' and web servers' groups):
//   uid 0                                   S-1-5-18      LocalSystem
//   the service account when it is not root S-1-5-19      LocalService
//   the worker account                      S-1-5-20      NetworkService
//   uid 0 and members of the admin group    S-1-5-32-544  Administrators
//   members of the web servers' group       S-1-5-32-568  IIS_IUSRS
//   every user                              S-1-5-11, S-1-5-32-545 (Authenticated Users, Users)
//   any other user / group                  S-1-22-1-<uid> / S-1-22-2-<gid>
//
// Pure values and functions: nothing here calls the system, logs or throws (but std::bad_alloc).
// Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The well-known SIDs the system uses, numbered as Win32 numbers them.
enum WELL_KNOWN_SID_TYPE : std::uint32_t {
    WinAuthenticatedUserSid = 17,
    WinLocalSystemSid = 22,
    WinLocalServiceSid = 23,
    WinNetworkServiceSid = 24,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinBuiltinIUsersSid = 62,
};

class sid {
public:
    static constexpr std::size_t max_sub_authorities = 15;
    static constexpr std::uint64_t max_authority = 0xFFFFFFFFFFFFULL;  // six bytes

    // Revision 0, nothing else: not a valid SID.
    sid() = default;
    // Revision 1.
    sid(std::uint64_t authority, std::vector<std::uint32_t> sub_authorities)
        : revision_(1), authority_(authority), sub_authorities_(std::move(sub_authorities)) {}

    std::uint8_t revision() const noexcept { return revision_; }
    std::uint64_t authority() const noexcept { return authority_; }
    const std::vector<std::uint32_t>& sub_authorities() const noexcept { return sub_authorities_; }

    // Revision 1, an authority of at most six bytes and at most 15 sub-authorities.
    bool is_valid() const noexcept;
    // The size of the binary form (8 bytes and 4 per sub-authority); 0 for an invalid SID.
    std::size_t length() const noexcept;

    // "S-1-5-18". An authority above 32 bits is written as "0x" and twelve upper-case hex digits.
    // An invalid SID gives an empty text.
    std::string to_string() const;

    // Reads "S-1-..." ('s' too): revision 1, the authority in decimal (or "0x" and hex digits),
    // then 0 to 15 decimal sub-authorities below 2^32, dash-separated, nothing else. nullopt for
    // any other text.
    static std::optional<sid> parse(std::string_view text);

    friend bool operator==(const sid&, const sid&) = default;

private:
    std::uint8_t revision_ = 0;
    std::uint64_t authority_ = 0;
    std::vector<std::uint32_t> sub_authorities_;
};

// The SID of a well-known type; nullopt for a type the system does not know.
std::optional<sid> make_well_known_sid(std::uint32_t type);

// S-1-22-1-<uid> and S-1-22-2-<gid>.
sid unix_user_sid(std::uint32_t uid);
sid unix_group_sid(std::uint32_t gid);

// Who the settings name, resolved to ids; what is missing maps to nobody.
struct account_map {
    std::optional<std::uint32_t> service_uid;  // the service account, only when it is not root
    std::optional<std::uint32_t> worker_uid;
    std::optional<std::uint32_t> admin_gid;
    std::optional<std::uint32_t> web_gid;
};

// An identity: effective user and group, supplementary groups.
struct identity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;
};

// The SID of the identity's user.
sid user_sid_of(const identity& who, const account_map& map);
// Every group SID the identity belongs to: Administrators (uid 0 or the admin group), IIS_IUSRS,
// Authenticated Users, Users and S-1-22-2-<gid> for each other group (primary first).
std::vector<sid> group_sids_of(const identity& who, const account_map& map);
// The user SID and the group SIDs.
std::vector<sid> sids_of(const identity& who, const account_map& map);

// What a SID stands for on Linux.
struct principal {
    enum class kind { nobody, user, group, everyone };
    kind what = kind::nobody;
    std::uint32_t id = 0;
    friend bool operator==(const principal&, const principal&) = default;
};
// LocalSystem is root; LocalService, NetworkService, Administrators and IIS_IUSRS are what the
// map names (nobody when it names nothing; Administrators stand for the admin group, root being
// root anyway); Authenticated Users and Users are everyone; S-1-22-* are that uid or gid.
principal principal_of(const sid& value, const account_map& map);

}  // namespace platform
