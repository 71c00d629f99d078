#include <cerrno>

#include <gtest/gtest.h>

#include "error_lib/last_error.h"
#include "platform/local_socket.h"

namespace {

// A shortage or a peer that gave up is a moment the listener waits out; anything else means the
// listening socket itself is broken.
TEST(platform_local_socket, a_failed_accept_is_transient_only_for_a_shortage_or_an_interruption) {
    using platform::accept_status;
    const struct {
        int error_number;
        accept_status status;
    } rows[] = {
        {EMFILE, accept_status::transient},       {ENFILE, accept_status::transient},
        {ENOMEM, accept_status::transient},       {ENOBUFS, accept_status::transient},
        {ECONNABORTED, accept_status::transient}, {EPROTO, accept_status::transient},
        {EINTR, accept_status::transient},        {EAGAIN, accept_status::none_pending},
        {EBADF, accept_status::failed},           {EINVAL, accept_status::failed},
        {ENOTSOCK, accept_status::failed},        {EOPNOTSUPP, accept_status::failed},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::accept_failure(row.error_number), row.status) << row.error_number;
    }
    platform::accept_failure(EMFILE);
    EXPECT_EQ(win32::get_last_error(), 4u);  // what the server's report names
}

}  // namespace
