#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // A new descriptor must never be 0, 1 or 2, or an owner's "invalid" values lose their meaning.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            const int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) {
                ::dup2(null_fd, fd);
                ::close(null_fd);
            }
        }
    }
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    ::testing::InitGoogleTest(&argc, argv);
    // Fork-and-exec death tests: safe with the threads that tests and sanitizers start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
