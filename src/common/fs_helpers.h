// File-system helpers beside fs_utils.
#pragma once

namespace fs_helpers {

// Stands where a 32-bit process on a 64-bit system would switch file-system redirection off for
// the calling thread. Linux has no such redirection, so the guard does nothing and never fails;
// guarded operations behave exactly like unguarded ones.
class scoped_wow64_fs_redirection_disabler {
public:
    scoped_wow64_fs_redirection_disabler() noexcept {}
    ~scoped_wow64_fs_redirection_disabler() {}
    scoped_wow64_fs_redirection_disabler(const scoped_wow64_fs_redirection_disabler&) = delete;
    scoped_wow64_fs_redirection_disabler& operator=(const scoped_wow64_fs_redirection_disabler&) = delete;

    bool disabled() const noexcept { return disabled_; }

private:
    void* previous_state_ = nullptr;
    bool disabled_ = false;
};

}  // namespace fs_helpers
