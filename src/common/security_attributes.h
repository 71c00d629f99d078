// What a newly created object gets beyond the default rights: owner, group, mode and access lists,
// as the security module builds them from its entry lists. Creators make the object closed to
// others first (0700 or 0600), then apply this to its open descriptor, so it is never more open
// than intended.
#pragma once

namespace security {

class security_attributes {
public:
    virtual ~security_attributes() = default;
    // Applies owner, group, mode and ACLs to the object open as `fd`. False with errno set (the
    // thread's last error too) when any step fails.
    virtual bool apply_to(int fd) const = 0;
};

}  // namespace security
