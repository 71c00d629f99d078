#include "updates_management/update_audit.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/security.h"
#include "common/string_conversion.h"
#include "platform/accounts.h"
#include "service_fixture.h"
#include "support/error_code.h"
#include "support/log_capture.h"

namespace {

using namespace management::updates;
using audit_test::joined;
using testing::ElementsAreArray;

class update_audit : public service_test::service_fixture {
protected:
    static std::string utf8(const std::wstring& text) { return string_conversion::wide_to_utf8(text); }
    std::string own_sid() const { return utf8(security::get_current_process_sid()); }
    std::string own_name() const { return utf8(security::get_process_name(platform::current_process_id())); }
    std::string own_pid() const { return std::to_string(platform::current_process_id()); }

    // A written event: the library's "write" line with its insertion strings from position 1 on
    // (the library's strings start with an unused position 0).
    std::string event(const char* type, const char* id, const std::string& sid, std::vector<std::string> strings) {
        if (!strings.empty()) strings.insert(strings.begin(), "");
        std::vector<std::string> fields{"write", type, "1", id, sid, std::to_string(strings.size()), "0", "null"};
        fields.insert(fields.end(), strings.begin(), strings.end());
        return joined(fields);
    }

    static caller_identity client() { return caller_identity{L"S-1-22-1-4242", 777, L"client-prog", 9}; }
};

TEST_F(update_audit, each_event_reaches_the_library_with_its_id_attribution_and_placed_strings) {
    const audit_functions audit = get_audit_function_for_ulvo_service(client);
    audit.audit_av_bases_update_start(L"17");
    audit.audit_av_bases_were_updated(L"17", L"v2");
    audit.audit_av_bases_update_failed(L"18", L"download failed");
    audit.audit_start_av_bases_rollback(L"A", L"B");
    audit.audit_finish_av_bases_rollback(L"B");
    audit.audit_av_bases_rollback_error(L"no such package");
    audit.audit_config_change(L"before", L"after");
    audit.audit_critical_error(L"Invalid update service settings.");
    audit.audit_av_bases_are_up_to_date();

    const std::string n = own_name(), p = own_pid(), sid = own_sid();
    const std::string session = std::to_string(security::get_current_process_session_id());
    // The library sees an event's type by its severity alone (success 8, error 1); an alert is
    // raised as an audit failure.
    const std::vector<std::string> expected{
        "load",
        "register\tAV\tBasewellsvc",
        event("8", "0x0202012E", sid, {n, p, "", "", "", "", "17"}),
        event("8", "0x0202012F", sid, {n, p, "", "", "", "", "17", "", "v2"}),
        event("1", "0xC2020130", sid, {n, p, "", "", "download failed", "", "18"}),
        event("8", "0x02020136", sid, {n, p, "", "", "", "", "", "", "B", "A"}),
        event("8", "0x02020137", sid, {n, p, "", "", "", "", "", "", "B"}),
        event("1", "0xC2020138", sid, {n, p, "", "", "no such package"}),
        // The configuration change belongs to its caller.
        event("8", "0x02020132", "S-1-22-1-4242", {"client-prog", "777", "", "", "", "", "", "after", "", "before"}),
        joined({"alert", session, sid, "16", "1", "0xC2020131", "6", "0", "null", "", "", "", "", "",
                "Invalid update service settings."}),
        event("8", "0x02020133", sid, {}),
        "deregister",
        "unload"};
    EXPECT_THAT(written_calls(), ElementsAreArray(expected));
}

TEST_F(update_audit, a_failed_write_is_swallowed_except_for_a_configuration_change) {
    test_support::log_capture capture;
    // An id without a row in the insertion table cannot be placed (5119).
    EXPECT_NO_THROW(audit_av_bases_update_start(0x0202FFFF, L"1"));
    EXPECT_NO_THROW(audit_critical_error(0xC202FFFF, L"x"));
    EXPECT_NO_THROW(write_audit_event_message(0x0202FFFF, L"p", 1, L"a", L"b"));
    EXPECT_EQ(capture.texts_starting_with(L"Can't write an event to the audit log. Error: ").size(), 3u);

    EXPECT_EQ(test_support::code_of([] { audit_config_change(0x0202FFFF, client, L"", L"x"); }), 5119);
    const caller_identity_provider unknown_caller = []() -> caller_identity {
        throw std::runtime_error("the caller is gone");
    };
    EXPECT_THROW(get_audit_function_for_ulvo_service(unknown_caller).audit_config_change(L"", L"x"),
                 std::runtime_error);
    EXPECT_THROW(get_audit_function_for_ulvo_service(unknown_caller).prepare_config_change(L"", L"x"),
                 std::runtime_error);
    EXPECT_EQ(written_calls(), (std::vector<std::string>{"load", "register\tAV\tBasewellsvc", "deregister", "unload"}));
}

TEST_F(update_audit, a_prepared_change_is_attributed_before_it_is_queued) {
    const audit_functions audit = get_audit_function_for_ulvo_service();  // no caller lookup: the service
    const prepared_audit_event event = audit.prepare_config_change(L"", L"created");
    EXPECT_EQ(event.message_id(), config_change_event_id);
    EXPECT_EQ(utf8(event.sid()), own_sid());
    EXPECT_THAT(written_calls(), testing::Each(testing::Not(testing::StartsWith("write"))));  // nothing queued yet

    audit_log::initialize_audit_logging(L"Basewellsvc");
    event.queue();
    const std::vector<std::string> recorded = written_calls();
    EXPECT_THAT(recorded, testing::Contains(this->event("8", "0x02020132", own_sid(),
                                                        {own_name(), own_pid(), "", "", "", "", "", "created", "", ""})));
}

TEST_F(update_audit, the_own_identity_is_the_service_process) {
    const auto [sid, pid, name, session] = get_own_process_identity();
    EXPECT_EQ(sid, security::get_current_process_sid());
    EXPECT_EQ(pid, platform::current_process_id());
    EXPECT_EQ(utf8(name), own_name());
    EXPECT_EQ(session, security::get_current_process_session_id());
}

}  // namespace
