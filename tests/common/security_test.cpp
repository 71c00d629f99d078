/*
 * Tests the identity layer without a dedicated account: SID text, the mapping between uid/gid
 * identities and SIDs, and the access-list builders with their translation into modes, groups and
 * ACL entries. Also covered are tokens of processes, threads and socket peers, account and process
 * names, worker-account checks, the runtime directory, and the registry file's trust check. The
 * security_test fixture points the settings provider at system accounts, with a per-test temporary
 * runtime directory, and clears it in TearDown. token_for builds tokens that no process stands
 * behind, so membership can be checked for any uid. dacl_of and descriptor_of capture what a
 * builder hands its callback so it can be inspected afterwards.
 */
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/details/token.h"
#include "common/fs_utils.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "platform/capabilities.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace security;
using platform::object_type;
using test_support::code_of;
using test_support::temp_dir;

// UTF-8 to wide conversion, used to pass paths and names to the wide-string API.
std::wstring wide(const std::string& text) { return string_conversion::utf8_to_wide(text); }

// True when any captured log text begins with prefix, so messages are matched by their start and
// any trailing detail is ignored.
bool logged(const test_support::log_capture& capture, const std::wstring& prefix) {
    return !capture.texts_starting_with(prefix).empty();
}

// Settings that name accounts every Debian system has, with the runtime directory given.
identity_settings system_settings(const std::string& runtime_dir) {
    identity_settings settings;
    settings.worker_account = L"daemon";   // uid 1, gid 1
    settings.admin_group = L"adm";         // gid 4
    settings.web_group = L"www-data";      // gid 33
    settings.runtime_dir = wide(runtime_dir);
    return settings;
}

// Every test of this fixture sees the system settings with its own temporary directory. The
// provider captures this, so it reads dir each time it is called.
class security_test : public testing::Test {
protected:
    void SetUp() override {
        set_identity_settings_provider([this] { return system_settings(dir.path()); });
    }
    // Without this, a test that replaced the provider would leave its settings to the next test.
    void TearDown() override { set_identity_settings_provider(nullptr); }

    temp_dir dir;
};

// Builds a token from bare credentials, with no process behind it, so any uid and group set can be
// tested. The default empty groups leave only the primary gid.
handle_holder token_for(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups = {}) {
    details::token_data data;
    data.credentials.who = {uid, gid, std::move(groups)};
    return details::make_token(std::move(data));
}

TEST(sid_text, round_trips_and_normal_forms) {
    const struct {
        const wchar_t* text;
        const wchar_t* expected;
    } rows[] = {
        {L"S-1-5-18", L"S-1-5-18"},
        {L"S-1-5-32-544", L"S-1-5-32-544"},
        {L"S-1-22-1-4294967295", L"S-1-22-1-4294967295"},
        {L"S-1-5", L"S-1-5"},
        {L"s-1-05-018", L"S-1-5-18"},
        {L"S-1-0x100000000-7", L"S-1-0x000100000000-7"},
        {L"S-1-0xffffffffffff-1", L"S-1-0xFFFFFFFFFFFF-1"},
        {L"S-1-0x10-1", L"S-1-16-1"},
        {L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
    };
    // Each row is parsed and printed again. The normal form drops case and leading zeros. It
    // prints an authority below 2^32 in decimal and a larger one as 12 hex digits: 0x10 becomes
    // 16, 0x100000000 becomes 0x000100000000. Fifteen subauthorities are still accepted.
    for (const auto& row : rows) {
        const sid_ptr value = get_sid_from_str(row.text);
        ASSERT_TRUE(value) << string_conversion::wide_to_utf8(row.text);
        EXPECT_EQ(convert_sid_to_string(value.get()), row.expected);
    }
}

TEST(sid_text, refuses_what_is_not_a_sid) {
    for (const wchar_t* text :
         {L"S", L"S-", L"S-1", L"S-1-", L"S-2-5-18", L"S-1-5-", L"S-1--5", L"S-1-5-4294967296", L"S-1-0x1000000000000",
          L"S-1-4294967296-7", L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", L"S-1-5-18 ", L" S-1-5-18", L"S-1-5-+1",
          L"X-1-5-18", L"S-1-5-\uFF11\uFF18", L"SY"}) {
        // Each bad form throws with code 1337. The cases are: a missing or empty part, a revision
        // other than 1, a subauthority over 4294967295, a hex authority of 2^48 or more, and a
        // decimal authority of 2^32 or more, though the same value in hex is accepted above. Also
        // refused are a sixteenth subauthority, surrounding spaces, a sign, a wrong prefix letter,
        // full-width digits, and a two-letter alias.
        EXPECT_EQ(code_of([&] { get_sid_from_str(text); }), 1337) << string_conversion::wide_to_utf8(text);
    }
    test_support::log_capture capture;
    // The empty string is the one refused input that returns null and logs instead of throwing.
    EXPECT_EQ(get_sid_from_str(L""), nullptr);
    EXPECT_TRUE(logged(capture, L"Empty SID string was passed."));
}

TEST(sid_text, well_known_types_and_argument_errors) {
    const std::pair<WELL_KNOWN_SID_TYPE, const wchar_t*> rows[] = {
        {WinAuthenticatedUserSid, L"S-1-5-11"}, {WinLocalSystemSid, L"S-1-5-18"},
        {WinLocalServiceSid, L"S-1-5-19"},     {WinNetworkServiceSid, L"S-1-5-20"},
        {WinBuiltinAdministratorsSid, L"S-1-5-32-544"}, {WinBuiltinUsersSid, L"S-1-5-32-545"},
        {WinBuiltinIUsersSid, L"S-1-5-32-568"},
    };
    // Each well-known type maps to its fixed text.
    for (const auto& [type, text] : rows) EXPECT_EQ(convert_sid_to_string(details::create_well_known_sid(type).get()), text);
    // A type value outside the known set throws with code 87.
    EXPECT_EQ(code_of([] { details::create_well_known_sid(static_cast<WELL_KNOWN_SID_TYPE>(1)); }), 87);
    // Exactly these three types count as privileged, in this order, for every membership check in
    // these tests.
    EXPECT_EQ(details::get_privileged_sid_types(),
              (std::vector<WELL_KNOWN_SID_TYPE>{WinLocalSystemSid, WinLocalServiceSid, WinBuiltinAdministratorsSid}));

    // A null SID pointer is refused with its own code rather than read.
    EXPECT_EQ(code_of([] { convert_sid_to_string(nullptr); }), 5326);
    // A default-constructed sid serves as the invalid one, against a well-known SID that is valid.
    sid invalid;
    sid valid = *platform::make_well_known_sid(WinLocalSystemSid);
    const sid_and_attributes null_sid{nullptr, 0}, bad_sid{&invalid, 0}, good{&valid, 0};
    // Each level of failure has its own code: 5128 for a null pair, 5129 for a null SID inside the
    // pair, 5130 for an invalid SID.
    EXPECT_EQ(code_of([] { check_sid_and_attributes(nullptr); }), 5128);
    EXPECT_EQ(code_of([&] { check_sid_and_attributes(&null_sid); }), 5129);
    EXPECT_EQ(code_of([&] { check_sid_and_attributes(&bad_sid); }), 5130);
    EXPECT_NO_THROW(check_sid_and_attributes(&good));
}

TEST(account_map, identities_to_sids_and_back) {
    // The map has service uid 900, worker uid 901, admin gid 800 and web gid 33. The rows below
    // show which SIDs each identity picks up through it.
    platform::account_map map;
    map.service_uid = 900;
    map.worker_uid = 901;
    map.admin_gid = 800;
    map.web_gid = 33;
    // Joins the SID texts with a trailing space after each one, matching the expected strings.
    const auto texts = [](const std::vector<sid>& sids) {
        std::string joined;
        for (const sid& s : sids) joined += s.to_string() + " ";
        return joined;
    };
    const struct {
        platform::identity who;
        const char* sids;
    } rows[] = {
        {{0, 0, {}}, "S-1-5-18 S-1-5-32-544 S-1-5-11 S-1-5-32-545 S-1-22-2-0 "},
        {{900, 900, {}}, "S-1-5-19 S-1-5-11 S-1-5-32-545 S-1-22-2-900 "},
        {{901, 901, {}}, "S-1-5-20 S-1-5-11 S-1-5-32-545 S-1-22-2-901 "},
        {{1000, 1000, {1000, 800}}, "S-1-22-1-1000 S-1-5-32-544 S-1-5-11 S-1-5-32-545 S-1-22-2-1000 "},
        {{1001, 800, {}}, "S-1-22-1-1001 S-1-5-32-544 S-1-5-11 S-1-5-32-545 "},
        {{33, 33, {}}, "S-1-22-1-33 S-1-5-32-568 S-1-5-11 S-1-5-32-545 "},
        {{1002, 1002, {7, 1002}}, "S-1-22-1-1002 S-1-5-11 S-1-5-32-545 S-1-22-2-1002 S-1-22-2-7 "},
    };
    // Root, the service and the worker map to S-1-5-18, 19 and 20, and any other uid to
    // S-1-22-1-uid. Every identity then gets S-1-5-11 and 545. The admin gid adds 544 and the web
    // gid 568, each in place of its S-1-22-2 form. For example, {1002,1002,{7,1002}} lists the
    // primary group 1002 first and then 7, and the repeated 1002 appears once.
    for (const auto& row : rows) EXPECT_EQ(texts(platform::sids_of(row.who, map)), row.sids) << row.who.uid;

    using kind = platform::principal::kind;
    // The reverse direction: well-known SIDs go back to the uids and gids in the map, and 11 and
    // 545 go to everyone. The S-1-22-1 and S-1-22-2 forms give their numbers. S-1-22-3 and domain
    // SIDs give an empty principal.
    const std::pair<const char*, platform::principal> back[] = {
        {"S-1-5-18", {kind::user, 0}},       {"S-1-5-19", {kind::user, 900}},  {"S-1-5-20", {kind::user, 901}},
        {"S-1-5-32-544", {kind::group, 800}}, {"S-1-5-32-568", {kind::group, 33}}, {"S-1-5-11", {kind::everyone, 0}},
        {"S-1-5-32-545", {kind::everyone, 0}}, {"S-1-22-1-5", {kind::user, 5}},   {"S-1-22-2-6", {kind::group, 6}},
        {"S-1-22-3-6", {}},                   {"S-1-5-21-1-2-3-500", {}},
    };
    for (const auto& [text, expected] : back) {
        EXPECT_EQ(platform::principal_of(*sid::parse(text), map), expected) << text;
    }
    // What the settings leave unnamed maps to nobody, never to everyone.
    EXPECT_EQ(platform::principal_of(*sid::parse("S-1-5-19"), {}), platform::principal{});
    // The admin group SID, like the LocalService SID above, has no meaning without a map.
    EXPECT_EQ(platform::principal_of(*sid::parse("S-1-5-32-544"), {}), platform::principal{});
}

// Runs a builder with a callback that copies out the DACL and checks the fixed parts of the
// descriptor. The call count asserts that the builder calls back exactly once.
std::vector<access_entry> dacl_of(const std::function<void(const sec_attributes_callback&)>& builder) {
    std::vector<access_entry> entries;
    int calls = 0;
    builder([&](const access_list_attributes& attributes) {
        ++calls;
        EXPECT_FALSE(attributes.inherit_handle());
        // Every builder's attributes report length 12, revision 1, a present DACL that is not
        // defaulted, and no handle inheritance.
        EXPECT_EQ(attributes.length(), 12u);
        const security_descriptor* descriptor = attributes.descriptor();
        EXPECT_EQ(descriptor->revision, 1);
        EXPECT_TRUE(descriptor->dacl_present);
        EXPECT_FALSE(descriptor->dacl_defaulted);
        entries = descriptor->dacl;
    });
    EXPECT_EQ(calls, 1);
    return entries;
}

// Formats each entry as its mask in hex, its flags and its trustee SID, for example "C0000000/3
// S-1-5-18; ".
std::string describe(const std::vector<access_entry>& entries) {
    std::string text;
    char line[64];
    for (const access_entry& entry : entries) {
        std::snprintf(line, sizeof line, "%08X/%u %s; ", entry.mask, entry.flags, entry.trustee.to_string().c_str());
        text += line;
    }
    return text;
}

// Every builder lists S-1-5-18, S-1-5-19 and S-1-5-32-544 first, in that order, with flags 3. The
// builders differ in their extra trustees and in the masks they grant.
TEST(access_lists, builders_give_their_exact_entries) {
    EXPECT_EQ(describe(dacl_of(process_sec_attributes_for_internal_pipe)),
              "C0000000/3 S-1-5-18; C0000000/3 S-1-5-19; C0000000/3 S-1-5-32-544; ");
    EXPECT_EQ(describe(dacl_of(process_sec_attributes_for_users_pipe)),
              "C0000000/3 S-1-5-18; C0000000/3 S-1-5-19; C0000000/3 S-1-5-32-544; C0000000/3 S-1-5-11; ");
    // The users IPC builder takes its mask as an argument, here 0x120089.
    EXPECT_EQ(describe(dacl_of([](const sec_attributes_callback& c) { process_sec_attributes_for_users_ipc(c, 0x120089); })),
              "00120089/3 S-1-5-18; 00120089/3 S-1-5-19; 00120089/3 S-1-5-32-544; 00120089/3 S-1-5-11; ");
    EXPECT_EQ(describe(dacl_of(process_sec_attributes_for_network_service_event_sync)),
              "00100002/3 S-1-5-18; 00100002/3 S-1-5-19; 00100002/3 S-1-5-32-544; 00100002/3 S-1-5-20; ");
    // The package directory builder is the only one with two masks: one for the four leading
    // trustees, another for the users and S-1-5-32-568 entries.
    EXPECT_EQ(describe(dacl_of(process_fs_object_sec_attributes_for_scan_service_and_network_service)),
              "001F01FF/3 S-1-5-18; 001F01FF/3 S-1-5-19; 001F01FF/3 S-1-5-32-544; 001F01FF/3 S-1-5-20; "
              "80000000/3 S-1-5-32-545; 80000000/3 S-1-5-32-568; ");

    explicit_access entry;
    entry.permissions = 7;
    // The given mask replaces the 7 already in permissions.
    const sid_ptr value = details::initialize_access_entry(entry, WinLocalSystemSid, 0x5);
    EXPECT_EQ(entry.permissions, 0x5u);
    EXPECT_EQ(entry.mode, access_mode::set);
    EXPECT_EQ(entry.inheritance, object_inherit_ace | container_inherit_ace);
    EXPECT_EQ(entry.who.type, trustee_type::is_well_known_group);
    // The entry points its trustee at the SID it returns, so value must outlive any use of entry.
    EXPECT_EQ(entry.who.name, value.get());

    // An empty callback surfaces as bad_function_call, and an exception thrown inside the callback
    // passes through the builder unchanged.
    EXPECT_THROW(process_sec_attributes_for_internal_pipe(sec_attributes_callback()), std::bad_function_call);
    EXPECT_THROW(process_sec_attributes_for_internal_pipe([](const access_list_attributes&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

// Wraps a builder's DACL in a default descriptor so that translate can be called after the builder
// has returned.
security_descriptor descriptor_of(const std::function<void(const sec_attributes_callback&)>& builder) {
    security_descriptor descriptor;
    descriptor.dacl = dacl_of(builder);
    return descriptor;
}

TEST(access_lists, translation_per_object) {
    // Root creates the objects. Admin gid 700, web gid 33, and a known worker with uid 501 and
    // group 601.
    details::translation_context root;
    root.creator_uid = 0;
    root.creator_gid = 0;
    root.map.admin_gid = 700;
    root.map.web_gid = 33;
    root.worker = {501, 601, {601}};
    root.worker_known = true;
    details::translation_context service = root;  // a service that is not root: its worker is itself
    service.creator_uid = 1000;
    service.creator_gid = 1000;
    service.map.service_uid = 1000;
    service.worker = {1000, 1000, {}};
    // The same service with gid 700 among its groups. A creator that is not in a group cannot give
    // an object to that group, which is why the plain service rows below fall back to named
    // entries.
    details::translation_context service_in_admin_group = service;
    service_in_admin_group.creator_groups = {1000, 700};
    // A map without an admin gid, so no row can grant anything to an admin group.
    details::translation_context root_no_admin = root;
    root_no_admin.map.admin_gid.reset();

    const auto admin_pipe = descriptor_of(process_sec_attributes_for_internal_pipe);
    const auto users_pipe = descriptor_of(process_sec_attributes_for_users_pipe);
    const auto cancel_event = descriptor_of(process_sec_attributes_for_network_service_event_sync);
    const auto packages = descriptor_of(process_fs_object_sec_attributes_for_scan_service_and_network_service);
    using platform::acl_entry;
    using platform::object_rights;
    const acl_entry::kind group = acl_entry::kind::group;
    // Each row holds the expected group, mode, named entries and default-list flag. The owner is
    // never set by translation.
    const struct {
        const char* what;
        const security_descriptor& descriptor;
        object_type type;
        const details::translation_context& context;
        object_rights expected;
    } rows[] = {
        {"admin socket", admin_pipe, object_type::socket, root, {std::nullopt, 700, 0660, {}, false}},
        {"users socket", users_pipe, object_type::socket, root, {std::nullopt, 700, 0666, {}, false}},
        {"admin socket, no admin group", admin_pipe, object_type::socket, root_no_admin, {std::nullopt, std::nullopt, 0600, {}, false}},
        {"admin socket, service", admin_pipe, object_type::socket, service, {std::nullopt, std::nullopt, 0600, {{group, 700, 6}}, false}},
        {"admin socket, service in admin group", admin_pipe, object_type::socket, service_in_admin_group, {std::nullopt, 700, 0660, {}, false}},
        {"cancel FIFO", cancel_event, object_type::fifo, root, {std::nullopt, 601, 0660, {{group, 700, 6}}, false}},
        {"cancel FIFO, service", cancel_event, object_type::fifo, service, {std::nullopt, std::nullopt, 0600, {{group, 700, 6}}, false}},
        {"package directory", packages, object_type::directory, root, {std::nullopt, 601, 02775, {{group, 700, 7}}, true}},
        {"package directory, no admin group", packages, object_type::directory, root_no_admin, {std::nullopt, 601, 02775, {}, false}},
        {"package directory, service", packages, object_type::directory, service, {std::nullopt, std::nullopt, 0755, {{group, 700, 7}}, true}},
        {"package directory, service in admin group", packages, object_type::directory, service_in_admin_group, {std::nullopt, 700, 02775, {}, false}},
        {"package file", packages, object_type::regular, root, {std::nullopt, 601, 0774, {{group, 700, 7}}, false}},
    };
    // As root, a socket's group is the admin group, and the FIFO, directory and file get the
    // worker's 601 with 700 as a named entry. A service keeps 0600 or 0755 and gets 700 only by
    // entry. The setgid bit 02000 appears only when a group is set. Directories with named entries
    // also get a default list. The users entries show in the other bits, 5 on the directory and 4
    // on the file.
    for (const auto& row : rows) {
        const object_rights rights = details::translate(row.descriptor, row.type, row.context);
        EXPECT_EQ(rights.group, row.expected.group) << row.what;
        // The mode is printed in octal on failure so it can be read against the table.
        EXPECT_EQ(rights.mode, row.expected.mode) << row.what << std::oct << " got " << rights.mode;
        EXPECT_EQ(rights.named, row.expected.named) << row.what;
        EXPECT_EQ(rights.default_list, row.expected.default_list) << row.what;
    }

    // A worker account that does not exist never falls back to open rights.
    details::translation_context no_worker = root;
    no_worker.worker_known = false;
    // Only lists that name the worker need it. The FIFO's list throws 1332, while the admin
    // socket's list, which has no S-1-5-20 entry, still translates.
    EXPECT_EQ(code_of([&] { details::translate(cancel_event, object_type::fifo, no_worker); }), 1332);
    EXPECT_NO_THROW(details::translate(admin_pipe, object_type::socket, no_worker));
}

TEST(access_lists, access_list_encoding_is_canonical) {
    using platform::acl_entry;
    // The users are passed as 8 and then 3, so the expected layout also checks that the encoder
    // orders entries by id and derives the mask itself.
    const std::vector<std::uint8_t> bytes = platform::encode_access_list(
        0754, {{acl_entry::kind::group, 9, 7}, {acl_entry::kind::user, 8, 2}, {acl_entry::kind::user, 3, 1}});
    // version, then user_obj, users by id, group_obj, groups, mask (group class union), other.
    const std::vector<std::uint8_t> expected = {
        2, 0, 0, 0,
        0x01, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x02, 0, 1, 0, 3, 0, 0, 0,
        0x02, 0, 2, 0, 8, 0, 0, 0,
        0x04, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x08, 0, 7, 0, 9, 0, 0, 0,
        0x10, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x20, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,
    };
    EXPECT_EQ(bytes, expected);
}

// Returns getfacl's stdout and stderr together, or an empty string when popen fails. -n gives
// numeric ids, -p keeps absolute paths, and -c drops the comment header. The path is single-quoted
// for the shell.
std::string run_getfacl(const std::string& path) {
    std::string output;
    FILE* pipe = ::popen(("getfacl -n -p -c '" + path + "' 2>&1").c_str(), "r");
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return output;
}

TEST_F(security_test, objects_get_what_their_list_translates_to) {
    // A directory through the file utilities, then a FIFO, each checked against its translation.
    process_fs_object_sec_attributes_for_scan_service_and_network_service([&](const access_list_attributes& attributes) {
        // The rights are computed before the directory is made, then compared with what stat and
        // getfacl show.
        const platform::object_rights rights = attributes.rights_for(object_type::directory);
        fs_utils::create_directory(dir.wide("packages"), &attributes);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "packages").c_str(), &st), 0);
        // When the rights set no group, the directory keeps the process's effective gid.
        EXPECT_EQ(st.st_gid, rights.group.value_or(::getegid()));
        // The special bits and the owner and other bits must match exactly. The group bits are not
        // compared, since with an ACL present they show the mask.
        EXPECT_EQ(st.st_mode & 07000, rights.mode & 07000);
        EXPECT_EQ(st.st_mode & 0707, rights.mode & 0707);
        const std::string acl = run_getfacl(dir / "packages");
        // Each named entry must appear twice, once as an access entry and once under "default:".
        for (const platform::acl_entry& entry : rights.named) {
            const std::string text = std::string(entry.what == platform::acl_entry::kind::user ? "user:" : "group:") +
                                     std::to_string(entry.id) + ":";
            EXPECT_NE(acl.find(text), std::string::npos) << acl;
            EXPECT_NE(acl.find("default:" + text), std::string::npos) << acl;
        }
        // Without named entries, no default list may exist at all.
        if (rights.named.empty()) {
            EXPECT_EQ(acl.find("default:"), std::string::npos) << acl;
        }
    });
    process_sec_attributes_for_network_service_event_sync([&](const access_list_attributes& attributes) {
        ASSERT_EQ(::mkfifo((dir / "event").c_str(), 0600), 0);
        const platform::unique_fd fifo(::open((dir / "event").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        // The list goes onto the open descriptor, which works for a FIFO but not for a socket, as
        // checked below.
        ASSERT_TRUE(attributes.apply_to(fifo.get()));
        struct stat st {};
        ::fstat(fifo.get(), &st);
        // Owner read-write and nothing for others, as in 0600. The group bits are again not
        // compared.
        EXPECT_EQ(st.st_mode & 0707, 0600u);
        // A socket's mode is its file's, so a socket descriptor is refused.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const platform::unique_fd a(pair[0]), b(pair[1]);
        EXPECT_FALSE(attributes.apply_to(a.get()));
        // By path, a symbolic link is never followed to its target.
        ::symlink((dir / "event").c_str(), (dir / "link").c_str());
        // code_of gives -1 when nothing throws, so any other code means the link was refused.
        EXPECT_NE(code_of([&] { attributes.apply_to_path(dir.wide("link")); }), -1);
    });
}

// The service account's uid and gid are read from the runtime directory's owner, for the last row
// below.
TEST_F(security_test, membership_and_the_socket_check_decide_alike) {
    // The runtime directory's owner is the service account (LocalService unless it is root).
    struct stat st {};
    ::stat(dir.path().c_str(), &st);
    // The same three privileged types that the admin pipe's list names.
    const auto privileged = details::get_privileged_sid_types();
    const auto admin_pipe = descriptor_of(process_sec_attributes_for_internal_pipe);
    const auto users_pipe = descriptor_of(process_sec_attributes_for_users_pipe);
    const std::uint32_t read_write = generic_read | generic_write;
    // gid 4 is the admin group of these settings, uid 1 is their worker, and 54321 is a uid that
    // no row treats as special.
    const struct {
        const char* who;
        std::uint32_t uid, gid;
        std::vector<std::uint32_t> groups;
        bool administrator;
    } rows[] = {
        {"root", 0, 0, {}, true},
        {"admin group member", 54321, 54321, {4}, true},
        {"admin group as primary", 54321, 4, {}, true},
        {"plain user", 54321, 54321, {100}, false},
        {"worker account", 1, 1, {}, false},
        {"service account", st.st_uid, st.st_gid, {}, true},
    };
    // For every row, membership in the privileged types must agree with the admin socket's
    // verdict.
    for (const auto& row : rows) {
        const handle_holder token = token_for(row.uid, row.gid, row.groups);
        const bool member = check_token_membership_in_any_group(token, privileged);
        EXPECT_EQ(member, row.administrator) << row.who;
        // The admin socket admits exactly the members.
        EXPECT_EQ(is_allowed(admin_pipe, token, read_write), member) << row.who;
        EXPECT_TRUE(is_allowed(users_pipe, token, read_write)) << row.who;
        // Adding execute is refused even for root, so the list grants read and write and nothing
        // beyond.
        EXPECT_FALSE(is_allowed(admin_pipe, token, read_write | generic_execute)) << row.who;
    }
    // Membership is decided in list order, so an empty list admits nobody.
    EXPECT_FALSE(check_token_membership_in_any_group(token_for(0, 0), {}));
    // uid 1 is not privileged, yet the users type matches it, since every identity carries
    // S-1-5-32-545. One match anywhere in the list is enough.
    EXPECT_TRUE(check_token_membership_in_any_group(token_for(1, 1), {WinBuiltinUsersSid, WinLocalSystemSid}));
    // uid 1 is the worker these settings name, so it matches the NetworkService type.
    EXPECT_TRUE(check_token_membership_in_any_group(token_for(1, 1), {WinNetworkServiceSid}));
}

TEST_F(security_test, tokens_of_this_process_other_processes_and_socket_peers) {
    // The process token carries the session of getsid(0), and the user SID of the service account
    // this process runs as.
    const handle_holder own = get_process_token();
    EXPECT_EQ(get_token_session_id(own), static_cast<std::uint32_t>(::getsid(0)));
    const std::wstring own_sid = get_token_user_sid_string(own);
    // S-1-5-18 as root, otherwise S-1-5-19.
    EXPECT_EQ(own_sid, ::geteuid() == 0 ? L"S-1-5-18" : L"S-1-5-19");  // the runtime directory is ours
    EXPECT_EQ(get_current_process_sid_and_session_id(), std::make_pair(own_sid, get_token_session_id(own)));
    EXPECT_EQ(convert_sid_to_string(get_current_process_user_sid().get()), own_sid);

    // A child in a session of its own, read through its process id.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    // The child calls setsid before writing the byte, so by the time the parent reads it, the
    // child's session id equals its pid. pause keeps it alive until the kill below.
    if (child == 0) {
        ::setsid();
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Taken while the child lives, so it can be tested again after the child is gone.
    handle_holder process = open_process(static_cast<std::uint32_t>(child));
    // The child's session id is its own pid, because setsid made it a session leader.
    EXPECT_EQ(get_token_session_id(get_process_token(static_cast<std::uint32_t>(child))), static_cast<std::uint32_t>(child));
    // A forked child keeps this process's credentials, so its user SID is the same.
    EXPECT_EQ(get_token_user_sid_string(get_process_token(process)), own_sid);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The reference stays that process's, so it answers "gone" rather than naming another.
    EXPECT_EQ(code_of([&] { get_process_token(process); }), 87);
    // After the child is reaped, both the held reference and a fresh lookup by pid give 87.
    EXPECT_EQ(code_of([&] { get_process_token(static_cast<std::uint32_t>(child)); }), 87);
    // Pid 0 is refused with the same code as a pid that is gone.
    EXPECT_EQ(code_of([] { open_process(0); }), 87);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const platform::unique_fd a(pair[0]), b(pair[1]);
    // A socketpair's peer is this process itself, so the peer's credentials are this process's
    // effective ones.
    const platform::account_credentials peer = get_token_account(get_socket_peer_token(a.get()));
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.gid, ::getegid());
    EXPECT_EQ(get_token_session_id(get_socket_peer_token(a.get())), static_cast<std::uint32_t>(::getsid(0)));
    // fd 1 is not a socket. The errno comes back with bit 0x20000000 set.
    EXPECT_EQ(code_of([] { get_socket_peer_token(1); }), 0x20000000 | ENOTSOCK);

    // Empty and foreign values are refused, never read.
    EXPECT_EQ(code_of([] { details::get_user_info_from_token(handle_holder()); }), 5126);
    EXPECT_EQ(code_of([] { get_token_session_id(handle_holder()); }), 5132);
    // A handle number never issued as a token, with a deleter that does nothing. Every lookup
    // gives 6.
    const handle_holder bogus(12345, [](handle_t) {});
    EXPECT_EQ(code_of([&] { get_token_session_id(bogus); }), 6);
    EXPECT_EQ(code_of([&] { get_token_user_sid_string(bogus); }), 6);
    handle_holder released = get_process_token();
    // A copy that does not own the handle. Once the owner is released, the number no longer names
    // a token, and lookups through it are refused with the same 6.
    const handle_holder stale(released.get(), [](handle_t) {});
    released.reset();
    EXPECT_EQ(code_of([&] { get_token_session_id(stale); }), 6);
}

TEST_F(security_test, the_thread_caller_slot) {
    // No impersonation has happened yet, so the thread token is empty.
    EXPECT_FALSE(get_current_thread_token().is_valid());
    // Saved for comparison after reverting, when the thread check must answer for the process
    // again.
    const bool self_is_admin = check_current_thread_membership_in_any_group(details::get_privileged_sid_types());
    // An uid that no row treats as privileged, so the thread check turns false while
    // impersonating.
    impersonate(token_for(54321, 54321));
    EXPECT_TRUE(get_current_thread_token().is_valid());
    EXPECT_EQ(get_token_user_sid_string(get_current_thread_token()), L"S-1-22-1-54321");
    EXPECT_FALSE(check_current_thread_membership_in_any_group(details::get_privileged_sid_types()));
    // Another thread does not stand for this thread's caller.
    bool other_thread_token = true;
    std::thread([&] { other_thread_token = get_current_thread_token().is_valid(); }).join();
    EXPECT_FALSE(other_thread_token);
    // After revert, the slot is empty and the thread check again gives the process's own answer.
    revert_to_self();
    EXPECT_FALSE(get_current_thread_token().is_valid());
    EXPECT_EQ(check_current_thread_membership_in_any_group(details::get_privileged_sid_types()), self_is_admin);
    // A second revert, with nothing left to revert, does not throw.
    revert_to_self();
    // A null token cannot be impersonated and is refused with code 5132.
    EXPECT_EQ(code_of([] { impersonate(handle_holder()); }), 5132);
}

TEST_F(security_test, names_of_processes_modules_and_accounts) {
    std::string exe(4096, '\0');
    // readlink does not write a terminating NUL, so the string is cut to the length readlink
    // returned.
    exe.resize(static_cast<std::size_t>(::readlink("/proc/self/exe", exe.data(), exe.size())));
    EXPECT_EQ(get_process_name(static_cast<std::uint32_t>(::getpid())), wide(exe.substr(exe.rfind('/') + 1)));
    EXPECT_EQ(get_current_module_file_name(), wide(exe));
    // A null module handle names the main program, the same path as the current module's.
    EXPECT_EQ(get_module_file_name(nullptr), wide(exe));
    // A library opened by name must be reported by a path that contains that name.
    void* library = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(get_module_file_name(library).find(L"libz.so.1"), std::wstring::npos);
    ::dlclose(library);

    test_support::log_capture capture;
    // A child that has already been reaped, so its pid names no process.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // A pid that cannot be opened gives the literal "n/a", and the failure is logged with the pid.
    EXPECT_EQ(get_process_name(static_cast<std::uint32_t>(gone)), L"n/a");
    EXPECT_TRUE(logged(capture, L"Failed to open process pid: " + std::to_wstring(gone)));

    // The buffer is one byte larger than the length passed, so the host name always ends in a NUL.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string short_host(host);
    // The expected domain is the host name up to its first dot.
    short_host = short_host.substr(0, short_host.find('.'));
    EXPECT_EQ(get_user_name_and_domain_name(L"S-1-5-18"), std::make_pair(std::wstring(L"root"), wide(short_host)));
    // The NetworkService and administrators SIDs resolve to the worker and admin group these
    // settings name.
    EXPECT_EQ(get_user_name_and_domain_name(L"S-1-5-20").first, L"daemon");
    EXPECT_EQ(get_user_name_and_domain_name(L"S-1-5-32-544").first, L"adm");
    EXPECT_EQ(get_user_name_and_domain_name(L"S-1-22-2-0").first, L"root");
    capture.clear();
    // Unmappable SIDs come back as their own text with an empty domain, and each one logs the
    // failure. The capture is cleared first, so only these lookups are matched.
    for (const wchar_t* unknown : {L"S-1-22-1-3999999999", L"S-1-5-11", L"S-1-5-21-1-2-3-500"}) {
        EXPECT_EQ(get_user_name_and_domain_name(unknown), std::make_pair(std::wstring(unknown), std::wstring()));
        EXPECT_TRUE(logged(capture, std::wstring(L"LookupAccountSid failed. SID = ") + unknown + L" error code: No mapping"));
    }
    // Malformed text gives the parser's 1337, and empty text gives the same code as a null SID.
    EXPECT_EQ(code_of([] { get_user_name_and_domain_name(L"S-1-x"); }), 1337);
    EXPECT_EQ(code_of([] { get_user_name_and_domain_name(L""); }), 5326);

    // The same accounts in this system's words, as the developer log names an event's account.
    const std::pair<const wchar_t*, std::wstring> described[] = {
        {L"S-1-5-18", L"root (uid 0)"},
        {L"S-1-5-20", L"daemon (uid " + std::to_wstring(::getpwnam("daemon")->pw_uid) + L")"},
        {L"S-1-5-32-544", L"the group adm (gid " + std::to_wstring(::getgrnam("adm")->gr_gid) + L")"},
        {L"S-1-22-2-0", L"the group root (gid 0)"},
        {L"S-1-22-1-3999999999", L"uid 3999999999"},
        {L"S-1-5-11", L"every user"},
        {L"S-1-5-21-1-2-3-500", L"SID S-1-5-21-1-2-3-500"},
        {L"S-1-x\n", L"SID S-1-x\\n"},
    };
    // Accounts are described by the system's names with their uid or gid. A valid but unmappable
    // SID is prefixed with "SID", and a newline in the text is escaped.
    for (const auto& [sid_text, words] : described) EXPECT_EQ(describe_account(sid_text), words) << sid_text;
    // An empty SID text describes this process's own account.
    EXPECT_EQ(describe_account(L""), describe_account(get_current_process_sid()));
}

// A process whose program this process may not read (as a service without the right to trace
// others reads its root or administrator clients under the shipped unit) is named by what it
// calls itself, quoted, escaped and marked as its claim; one whose program is readable keeps the
// program's name.
TEST_F(security_test, a_process_whose_program_cannot_be_read_is_named_by_its_claim) {
    // ready signals that the child has renamed itself. hold keeps it alive until the test closes
    // the write end.
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    // The child's name holds a quote and a control character, so the expected text shows how both
    // are escaped.
    const pid_t claimer = ::fork();
    if (claimer == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        // Not dumpable: only a process with the right to trace others reads its program.
        ::prctl(PR_SET_NAME, "ulvo \"x\x1b[2J");
        ::prctl(PR_SET_DUMPABLE, 0);
        // Readiness is sent only after the rename and the dumpable change, so the parent never
        // reads an unchanged process.
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // Blocks until the parent closes its end, when read returns 0 and the child exits 0.
        const ssize_t held = ::read(hold[0], &byte, 1);  // until the test closes its end
        ::_exit(held == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    // claimer > 0 guards against a failed fork. Only a child that reported ready has its name
    // read.
    const bool started = claimer > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    std::wstring traced;
    std::wstring untraced;
    if (started) {
        // Capabilities belong to the thread: the test drops the right to trace on a thread of its own.
        std::thread([&] {
            platform::capability_sets sets;
            // The current sets are read first so that the original effective set can be put back
            // afterwards.
            if (!platform::get_thread_capabilities(sets)) return;
            traced = get_process_name(static_cast<std::uint32_t>(claimer));
            const platform::capability_mask trace = platform::capability_bit(19);  // CAP_SYS_PTRACE
            // Only the effective set loses the trace bit. The permitted set still holds it, so the
            // restore below can succeed.
            if (!platform::set_thread_effective_capabilities(sets.effective & ~trace)) return;
            untraced = get_process_name(static_cast<std::uint32_t>(claimer));
            platform::set_thread_effective_capabilities(sets.effective);
        }).join();
    }
    ::close(hold[1]);  // ends the claimer
    // Reaped only after the hold pipe is closed, since until then the child blocks in read.
    if (claimer > 0) ::waitpid(claimer, nullptr, 0);
    ASSERT_TRUE(started);
    // The claim is quoted, its quote and control character are escaped, and it is marked as what
    // the process calls itself.
    EXPECT_EQ(untraced, L"\"ulvo \\\"x\\x1B[2J\" (as the process names itself)");
    // Only root is expected to read the program through the trace right. The child is a fork of
    // this binary, so the traced name is this binary's base name.
    if (::geteuid() == 0) {
        std::string exe(4096, '\0');
        exe.resize(static_cast<std::size_t>(::readlink("/proc/self/exe", exe.data(), exe.size())));
        EXPECT_EQ(traced, wide(exe.substr(exe.rfind('/') + 1)));
    }
}

TEST_F(security_test, worker_logon) {
    // As root, the logon gives the worker these settings name. Otherwise it gives this process's
    // own effective uid and gid.
    const platform::account_credentials worker = get_token_account(logon_user(L"NetworkService", L"NT AUTHORITY"));
    if (::geteuid() == 0) {
        EXPECT_EQ(worker.uid, 1u);
        EXPECT_EQ(worker.gid, 1u);
        EXPECT_EQ(worker.name, "daemon");
        EXPECT_EQ(worker.home, "/usr/sbin");
        // With a missing worker account, the logon and the creation of a directory whose list
        // names the worker both give 1332.
        set_identity_settings_provider([this] {
            identity_settings settings = system_settings(dir.path());
            settings.worker_account = L"ulvo-no-such-account";
            return settings;
        });
        EXPECT_EQ(code_of([] { logon_user(L"NetworkService", L"NT AUTHORITY"); }), 1332);
        // A directory whose list names the missing worker is not made, and says why.
        process_fs_object_sec_attributes_for_scan_service_and_network_service([&](const access_list_attributes& attributes) {
            EXPECT_EQ(code_of([&] { fs_utils::create_directory(dir.wide("packages"), &attributes); }), 1332);
        });
        // The refused create leaves no directory behind.
        EXPECT_FALSE(test_support::exists(dir / "packages"));
    } else {
        EXPECT_EQ(worker.uid, ::geteuid());
        EXPECT_EQ(worker.gid, ::getegid());
    }
    // LocalService is refused as a logon target whether or not the test runs as root.
    EXPECT_EQ(code_of([] { logon_user(L"LocalService", L"NT AUTHORITY"); }), 1332);
}

// The worker never runs as root or in the admin group: such an account is refused when it is
// resolved (at the service's start), with a text naming the setting; the kept account serves every
// later logon and the account map, whatever the setting says by then.
TEST_F(security_test, the_worker_account_is_checked_and_the_kept_one_outlives_a_changed_setting) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // A code of -1 means resolution succeeded, with an empty message.
    struct row {
        std::wstring worker;
        std::wstring admin_group;
        int code;
        std::string text;
    } rows[] = {
        {L"daemon", L"adm", -1, ""},
        // Each named and quoted, its cause in this system's words and no system text after it.
        {L"root", L"adm", 5,
         "The setting WorkerAccount names \"root\", an account with uid 0, and the worker never runs as root; "
         "name a dedicated account."},
        {L"ulvo-no-such-account", L"adm", 1332,
         "The setting WorkerAccount names \"ulvo-no-such-account\", an account that does not exist; name the "
         "worker's dedicated account."},
        // A name that is almost an account's, or reads as one with a look-alike letter, names it.
        {L"daemon ", L"adm", 1332,
         "The setting WorkerAccount names \"daemon \", an account that does not exist (the nearest existing account "
         "is \"daemon\"); name the worker's dedicated account."},
        {L"d\u0430emon", L"adm", 1332,
         "The setting WorkerAccount names \"d\\u0430emon\", an account that does not exist (its name holds "
         "characters outside ASCII, shown as codes; the nearest existing account is \"daemon\"); name the worker's "
         "dedicated account."},
        {L"bac\u212Aup", L"adm", 1332,
         "The setting WorkerAccount names \"bac\\u212Aup\", an account that does not exist (its name holds "
         "characters outside ASCII, shown as codes; the nearest existing account is \"backup\"); name the worker's "
         "dedicated account."},
        {L"daemon", L"daemon", 5,
         "The setting WorkerAccount names \"daemon\", a member of the group \"daemon\" that the setting AdminGroup "
         "names, and the worker never has administrators' rights; name a dedicated account."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(r.worker + L" " + r.admin_group));
        // The provider captures r by reference. It is called only within this iteration, while r
        // is alive.
        set_identity_settings_provider([&] {
            identity_settings settings = system_settings(dir.path());
            settings.worker_account = r.worker;
            settings.admin_group = r.admin_group;
            return settings;
        });
        std::string text;
        // The message is captured and the exception rethrown, so code_of still sees it and returns
        // its code.
        const int code = code_of([&] {
            try {
                resolve_worker_account();
            } catch (const std::exception& e) {
                text = e.what();
                throw;
            }
        });
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(text, r.text);
    }

    // daemon is resolved and kept, and then the setting is switched to root.
    set_identity_settings_provider([this] { return system_settings(dir.path()); });
    keep_worker_account(resolve_worker_account());
    set_identity_settings_provider([this] {
        identity_settings settings = system_settings(dir.path());
        settings.worker_account = L"root";
        return settings;
    });
    // Logons and the account map keep using the kept uid 1, whatever the setting says now.
    EXPECT_EQ(get_token_account(logon_user(L"NetworkService", L"NT AUTHORITY")).uid, 1u);
    EXPECT_EQ(details::current_account_map().worker_uid.value_or(0), 1u);
    keep_worker_account(std::nullopt);
    // Once the kept account is forgotten, the changed setting takes effect and the logon gives uid
    // 0.
    EXPECT_EQ(get_token_account(logon_user(L"NetworkService", L"NT AUTHORITY")).uid, 0u);
}

TEST_F(security_test, runtime_directory) {
    const std::string path = dir / "run";
    // A newly made runtime directory is 0755.
    create_runtime_directory(wide(path));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // One that is there keeps its mode: taken where it serves, else refused.
    ::chmod(path.c_str(), 0711);
    // An existing 0711 directory is taken as it is: others may still pass through it.
    EXPECT_TRUE(create_runtime_directory(wide(path)).valid());
    ::lstat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    ::chmod(path.c_str(), 0700);
    // 0700 is refused with code 5 and left with its mode unchanged.
    EXPECT_EQ(code_of([&] { create_runtime_directory(wide(path)); }), 5);
    ::lstat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A link to a directory, another object, another user's directory: refused, left as found.
    ::mkdir((dir / "target").c_str(), 0700);
    ::symlink((dir / "target").c_str(), (dir / "link").c_str());
    test_support::write_bytes(dir / "file", "");
    // A symbolic link to a directory and a plain file are both refused with 5.
    for (const char* name : {"link", "file"}) EXPECT_EQ(code_of([&] { create_runtime_directory(dir.wide(name)); }), 5) << name;
    ::stat((dir / "target").c_str(), &st);
    // The link's target keeps its mode.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (::geteuid() == 0) {
        ::mkdir((dir / "foreign").c_str(), 0700);
        // As root, a directory owned by 65534 is refused and keeps its mode 0700.
        ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
        EXPECT_EQ(code_of([&] { create_runtime_directory(dir.wide("foreign")); }), 5);
        ::stat((dir / "foreign").c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // A missing parent gives code 2 rather than being created.
    EXPECT_EQ(code_of([&] { create_runtime_directory(dir.wide("missing/run")); }), 2);

    // A link anywhere on the path, and a parent that another account may write unless it is
    // sticky and root's: refused before anything is made there.
    EXPECT_EQ(code_of([&] { create_runtime_directory(dir.wide("link/run")); }), 5);
    // Nothing is made under the link's target.
    EXPECT_FALSE(std::filesystem::exists(dir / "target/run"));
    struct parent_row {
        const char* name;
        mode_t mode;
        uid_t owner;  // -1: keep
        gid_t group;  // -1: keep
        const char* access_list;  // setfacl -m on the parent; empty: none
        bool refused;
    };
    const bool root = ::geteuid() == 0;
    // A sticky 01777 parent passes only as root, whose directory it then is. Another account's
    // sticky parent is refused. A group-writable parent is refused only as root, when its group is
    // 65534. A listed user with write is refused unless the mask removes write.
    const parent_row parents[] = {
        {"open", 0777, static_cast<uid_t>(-1), static_cast<gid_t>(-1), "", true},
        {"sticky", 01777, static_cast<uid_t>(-1), static_cast<gid_t>(-1), "", !root},
        {"sticky-of-another-account", 01777, 65534, static_cast<gid_t>(-1), "", true},
        {"group-of-another", 0770, static_cast<uid_t>(-1), 65534, "", root},
        {"a-listed-user-writes", 0755, static_cast<uid_t>(-1), static_cast<gid_t>(-1), "u:65534:rwx", true},
        {"the-mask-keeps-a-listed-writer-out", 0755, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
         "u:65534:rwx,m::rx", false},
    };
    for (const parent_row& row : parents) {
        SCOPED_TRACE(row.name);
        // Changing the owner needs root, so those rows are skipped otherwise.
        if (row.owner != static_cast<uid_t>(-1) && !root) continue;
        const std::string parent = dir / row.name;
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        if (row.group != static_cast<gid_t>(-1) && root) {
            ASSERT_EQ(::chown(parent.c_str(), -1, row.group), 0);
        }
        // The mode is set after the group change and before setfacl, which then recomputes the
        // mask.
        ASSERT_EQ(::chmod(parent.c_str(), row.mode), 0);
        if (*row.access_list != '\0') {
            ASSERT_EQ(std::system(("setfacl -m " + std::string(row.access_list) + " " + parent).c_str()), 0);
        }
        if (row.owner != static_cast<uid_t>(-1)) {
            // The mode is set again after chown, so the check sees the row's mode.
            ASSERT_EQ(::chown(parent.c_str(), row.owner, static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(::chmod(parent.c_str(), row.mode), 0);
        }
        // A refused parent must leave no "run" entry behind. An accepted one must return a valid
        // handle.
        if (row.refused) {
            EXPECT_EQ(code_of([&] { create_runtime_directory(wide(parent + "/run")); }), 5);
            EXPECT_FALSE(std::filesystem::exists(parent + "/run"));
        } else {
            EXPECT_TRUE(create_runtime_directory(wide(parent + "/run")).valid());
        }
    }
}

// The registry file is trusted only when no account but root and this process's own may write
// it or any directory that leads to it, symbolic links followed: by owner, group or other bits or
// by an access list entry that the mask lets write; a sticky directory of root's passes (the test's
// own directory lies in /tmp). A missing file is no file to distrust.
TEST_F(security_test, registry_file_writers) {
    // The names that appear in the expected messages: this process's user, the user and group
    // 65534, and the effective group.
    const bool root = ::geteuid() == 0;
    const std::string self = root ? "root" : ::getpwuid(::geteuid())->pw_name;
    const std::string nobody = ::getpwuid(65534)->pw_name;
    const std::string nogroup = ::getgrgid(65534)->gr_name;
    const std::string own_group = ::getgrgid(::getegid())->gr_name;
    struct row {
        const char* name;
        mode_t directory_mode;
        uid_t directory_owner;        // -1: this process's
        const char* directory_list;   // setfacl -m on the directory
        mode_t file_mode;
        uid_t file_owner;             // -1: this process's
        gid_t file_group;             // -1: this process's
        const char* file_list;        // setfacl -m on the file
        bool through_link;            // the registry path is a link in a directory of root's to the file
        std::string writer;           // after "the registry file F may be written by "; empty: trusted
    };
    const uid_t keep = static_cast<uid_t>(-1);
    const gid_t keep_group = static_cast<gid_t>(-1);
    // The shared tail of the messages about the file itself and about its parent. {d} in the
    // parent text stands for the row's directory.
    const std::string file_itself = ": the file itself (owner " + self + ", group " + own_group + ", mode ";
    const std::string its_parent = ": its parent {d} (owner ";
    // The ACL rows show 0664 and 0775 rather than 0644 and 0755. setfacl raises the mask to rw or
    // rwx, and the mask appears in the group bits.
    const row rows[] = {
        {"0644 in 0755", 0755, keep, "", 0644, keep, keep_group, "", false, ""},
        {"0644 in 0755 through a link", 0755, keep, "", 0644, keep, keep_group, "", true, ""},
        {"0666", 0755, keep, "", 0666, keep, keep_group, "", false, "every account" + file_itself + "0666)"},
        {"owned by a plain user", 0755, keep, "", 0644, 65534, keep_group, "", false,
         "its owner, the user " + nobody + ": the file itself (owner " + nobody + ", group " + own_group +
             ", mode 0644)"},
        {"group-writable by another group", 0755, keep, "", 0664, keep, 65534, "", false,
         "the group " + nogroup + ": the file itself (owner " + self + ", group " + nogroup + ", mode 0664)"},
        {"an access list entry writes", 0755, keep, "", 0644, keep, keep_group, "u:65534:rw", false,
         "the user " + nobody + " through its access list" + file_itself + "0664)"},
        {"the mask keeps a listed writer out", 0755, keep, "", 0644, keep, keep_group, "u:65534:rw,m::r", false, ""},
        {"in a directory all may write", 0777, keep, "", 0644, keep, keep_group, "", false,
         "every account" + its_parent + self + ", group " + own_group + ", mode 0777)"},
        {"in a plain user's directory", 0755, 65534, "", 0644, keep, keep_group, "", false,
         "its owner, the user " + nobody + its_parent + nobody + ", group " + own_group + ", mode 0755)"},
        {"in a sticky directory of a plain user's", 01777, 65534, "", 0644, keep, keep_group, "", false,
         "its owner, the user " + nobody + its_parent + nobody + ", group " + own_group + ", mode 1777)"},
        {"in a directory an access list lets a user write", 0755, keep, "u:65534:rwx", 0644, keep, keep_group, "", false,
         "the user " + nobody + " through its access list" + its_parent + self + ", group " + own_group +
             ", mode 0775)"},
        {"through a link to a directory all may write", 0777, keep, "", 0644, keep, keep_group, "", true,
         "every account: the directory {d} above it (owner " + self + ", group " + own_group + ", mode 0777)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Rows that change an owner or group need root and are skipped otherwise.
        if ((r.directory_owner != keep || r.file_owner != keep || r.file_group != keep_group) && !root) continue;
        // Each row gets its own directory and file under the fixture's directory.
        const std::string directory = dir / (std::string("d-") + r.name);
        const std::string file = directory + "/registry.reg";
        ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
        test_support::write_bytes(file, "REGEDIT4\n");
        // The file's mode, ACL and owner are set first. The directory's mode, ACL and owner
        // follow.
        ASSERT_EQ(::chmod(file.c_str(), r.file_mode), 0);
        if (*r.file_list != '\0') {
            ASSERT_EQ(std::system(("setfacl -m " + std::string(r.file_list) + " '" + file + "'").c_str()), 0);
        }
        if (r.file_owner != keep || r.file_group != keep_group) {
            ASSERT_EQ(::chown(file.c_str(), r.file_owner, r.file_group), 0);
        }
        ASSERT_EQ(::chmod(directory.c_str(), r.directory_mode), 0);
        if (*r.directory_list != '\0') {
            ASSERT_EQ(std::system(("setfacl -m " + std::string(r.directory_list) + " '" + directory + "'").c_str()), 0);
        }
        if (r.directory_owner != keep) {
            ASSERT_EQ(::chown(directory.c_str(), r.directory_owner, keep_group), 0);
            ASSERT_EQ(::chmod(directory.c_str(), r.directory_mode), 0);
        }
        std::string registry = file;
        if (r.through_link) {
            registry = dir / (std::string("link-") + r.name);
            // The link target is relative, so it resolves from the fixture's directory into the
            // row's directory.
            ASSERT_EQ(::symlink(("./d-" + std::string(r.name) + "/registry.reg").c_str(), registry.c_str()), 0);
        }
        ::setenv("ULVO_REGISTRY", registry.c_str(), 1);
        std::string writer = r.writer;
        // {d} is replaced with the row's directory, which is known only at run time.
        if (const std::size_t at = writer.find("{d}"); at != std::string::npos) writer.replace(at, 3, directory);
        std::string refusal;
        // The message is captured and the exception rethrown, so code_of still returns the code.
        const int code = code_of([&] {
            try {
                require_trusted_registry_file();
            } catch (const std::exception& e) {
                refusal = e.what();
                throw;
            }
        });
        // A trusted file gives an empty writer text and no exception.
        if (r.writer.empty()) {
            EXPECT_EQ(find_registry_file_writer(), "");
            EXPECT_EQ(code, -1) << refusal;  // no refusal
        } else {
            EXPECT_EQ(find_registry_file_writer(), "the registry file " + registry + " may be written by " + writer);
            EXPECT_EQ(code, 5);
            // The refusal reorders the writer text: the part after ": " (which object) comes
            // first, then "may be written by" and the accounts. rfind at position 0 checks that
            // the refusal starts with this text.
            const std::size_t colon = writer.find(": ");
            EXPECT_EQ(refusal.rfind("Refusing the registry file " + registry + ": " + writer.substr(colon + 2) +
                                        " may be written by " + writer.substr(0, colon) +
                                        ", an account other than root and the service's own",
                                    0),
                      0u)
                << refusal;
        }
    }
    // A link is judged as the entry it stands in: in a sticky directory its owner may replace it,
    // so another account's link is refused there too, and root's passes.
    if (root) {
        // A sticky directory that root owns, holding a link to a trusted file. The link passes
        // while root owns it.
        const std::string sticky = dir / "sticky";
        const std::string target = dir / "d-0644 in 0755/registry.reg";
        ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
        const std::string link = sticky + "/registry.reg";
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        ::setenv("ULVO_REGISTRY", link.c_str(), 1);
        EXPECT_EQ(find_registry_file_writer(), "");
        // Once the link belongs to 65534, its owner could replace it, and both checks refuse it.
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
        EXPECT_EQ(find_registry_file_writer(), "the registry file " + link + " may be replaced by its owner, the user " +
                                                   nobody + ": the symbolic link " + link + " on its path (to " +
                                                   target + "; owner " + nobody + ", group " + nogroup + ")");
        EXPECT_EQ(code_of([] { require_trusted_registry_file(); }), 5);
    }
    ::setenv("ULVO_REGISTRY", (dir / "missing.reg").c_str(), 1);
    EXPECT_EQ(find_registry_file_writer(), "");
    ::unsetenv("ULVO_REGISTRY");
}

}  // namespace
