// Run with LD_LIBRARY_PATH naming the folder of the fake event library: the audit log finds the
// library by its name, as it finds the platform's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit_fixture.h"

namespace {

class audit_log_search_path : public audit_test::audit_fixture {};

TEST_F(audit_log_search_path, loads_the_event_library_by_its_name) {
    audit_log::initialize_audit_logging(audit_log::get_event_source_name());
    audit_log::details::write_event_message(0x4202012C, false, L"S-1-5-18", {});
    audit_log::uninitialize_audit_logging();
    EXPECT_THAT(calls(), testing::ElementsAre("load", "register\tAV\tBasewellsvc",
                                              testing::StartsWith("write\t4\t1\t0x4202012C\tS-1-5-18\t"), "deregister",
                                              "unload"));
}

}  // namespace
