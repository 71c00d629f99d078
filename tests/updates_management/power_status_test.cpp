/*
 * Tests platform::query_power_source against fake power_supply trees in a temporary directory.
 * Each supply is a directory holding a `type` file and a `status` or `online` file, each value
 * ending in a newline. The table shows the result is battery only when a Battery or UPS supply
 * reports Discharging and no Mains or USB supply is online; an empty status or another supply type
 * gives ac. A root that does not exist still succeeds and gives ac.
 */
#include "platform/power_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace {

// One power supply directory: its name, its type, and the one attribute file written with its
// value.
struct supply {
    const char* name;
    const char* type;
    const char* attribute;  // "status" or "online"
    const char* value;
};

TEST(power_status, battery_only_when_discharging_without_external_power) {
    struct row {
        std::vector<supply> supplies;
        platform::power_source expected;
    };
    using platform::power_source;
    // Each row pairs a set of supplies with the expected source; the first row has no supplies at
    // all.
    const std::vector<row> rows = {
        {{}, power_source::ac},
        {{{"BAT0", "Battery", "status", "Discharging"}}, power_source::battery},
        {{{"BAT0", "Battery", "status", "Charging"}}, power_source::ac},
        {{{"UPS", "UPS", "status", "Discharging"}}, power_source::battery},
        {{{"BAT0", "Battery", "status", "Discharging"}, {"AC", "Mains", "online", "1"}}, power_source::ac},
        {{{"BAT0", "Battery", "status", "Discharging"}, {"AC", "Mains", "online", "0"}}, power_source::battery},
        {{{"BAT0", "Battery", "status", "Discharging"}, {"usb", "USB", "online", "1"}}, power_source::ac},
        {{{"BAT0", "Battery", "status", ""}}, power_source::ac},
        {{{"hid", "Keyboard", "status", "Discharging"}}, power_source::ac},
    };
    for (const row& r : rows) {
        test_support::temp_dir root;
        for (const supply& s : r.supplies) {
            std::filesystem::create_directories(root / s.name);
            test_support::write_bytes(root / (std::string(s.name) + "/type"), std::string(s.type) + "\n");
            test_support::write_bytes(root / (std::string(s.name) + "/" + s.attribute), std::string(s.value) + "\n");
        }
        // Preset to battery, so a result of ac shows that the call wrote it.
        platform::power_source source = platform::power_source::battery;
        EXPECT_TRUE(platform::query_power_source(root.path(), source));
        EXPECT_EQ(source, r.expected) << r.supplies.size() << " supplies";
    }
    platform::power_source source = platform::power_source::battery;
    // A missing root directory still returns true and reports ac.
    EXPECT_TRUE(platform::query_power_source("/nonexistent/power_supply", source));
    EXPECT_EQ(source, platform::power_source::ac);
}

}  // namespace
