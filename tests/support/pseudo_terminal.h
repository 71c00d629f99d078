// A pseudo-terminal for tests: `terminal` is what a program gets as its terminal, `master` what a
// terminal emulator reads from. Raw mode, so bytes written come out as they are. Both ends close
// with the object; a failure to open leaves both invalid.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include "platform/descriptor.h"

namespace test_support {

struct pseudo_terminal {
    pseudo_terminal() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
            master.reset();
            return;
        }
        terminal.reset(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios mode{};
        if (!terminal.valid() || ::tcgetattr(terminal.get(), &mode) != 0) return;
        ::cfmakeraw(&mode);
        ::tcsetattr(terminal.get(), TCSANOW, &mode);
    }

    bool valid() const { return master.valid() && terminal.valid(); }

    platform::unique_fd master;
    platform::unique_fd terminal;
};

}  // namespace test_support
