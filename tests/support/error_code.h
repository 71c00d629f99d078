// The error code a call throws, for tables of failing calls.
#pragma once

#include <functional>
#include <system_error>

namespace test_support {

// The code of the std::system_error the call throws; -1 when it returns.
inline int code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return -1;
}

}  // namespace test_support
