/*
 * Tests the common::dll wrapper and the lazily loading instance_hmodule holder against a test
 * plugin built with the tests. The dll tests load the plugin and resolve its exports. They read
 * /proc/self/maps to show that the library stays mapped while any resolved function still holds
 * it, and is unmapped once the last holder goes. Error cases compare exact exception texts and
 * error codes. The instance_hmodule tests pass in loader and unloader lambdas that count their
 * calls, to show when loading and unloading happen and how failures, nested calls and concurrent
 * first calls are handled.
 */
#include "common/dll_import.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/instance_hmodule.h"
#include "diag_core/string_conversion.h"
#include "error_lib/win32_error.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Path of the plugin, set by a build-time macro; it is also the text searched for in the process
// memory map.
const std::string plugin_path = ULVO_TEST_PLUGIN_PATH;

// Reads all of /proc/self/maps and reports whether any mapping names the plugin path, so the tests
// can see load and unload without going through the wrapper.
bool plugin_is_mapped() {
    std::ifstream maps("/proc/self/maps");
    const std::string text(std::istreambuf_iterator<char>(maps), {});
    return text.find(plugin_path) != std::string::npos;
}

TEST(dll, a_resolved_function_keeps_its_library_loaded) {
    auto module = common::dll::load_library(string_conversion::utf8_to_wide(plugin_path));
    auto add = common::dll::resolve<int(int, int)>(module, "ulvo_test_add");
    // A missing export makes try_resolve return an empty result, while resolve throws with the
    // export name in its message.
    EXPECT_FALSE(common::dll::try_resolve<int(int, int)>(module, "ulvo_test_missing"));
    try {
        common::dll::resolve<int(int, int)>(module, "ulvo_test_missing");
        ADD_FAILURE() << "resolved a missing export";
    } catch (const common::dll::function_resolving_exception& e) {
        EXPECT_STREQ(e.what(), "Can't retrieve the address of exported function ulvo_test_missing");
    }

    // The module handle is dropped first; the map check shows that `add` alone keeps the library
    // loaded and still callable.
    module.reset();
    ASSERT_TRUE(plugin_is_mapped());
    EXPECT_EQ(add(2, 3), 5);
    add = nullptr;
    // Clearing the last function holder must unmap the library.
    EXPECT_FALSE(plugin_is_mapped()) << "the last owner frees the library";
}

TEST(dll, wrong_arguments_and_unloadable_files_are_refused) {
    {
        // The capture shows that an empty path is refused before any "Loading library" line is
        // logged.
        test_support::log_capture capture;
        try {
            common::dll::load_library(L"");
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "An invalid argument 'path' was passed to the function load_library");
        }
        EXPECT_TRUE(capture.texts_starting_with(L"Loading library").empty());
    }
    const auto module = common::dll::load_library(string_conversion::utf8_to_wide(plugin_path));
    // Each row pairs a call with its exact what() text; catching std::exception lets one loop
    // cover both exception types. With a null module, try_resolve throws instead of returning
    // empty as it does for a missing export.
    for (const auto& [call, text] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { common::dll::resolve<int(int, int)>(module, ""); },
              "An invalid argument 'function_name' was passed to the function resolve"},
             {[&] { common::dll::try_resolve<int(int, int)>(module, ""); },
              "An invalid argument 'function_name' was passed to the function try_resolve"},
             {[] { common::dll::try_resolve<int(int, int)>(nullptr, "ulvo_test_add"); },
              "Can't retrieve the address of exported function ulvo_test_add"},
         }) {
        try {
            call();
            ADD_FAILURE() << text;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), text);
        }
    }

    test_support::temp_dir dir;
    test_support::write_bytes(dir / "text.so", "not a library\n");
    // A missing file, a file that is not a library, and a bare name not found on the search path
    // must each throw win32::exception with the listed code.
    for (const auto& [path, code] : std::vector<std::pair<std::string, int>>{
             {dir / "missing.so", 126}, {dir / "text.so", 193}, {"libulvo_no_such_library.so", 126}}) {
        try {
            common::dll::load_library(string_conversion::utf8_to_wide(path));
            ADD_FAILURE() << path;
        } catch (const win32::exception& e) {
            EXPECT_EQ(e.code(), win32::make_error_code(code)) << path;
        }
    }
    common::dll::free_library(nullptr);  // only logged
}

TEST(instance_hmodule, a_null_load_is_final_and_a_throwing_loader_is_retried) {
    int null_loads = 0;
    {
        // A loader that returns null counts as a finished load: the second get() does not call it
        // again, so null_loads ends at 1.
        instance_hmodule never([&]() -> HINSTANCE {
            ++null_loads;
            return nullptr;
        }, {});
        EXPECT_EQ(never.get(), nullptr);
        EXPECT_EQ(never.get(), nullptr);
    }
    EXPECT_EQ(null_loads, 1);

    // Static, so its address is a fixed non-null value to hand out as the module handle.
    static int token = 0;
    int loads = 0;
    std::vector<HINSTANCE> unloaded;
    {
        // The first load throws and the exception reaches the caller of get(). The next get()
        // calls the loader again; after it succeeds, no further calls are made. The unloader runs
        // only at destruction, once, with the loaded handle.
        instance_hmodule flaky(
            [&]() -> HINSTANCE {
                if (++loads == 1) throw std::runtime_error("setting unreadable");
                return &token;
            },
            [&](HINSTANCE module) { unloaded.push_back(module); });
        EXPECT_THROW(flaky.get(), std::runtime_error);
        EXPECT_EQ(flaky.get(), &token);
        EXPECT_EQ(flaky.get(), &token);
        EXPECT_TRUE(unloaded.empty());
    }
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(unloaded, std::vector<HINSTANCE>{&token});

    // An unloader that fails while the object is destroyed is logged; the process goes on.
    test_support::log_capture capture;
    {
        instance_hmodule refusing([]() -> HINSTANCE { return &token; },
                                  [](HINSTANCE) { throw std::runtime_error("dlclose refused"); });
        EXPECT_EQ(refusing.get(), &token);
    }
    EXPECT_FALSE(capture.texts_starting_with(L"Failed to unload a module").empty());
}

TEST(instance_hmodule, concurrent_first_calls_load_once_and_a_nested_call_returns_at_once) {
    static int token = 0;
    std::atomic<int> loads{0};
    instance_hmodule* self = nullptr;
    HINSTANCE nested = &token;
    // The loader calls get() on the same object from inside itself, and that nested call must
    // return null at once rather than block or load again. The sleep keeps the first load open so
    // the threads' calls overlap it.
    instance_hmodule shared(
        [&]() -> HINSTANCE {
            ++loads;
            nested = self->get();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return &token;
        },
        {});
    // Set before any thread starts, so the nested call inside the loader has an object to call.
    self = &shared;
    std::vector<HINSTANCE> seen(8);
    std::vector<std::thread> threads;
    // Eight threads call get() together; each must get the same handle, and the loader must run
    // exactly once.
    for (auto& slot : seen) threads.emplace_back([&] { slot = shared.get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(nested, nullptr);
    EXPECT_EQ(seen, std::vector<HINSTANCE>(8, &token));
}

}  // namespace
