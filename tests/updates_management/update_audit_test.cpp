/*
 * Tests the update service's audit functions by comparing the calls that reached the audit
 * library, as written_calls() reports them, with expected lines built by event(). The tests check
 * each event's id, severity, attribution and string positions. They also check that a failed write
 * is logged and swallowed except for a configuration change, and that a prepared change takes its
 * attribution when prepared but is written only when queued. Attribution comes from the service
 * process itself, except that a caller identity provider, when given, attributes configuration
 * changes. The last two tests render the shipped English texts and require every argument to
 * appear in them.
 */
#include "updates_management/update_audit.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit_log/audit_arguments.h"
#include "common/security.h"
#include "localization/message.h"
#include "diag_core/string_conversion.h"
#include "platform/accounts.h"
#include "service_fixture.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "updates_management/settings_texts.h"

namespace {

using namespace management::updates;
using audit_test::joined;
using testing::ElementsAreArray;

class update_audit : public service_test::service_fixture {
protected:
    // Converts to UTF-8 because the recorded library calls are narrow strings.
    static std::string utf8(const std::wstring& text) { return string_conversion::wide_to_utf8(text); }
    std::string own_sid() const { return utf8(security::get_current_process_sid()); }
    std::string own_name() const { return utf8(security::get_process_name(platform::current_process_id())); }
    std::string own_pid() const { return std::to_string(platform::current_process_id()); }

    // A written event: the library's "write" line with its insertion strings from position 1 on
    // (the library's strings start with an unused position 0).
    std::string event(const char* type, const char* id, const std::string& sid, std::vector<std::string> strings) {
        // Position 0 is filled with an empty string only when there are strings, and the count
        // includes it: seven strings give the count "8", while an event without strings keeps the
        // count "0".
        if (!strings.empty()) strings.insert(strings.begin(), "");
        std::vector<std::string> fields{"write", type, "1", id, sid, std::to_string(strings.size()), "0", "null"};
        fields.insert(fields.end(), strings.begin(), strings.end());
        return joined(fields);
    }

    // The caller identity handed to the audit functions; its SID, id and name appear only on the
    // configuration change.
    static caller_identity client() { return caller_identity{L"S-1-22-1-4242", 777, L"client-prog", 9}; }
};

TEST_F(update_audit, each_event_reaches_the_library_with_its_id_attribution_and_placed_strings) {
    // Passing client makes the configuration change carry that caller's identity; every other
    // event carries this process's own SID, name and id.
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
    // Order and count must match exactly. The rollback start places its second argument before its
    // first (B, then A). The configuration change puts the new text in position 8 and the old one
    // in position 10. The critical error is an alert carrying the session, not a write.
    EXPECT_THAT(written_calls(), ElementsAreArray(expected));
}

TEST_F(update_audit, a_failed_write_is_swallowed_except_for_a_configuration_change) {
    // The capture counts one log line for each swallowed failure.
    test_support::log_capture capture;
    // An id without a row in the insertion table cannot be placed (5119).
    EXPECT_NO_THROW(audit_av_bases_update_start(0x0202FFFF, L"1"));
    EXPECT_NO_THROW(audit_critical_error(0xC202FFFF, L"x"));
    EXPECT_NO_THROW(write_audit_event_message(0x0202FFFF, L"p", 1, L"a", L"b"));
    EXPECT_EQ(capture.texts_starting_with(L"Can't write an event to the audit log. Error: ").size(), 3u);

    // A configuration change is not swallowed: the same placement failure comes out as code 5119.
    EXPECT_EQ(test_support::code_of([] { audit_config_change(0x0202FFFF, client, L"", L"x"); }), 5119);
    // A provider that throws makes both the immediate and the prepared configuration change throw
    // its error, before anything is written.
    const caller_identity_provider unknown_caller = []() -> caller_identity {
        throw std::runtime_error("the caller is gone");
    };
    EXPECT_THROW(get_audit_function_for_ulvo_service(unknown_caller).audit_config_change(L"", L"x"),
                 std::runtime_error);
    EXPECT_THROW(get_audit_function_for_ulvo_service(unknown_caller).prepare_config_change(L"", L"x"),
                 std::runtime_error);
    // Only the library's load, register, deregister and unload were recorded; none of the failed
    // events reached a write.
    EXPECT_EQ(written_calls(), (std::vector<std::string>{"load", "register\tAV\tBasewellsvc", "deregister", "unload"}));
}

TEST_F(update_audit, a_prepared_change_is_attributed_before_it_is_queued) {
    const audit_functions audit = get_audit_function_for_ulvo_service();  // no caller lookup: the service
    // Preparing settles the message id and the SID at once; with no provider, the SID is this
    // process's own.
    const prepared_audit_event event = audit.prepare_config_change(L"", L"created");
    EXPECT_EQ(event.message_id(), config_change_event_id);
    EXPECT_EQ(utf8(event.sid()), own_sid());
    // A prepared event writes nothing until it is queued.
    EXPECT_THAT(written_calls(), testing::Each(testing::Not(testing::StartsWith("write"))));  // nothing queued yet

    // Logging is started again after the calls are read, as the run fixture's events() does, so
    // that the queued write is recorded.
    audit_log::initialize_audit_logging(L"Basewellsvc");
    event.queue();
    const std::vector<std::string> recorded = written_calls();
    // this->event names the fixture's helper, which the local variable event hides; "created"
    // lands in position 8 and the empty old text in position 10.
    EXPECT_THAT(recorded, testing::Contains(this->event("8", "0x02020132", own_sid(),
                                                        {own_name(), own_pid(), "", "", "", "", "", "created", "", ""})));
}

TEST_F(update_audit, the_own_identity_is_the_service_process) {
    // The four parts are compared with the platform's own answers for this process.
    const auto [sid, pid, name, session] = get_own_process_identity();
    EXPECT_EQ(sid, security::get_current_process_sid());
    EXPECT_EQ(pid, platform::current_process_id());
    EXPECT_EQ(utf8(name), own_name());
    EXPECT_EQ(session, security::get_current_process_session_id());
}

}  // namespace

namespace {

// The shipped English texts: each event's text shows every string where the audit log places it.
TEST_F(update_audit, the_shipped_texts_show_each_string_of_each_event) {
    const struct {
        std::uint32_t id;
        std::vector<std::wstring> arguments;
    } events[] = {
        {0x0202012E, {L"name", L"42", L"17"}},
        {0x0202012F, {L"name", L"42", L"17", L"v2"}},
        {0xC2020130, {L"name", L"42", L"18", L"broken"}},
        {0xC2020131, {L"broken"}},
        {0x02020132, {L"name", L"42", L"old text", L"new text"}},
        {0x02020133, {}},
        {0x02020136, {L"name", L"42", L"A", L"B"}},
        {0x02020137, {L"name", L"42", L"B"}},
        {0xC2020138, {L"name", L"42", L"broken"}},
        {0x02020134, {L"name", L"42", L"-c:new_update_job"}},
        {0xC2020135, {L"-c:new_update_job", L"broken"}},
        {0xC1000093, {L"File not found: x"}},
        {0x4202012C, {}},
        {0x4202012D, {}},
        {0x42020139, {}},
        {0x4202013A, {}},
        {0x8202013B, {L"AdminGroup", L"ulvo-admn", L"Only root can use the administrators' socket."}},
        {0x82020141, {L"SOFTWARE\\Orvelle", L"\"RuntimeDir\\u00A0\"", L"RuntimeDir"}},
        {0x82020142, {L"SOFTWARE\\Orvelle", L"\"Blob\""}},
        {0xC2020143, {L"/var/lib/ulvo/db", L"/var/lib/ulvo/db.backup", L"file is not a database"}},
        {0xC2020144, {L"/var/lib/ulvo/db", L"file is not a database"}},
        {0xC2020145, {L"/etc/ulvo/registry.reg", L"the file itself (owner root, group root, mode 0666) may be written by every account"}},
        {0x42020146, {L"/etc/ulvo/registry.reg"}},
    };
    // reposition_arguments moves each event's arguments to the positions its shipped text uses,
    // and get_message renders that text. Every argument must then appear in the text, so an
    // insertion the text skips fails the test, with the event id shown in hex.
    for (const auto& e : events) {
        const std::wstring text =
            localization::get_message(audit_log::details::reposition_arguments(e.arguments, e.id), e.id);
        EXPECT_FALSE(text.empty()) << std::hex << e.id;
        for (const std::wstring& argument : e.arguments) {
            EXPECT_NE(text.find(argument), std::wstring::npos) << std::hex << e.id << ": " << utf8(text);
        }
    }
}

// The settings texts and the client's messages with the shipped texts: every insertion filled.
TEST_F(update_audit, the_shipped_texts_of_settings_and_client_messages_take_their_arguments) {
    // A direct-connection source with no proxy, rendered below with change remark 2.
    const update_source_parameters_t source{
        1, update_source_t::https,
        https_downloader_parameters_t{L"h.example", 443, L"user", 1024, 60, 2, 5, proxy_mode_t::direct_connection, L"",
                                      0, false, L"", L""},
        filesystem_downloader_parameters_t{L""}, L"main", false};
    EXPECT_NE(details::update_source_parameters_to_string(source, 2).find(L"h.example"), std::wstring::npos);
    EXPECT_NE(details::update_settings_to_string({1, 3, 30, auto_update_state_t::off}).find(L"30"), std::wstring::npos);
    EXPECT_NE(details::update_schedule_item_to_string({1, L"0 3 * * *", L"nightly", L"main", false}).find(L"nightly"),
              std::wstring::npos);
    // Each of the five task states has a nonempty shipped text.
    for (std::uint32_t i = 0; i < 5; ++i) {
        std::wostringstream state;
        state << static_cast<task_state_t>(i);
        EXPECT_FALSE(state.str().empty());
    }
    // Each client message must contain the text inserted into it; the two ids checked last take no
    // arguments and must still render to nonempty text.
    EXPECT_NE(localization::get_message_with_args(0x420104B3, 5436, L"no service").find(L"no service"),
              std::wstring::npos);
    EXPECT_NE(localization::get_message_with_args(0x42010407, L"bad option").find(L"bad option"), std::wstring::npos);
    EXPECT_NE(localization::get_message_with_args(0x420205DD, L"/srv/bases").find(L"/srv/bases"), std::wstring::npos);
    EXPECT_FALSE(localization::get_message(0x420104E8).empty());
    EXPECT_FALSE(localization::get_message(0x420105DC).empty());
}

}  // namespace
