/*
 * Exercises the update-source part of the update service through a started service fixture:
 * creating, updating, reading, deleting and listing source rows, and turning the current row into
 * the worker's parameter form. The local helpers build rows. https_source starts from the default
 * HTTPS downloader parameters, directory_source switches such a row to the directory kind, and
 * with_proxy overwrites its proxy fields. Each test makes calls that should be refused or
 * accepted. It then checks the alias list, the raw password column, the recorded config changes
 * and captured log text, so a refusal is shown to have written nothing. code_of yields the code a
 * call fails with, and the tables use -1 for a call that must succeed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "persistence_lib/storage_exception.h"
#include "service_fixture.h"
#include "support/error_code.h"
#include "updates_management/update_service_impl.h"
#include "updates_management/update_sources.h"

namespace {

using namespace management::updates;
using details::update_service_impl;
using test_support::code_of;

// Builds an HTTPS row with id 0, the default HTTPS downloader parameters with only the proxy
// password replaced, an empty directory and the final flag false, so every case differs from the
// defaults only where it says.
update_source_parameters_t https_source(const std::wstring& alias, const std::wstring& password = L"") {
    https_downloader_parameters_t https = details::get_default_https_downloader_parameters();
    field::proxy_password(https) = password;
    return {0, update_source_t::https, https, {L""}, alias, false};
}

update_source_parameters_t directory_source(const std::wstring& alias, const std::wstring& directory,
                                            const std::wstring& password = L"") {
    // Starts from the HTTPS row, so the HTTPS parameters, password included, stay in a directory
    // row; the password test shows they are not stored for this kind.
    update_source_parameters_t row = https_source(alias, password);
    field::update_source(row) = update_source_t::directory;
    field::filesystem_downloader_parameters(row) = {directory};
    return row;
}

// The mode is a raw integer so cases can pass values outside proxy_mode_t; the case labels name 0
// direct, 1 custom and 2 system, and 3 and 9 lie outside the enumeration.
update_source_parameters_t with_proxy(update_source_parameters_t row, std::uint32_t mode, const std::wstring& address,
                                      bool authentication, const std::wstring& user, std::uint16_t port = 3128) {
    https_downloader_parameters_t& https = field::https_downloader_parameters(row);
    field::proxy_mode(https) = static_cast<proxy_mode_t>(mode);
    field::proxy_address(https) = address;
    field::proxy_port(https) = port;
    field::proxy_authentication(https) = authentication;
    field::proxy_user_name(https) = user;
    return row;
}

class update_sources : public service_test::started_service_fixture {
protected:
    // Reads the password column straight from the database file, one string per matching row, so
    // an absent row gives an empty vector; the aliases passed are test literals.
    std::vector<std::string> stored_password(const std::string& alias) {
        test_support::raw_db db(database_path());
        return db.rows("select https_downloader_parameters_12 from update_management_source where alias='" + alias +
                       "';");
    }
};

TEST_F(update_sources, validation_refuses_in_order_and_writes_nothing) {
    struct case_t {
        const char* what;
        update_source_parameters_t row;
        int code;
    };
    // Order of checks shown here: direct and system modes ignore address and authentication;
    // custom mode refuses a whitespace-only address, then a blank user, and only then port 0; the
    // kind is checked before the host, and a directory row skips the host but not the proxy mode.
    const std::vector<case_t> cases{
        {"direct, no proxy address", with_proxy(https_source(L"a"), 0, L"", false, L""), -1},
        {"system proxy, no proxy address", with_proxy(https_source(L"b"), 2, L"", false, L""), -1},
        {"direct, authentication without user", with_proxy(https_source(L"c"), 0, L"", true, L""), -1},
        {"custom, blank address", with_proxy(https_source(L"d"), 1, L" \t", false, L""), 5425},
        {"custom, authentication, blank user", with_proxy(https_source(L"e"), 1, L"proxy", true, L"  "), 5426},
        {"custom, complete", with_proxy(https_source(L"f"), 1, L"proxy", true, L"user"), -1},
        {"custom, port 0", with_proxy(https_source(L"f0"), 1, L"proxy", false, L"", 0), 5402},
        {"custom, blank user before port 0", with_proxy(https_source(L"f1"), 1, L"proxy", true, L"", 0), 5426},
        {"direct, port 0 is not used", with_proxy(https_source(L"f2"), 0, L"", false, L"", 0), -1},
        {"https, blank host",
         [] {
             auto r = https_source(L"g");
             field::host(field::https_downloader_parameters(r)) = L" ";
             return r;
         }(),
         5424},
        {"directory, blank directory", directory_source(L"h", L"  "), 5423},
        {"directory, blank host is not checked",
         [] {
             auto r = directory_source(L"i", L"/srv/updates");
             field::host(field::https_downloader_parameters(r)) = L"";
             return r;
         }(),
         -1},
        {"kind outside its enumeration",
         [] {
             auto r = https_source(L"j");
             field::update_source(r) = static_cast<update_source_t>(2);
             return r;
         }(),
         5366},
        {"directory with a proxy mode outside its enumeration",
         with_proxy(directory_source(L"k", L"/srv/updates"), 3, L"", false, L""), 5379},
        {"bad kind is reported before a blank host",
         [] {
             auto r = https_source(L"l");
             field::update_source(r) = static_cast<update_source_t>(7);
             field::host(field::https_downloader_parameters(r)) = L"";
             return r;
         }(),
         5366},
    };
    // The started fixture already holds the "default" source; accepted aliases are appended in
    // creation order, which the list is expected to keep.
    std::vector<std::wstring> expected{L"default"};
    for (const case_t& c : cases) {
        EXPECT_EQ(code_of([&] { service->create_source_parameters(c.row); }), c.code) << c.what;
        if (c.code == -1) expected.push_back(field::alias(c.row));
    }
    // The list holding only "default" plus the accepted rows shows that no refused row was
    // written.
    EXPECT_EQ(service->list_update_source_parameters(), expected);
    // The refusal names the directory, escaped as the logs escape text.
    try {
        // A control byte in the directory must appear hex-escaped in the refusal text, so the
        // message cannot emit it raw.
        service->create_source_parameters(directory_source(L"h5", L"bases\x1b[2J"));
        ADD_FAILURE() << "a relative directory was taken";
    } catch (const common::application_exception& e) {
        EXPECT_STREQ(e.what(), "Relative paths are not allowed. The source directory must be an absolute path, "
                               "beginning with '/': \"bases\\x1B[2J\"");
    }

    // Values that would make every download of the source fail, or change the URL it reaches.
    // Three labels of 63 letters and a last one of `last` letters: 192 + `last` + 3 dots bytes.
    const auto long_host = [](std::size_t last) {
        // Worked sizes: last 62 gives 3×63 + 3 dots + 62 = 254 bytes and is refused; last 61 gives
        // 253 and is accepted.
        const std::wstring label(63, L'a');
        return label + L"." + label + L"." + label + L"." + std::wstring(last, L'b');
    };
    // Applies `change` to the HTTPS parameters of a fresh row, so each case changes one field
    // against the defaults.
    const auto with_https = [](const wchar_t* alias, auto change) {
        auto r = https_source(alias);
        change(field::https_downloader_parameters(r));
        return r;
    };
    // Bounds shown by the pairs: block size 1 to 268435456 (0 gets a code of its own), time-out
    // and retry count at least 1, time between retries may be 0, port 1 to 65535; a host is
    // refused for blanks, control bytes, '/' or '@', over 253 bytes, or a name such as localhost,
    // while an IPv4 literal passes.
    const std::vector<case_t> unusable{
        {"block size 0", with_https(L"m", [](auto& h) { field::download_block_size(h) = 0; }), 5180},
        {"block size above the worker's", with_https(L"m1", [](auto& h) { field::download_block_size(h) = 268435457; }),
         5139},
        {"block size 4294967295", with_https(L"m2", [](auto& h) { field::download_block_size(h) = 4294967295u; }),
         5139},
        {"download time-out 0", with_https(L"m3", [](auto& h) { field::download_timeout(h) = 0; }), 5402},
        {"retry count 0", with_https(L"n", [](auto& h) { field::download_retry_count(h) = 0; }), 5402},
        {"port 0", with_https(L"o", [](auto& h) { field::port(h) = 0; }), 5402},
        {"host with a space", with_https(L"p", [](auto& h) { field::host(h) = L"updates .example"; }), 5352},
        {"host with a line feed", with_https(L"q", [](auto& h) { field::host(h) = L"updates.example\nx"; }), 5352},
        {"host with a path", with_https(L"r", [](auto& h) { field::host(h) = L"updates.example/evil"; }), 5352},
        {"host with a user", with_https(L"s", [](auto& h) { field::host(h) = L"me@updates.example"; }), 5352},
        {"host of 254 bytes", with_https(L"t", [&](auto& h) { field::host(h) = long_host(62); }), 5352},
        {"host of 253 bytes", with_https(L"u", [&](auto& h) { field::host(h) = long_host(61); }), -1},
        {"an IPv4 address", with_https(L"v", [](auto& h) { field::host(h) = L"192.0.2.10"; }), -1},
        {"a name the worker cannot reach", with_https(L"x", [](auto& h) { field::host(h) = L"localhost"; }), 5352},
        {"the smallest usable values",
         with_https(L"w",
                    [](auto& h) {
                        field::port(h) = 1;
                        field::download_block_size(h) = 1;
                        field::download_timeout(h) = 1;
                        field::time_between_retries(h) = 0;
                        field::download_retry_count(h) = 1;
                    }),
         -1},
        {"the largest usable values",
         with_https(L"w1",
                    [](auto& h) {
                        field::port(h) = 65535;
                        field::download_block_size(h) = 268435456;
                        field::download_timeout(h) = 65535;
                        field::time_between_retries(h) = 65535;
                        field::download_retry_count(h) = 65535;
                    }),
         -1},
    };
    for (const case_t& c : unusable) {
        EXPECT_EQ(code_of([&] { service->create_source_parameters(c.row); }), c.code) << c.what;
        if (c.code == -1) expected.push_back(field::alias(c.row));
    }
    EXPECT_EQ(service->list_update_source_parameters(), expected);
    // Each refusal names the value and the range the worker takes, as the client's help does.
    const struct {
        update_source_parameters_t row;
        const char* text;
    } sentences[] = {
        {with_https(L"n1", [](auto& h) { field::download_timeout(h) = 0; }),
         "The download time-out must be from 1 to 65535 seconds, not 0: with 0 every download would end before it "
         "began."},
        {with_https(L"n2", [](auto& h) { field::download_block_size(h) = 268435457; }),
         "The download block size must be from 1 to 268435456 bytes, not 268435457."},
        {with_https(L"n3", [](auto& h) { field::download_block_size(h) = 0; }),
         "The download block size must be from 1 to 268435456 bytes, not 0."},
        {with_proxy(https_source(L"n4"), 1, L"proxy", false, L"", 0),
         "The port of the proxy server must be from 1 to 65535, not 0."},
    };
    for (const auto& sentence : sentences) {
        try {
            service->create_source_parameters(sentence.row);
            ADD_FAILURE() << sentence.text << " was not refused";
        } catch (const common::application_exception& e) {
            EXPECT_STREQ(e.what(), sentence.text);
        }
    }
    EXPECT_EQ(service->list_update_source_parameters(), expected);
    // An update of the stored source is refused the same way, the stored row unchanged.
    EXPECT_EQ(code_of([&] {
                  service->update_source_parameters(
                      with_https(L"default", [](auto& h) { field::download_block_size(h) = 0; }));
              }),
              5180);
    EXPECT_NE(field::download_block_size(
                  field::https_downloader_parameters(service->get_update_source_parameters(L"default"))),
              0u);
    EXPECT_EQ(code_of([&] {
                  service->update_source_parameters(
                      with_https(L"default", [](auto& h) { field::download_timeout(h) = 0; }));
              }),
              5402);
    // 28800 is the stored default's time-out, unchanged after the refused update.
    EXPECT_EQ(field::download_timeout(
                  field::https_downloader_parameters(service->get_update_source_parameters(L"default"))),
              28800);

    // An update is checked the same way before anything is looked up or written.
    update_source_parameters_t bad_mode = with_proxy(https_source(L"default"), 9, L"", false, L"");
    // A mode outside the enumeration is refused with the same code as on create, and the stored
    // mode stays direct.
    EXPECT_EQ(code_of([&] { service->update_source_parameters(bad_mode); }), 5379);
    EXPECT_EQ(field::proxy_mode(field::https_downloader_parameters(service->get_update_source_parameters(L"default"))),
              proxy_mode_t::direct_connection);
    // One config change per accepted creation; refusals and the fixture's own row add none.
    EXPECT_EQ(config_changes().size(), expected.size() - 1);
}

TEST_F(update_sources, password_is_stored_as_base64_of_utf16le_and_returned_in_clear) {
    struct case_t {
        update_source_parameters_t row;
        std::string stored;
        std::wstring returned;
    };
    // Directory rows store and return no password even when one is given; HTTPS passwords are
    // stored encoded, except that a whitespace-only password is stored as given; the last case
    // uses a character outside the Basic Multilingual Plane, which UTF-16 holds as a surrogate
    // pair.
    const std::vector<case_t> cases{
        {directory_source(L"dir", L"/srv/updates", L"pw"), "", L""},
        {https_source(L"https", L"pw"), "cAB3AA==", L"pw"},
        {https_source(L"blanks", L"  "), "  ", L"  "},
        {https_source(L"beyond bmp", L"\U0001F511k"), "PdgR3WsA", L"\U0001F511k"},
    };
    for (const case_t& c : cases) {
        const std::wstring alias = field::alias(c.row);
        // Element-wise narrowing keeps the alias intact only because the aliases here are ASCII.
        const std::string narrow(alias.begin(), alias.end());
        service->create_source_parameters(c.row);
        EXPECT_EQ(stored_password(narrow), std::vector<std::string>{c.stored}) << narrow;
        EXPECT_EQ(
            field::proxy_password(field::https_downloader_parameters(service->get_update_source_parameters(alias))),
            c.returned)
            << narrow;
    }

    test_support::raw_db db(database_path());
    // A stored value that does not decode makes reading the row fail with its own code instead of
    // returning the raw text.
    db.must("update update_management_source set https_downloader_parameters_12='not*base64' where alias='https';");
    EXPECT_EQ(code_of([&] { service->get_update_source_parameters(L"https"); }), 5449);
}

TEST_F(update_sources, updates_audit_only_real_changes_with_the_password_remark) {
    service->create_source_parameters(https_source(L"main", L"old secret"));
    {
        // The log is scoped to the unchanged update alone: writing identical values logs no
        // "Updating" line.
        audit_test::all_threads_log log;
        service->update_source_parameters(https_source(L"main", L"old secret"));
        EXPECT_TRUE(log.starting_with(L"Updating update source parameters item").empty());
    }
    service->update_source_parameters(https_source(L"main", L"new secret"));  // the password only
    update_source_parameters_t other_port = https_source(L"main", L"new secret");
    field::port(field::https_downloader_parameters(other_port)) = 8443;
    // A change to another field keeps the new password, and the stored HTTPS parameters must then
    // equal the sent ones.
    service->update_source_parameters(other_port);  // another field, the same password
    EXPECT_EQ(field::https_downloader_parameters(service->get_update_source_parameters(L"main")),
              field::https_downloader_parameters(other_port));

    // An unknown alias gets its own code, and a row flagged predefined is refused with
    // std::invalid_argument.
    EXPECT_EQ(code_of([&] { service->update_source_parameters(https_source(L"nobody")); }), 5452);
    update_source_parameters_t predefined = https_source(L"main");
    field::predefined(predefined) = true;
    EXPECT_THROW(service->update_source_parameters(predefined), std::invalid_argument);

    const std::vector<std::string> changes = config_changes();
    // The no-op update and both refused updates record no change.
    ASSERT_EQ(changes.size(), 3u);  // create and the two real updates
    // A source as it stands (the one made, the one a change starts from) has no password remark.
    EXPECT_THAT(changes[0], testing::Not(testing::HasSubstr("proxy password changed")));
    // An update always names at least one changed field, so an empty "changed:" list never
    // appears.
    for (const std::string& change : changes) EXPECT_THAT(change, testing::Not(testing::HasSubstr("changed: ;")));
    EXPECT_THAT(changes[1], testing::HasSubstr("proxy password changed: yes;"));
    // The password remark only says yes or no, so a password change is recorded without the value.
    EXPECT_THAT(changes[2], testing::HasSubstr("proxy password changed: no;"));
    EXPECT_THAT(changes[2], testing::HasSubstr("port: 8443"));
}

TEST_F(update_sources, the_current_source_is_the_only_row_in_the_workers_form) {
    // Fills every HTTPS field with a value distinct from the defaults, so each assertion below
    // traces one field into the worker's form.
    const update_source_parameters_t row{0, update_source_t::https,
                                     {L"updates.example", 8443, L"ziza", 4096, 60, 7, 9, proxy_mode_t::custom_settings,
                                      L"proxy.lan", 3128, true, L"me", L"pw"},
                                     {L"/srv/updates"}, L"default", false};
    service->update_source_parameters(row);
    const updater::update_source_parameters current = service->get_current_update_source_parameters();
    EXPECT_EQ(current.update_source, updater::update_source_type::https);
    const updater::https_parameters& https = current.https;
    EXPECT_EQ(https.host_domain_name, L"updates.example");
    // The host is copied into both host fields, and the directory's second field gets "/utils"
    // appended.
    EXPECT_EQ(https.host_domain_name_for_utils, L"updates.example");
    EXPECT_EQ(https.service_port, 8443);
    EXPECT_EQ(https.ziza_user_name, L"ziza");
    EXPECT_EQ(https.block_size, 4096u);
    EXPECT_EQ(https.file_download_timeout_sec, 60);
    EXPECT_EQ(https.time_between_retries_sec, 7);
    EXPECT_EQ(https.max_retry_count, 9);
    EXPECT_EQ(https.proxy.proxy_mode, updater::proxy_mode_type::custom_proxy);
    EXPECT_EQ(https.proxy.proxy_address, L"proxy.lan");
    EXPECT_EQ(https.proxy.proxy_port, 3128);
    EXPECT_TRUE(https.proxy.auth_required);
    EXPECT_EQ(https.proxy.proxy_user_name, L"me");
    EXPECT_EQ(https.proxy.proxy_password, L"pw");
    EXPECT_EQ(current.filesystem.source_directory, L"/srv/updates");
    EXPECT_EQ(current.filesystem.source_directory_for_utils, L"/srv/updates/utils");

    // With or without a trailing slash, the "/utils" path is the same, so no slash is doubled; the
    // source directory itself is passed on as given.
    for (const std::wstring directory : {L"/srv/updates", L"/srv/updates/"}) {
        service->update_source_parameters(directory_source(L"default", directory));
        const updater::update_source_parameters d = service->get_current_update_source_parameters();
        EXPECT_EQ(d.update_source, updater::update_source_type::directory);
        EXPECT_EQ(d.filesystem.source_directory, directory);
        EXPECT_EQ(d.filesystem.source_directory_for_utils, L"/srv/updates/utils");
    }

    service->create_source_parameters(https_source(L"second"));
    // A current source exists only while exactly one row is stored: with two rows, and with none,
    // the call fails with the same code.
    EXPECT_EQ(code_of([&] { service->get_current_update_source_parameters(); }), 5402);
    service->delete_source_parameters(L"second");
    service->delete_source_parameters(L"default");
    EXPECT_EQ(code_of([&] { service->get_current_update_source_parameters(); }), 5402);
    service->create_source_parameters(https_source(L"again", L"pw"));
    EXPECT_EQ(service->get_current_update_source_parameters().https.proxy.proxy_password, L"pw");

    test_support::raw_db db(database_path());
    // Sets every row's password column, so the one remaining row no longer decodes and building
    // the worker's form fails.
    db.must("update update_management_source set https_downloader_parameters_12='%%';");
    EXPECT_EQ(code_of([&] { service->get_current_update_source_parameters(); }), 5449);
    // A row written by other means with a mode outside its enumeration still cannot start a worker.
    db.must("update update_management_source set https_downloader_parameters_12='', https_downloader_parameters_7=5;");
    EXPECT_EQ(code_of([&] { service->get_current_update_source_parameters(); }), 5379);
}

TEST_F(update_sources, translation_refuses_values_outside_the_enumerations) {
    // The translators check their input directly and fail with the same codes that create and
    // update report.
    EXPECT_EQ(code_of([] { details::translate_update_source(static_cast<update_source_t>(2)); }), 5366);
    EXPECT_EQ(code_of([] { details::translate_proxy_mode(static_cast<proxy_mode_t>(3)); }), 5379);
    EXPECT_EQ(details::translate_proxy_mode(proxy_mode_t::system_proxy), updater::proxy_mode_type::system_proxy);
    EXPECT_EQ(details::translate_update_source(update_source_t::directory), updater::update_source_type::directory);
}

TEST_F(update_sources, deletion_is_refused_while_a_schedule_names_the_source) {
    // A schedule item that names "default" as its source.
    service->create_schedule_item({0, L"0 3 * * *", L"nightly", L"default", false});
    // The refusal comes from the storage layer, and the source stays listed.
    EXPECT_THROW(service->delete_source_parameters(L"default"), persistence::storage_exception);
    EXPECT_EQ(service->list_update_source_parameters(), std::vector<std::wstring>{L"default"});

    service->delete_schedule_item(L"nightly");
    service->delete_source_parameters(L"default");
    EXPECT_TRUE(service->list_update_source_parameters().empty());
    // Deleting an alias that is gone gets the same code as updating an unknown one.
    EXPECT_EQ(code_of([&] { service->delete_source_parameters(L"default"); }), 5452);
    EXPECT_EQ(config_changes().size(), 3u);  // schedule created and deleted, source deleted
}

TEST_F(update_sources, a_change_the_caller_cannot_be_found_for_writes_nothing) {
    management::updates::details::update_service_config failing = config();
    // Restarts the service with a caller lookup that always throws; every write must fail before
    // it writes anything.
    failing.caller_identity = []() -> caller_identity { throw std::runtime_error("no caller"); };
    start(failing);

    EXPECT_THROW(service->create_source_parameters(https_source(L"new")), std::runtime_error);
    EXPECT_THROW(service->update_source_parameters(https_source(L"default", L"pw")), std::runtime_error);
    EXPECT_THROW(service->delete_source_parameters(L"default"), std::runtime_error);
    EXPECT_EQ(service->list_update_source_parameters(), std::vector<std::wstring>{L"default"});
    // The stored password of "default" stays the empty string the update would have replaced.
    EXPECT_EQ(stored_password("default"), std::vector<std::string>{""});
    EXPECT_TRUE(config_changes().empty());
}

TEST_F(update_sources, the_password_reaches_no_log_line_and_no_audit_text) {
    const std::wstring secret = L"Pa55-w0rd!";
    // The encoded form of `secret`; it must not appear in any log line or written call either.
    const std::wstring encoded = L"UABhADUANQAtAHcAMAByAGQAIQA=";
    audit_test::all_threads_log log;
    update_source_parameters_t row = with_proxy(https_source(L"secret", secret), 1, L"proxy", true, L"user");
    service->create_source_parameters(row);
    // The second write is an update with only the port changed, so every writing path logs once.
    field::port(field::https_downloader_parameters(row)) = 8080;
    service->update_source_parameters(row);
    EXPECT_EQ(
        field::proxy_password(field::https_downloader_parameters(service->get_update_source_parameters(L"secret"))),
        secret);
    service->delete_source_parameters(L"secret");

    const std::vector<audit_test::logged> messages = log.messages();
    ASSERT_FALSE(messages.empty());
    for (const audit_test::logged& m : messages) {
        EXPECT_EQ(m.text.find(secret), std::wstring::npos) << string_conversion::wide_to_utf8(m.text);
        EXPECT_EQ(m.text.find(encoded), std::wstring::npos) << string_conversion::wide_to_utf8(m.text);
    }
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const audit_test::logged& m) { return m.text.find(L"******") != std::wstring::npos; }));
    const std::vector<std::string> changes = config_changes();
    EXPECT_EQ(changes.size(), 3u);
    // The calls written out must hold neither the clear nor the encoded password.
    for (const std::string& call : written_calls()) {
        EXPECT_EQ(call.find("Pa55-w0rd!"), std::string::npos);
        EXPECT_EQ(call.find("UABhADUANQAtAHcAMAByAGQAIQA="), std::string::npos);
    }
}

}  // namespace
