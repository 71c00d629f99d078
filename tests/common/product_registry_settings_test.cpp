/*
 * Checks the product registry settings against a REGEDIT4 text file that the ULVO_REGISTRY
 * variable names and that each test rewrites from `installed` before it runs. The key provider and
 * some looked-up names are fixed once per process, so every check runs in a forked child through
 * in_child. The child returns a string of complaints over a pipe, and the parent expects that
 * string to be empty. expect_equal builds each complaint, and the tests write further values with
 * registry_helpers to change what the getters see.
 */
#include "common/product_registry_settings.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/product_names.h"
#include "common/registry_helpers.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "localization/message_catalogue.h"
#include "localization/message_language.h"
#include "support/error_code.h"
#include "support/temp_dir.h"

namespace {

namespace settings = product_registry_settings;
using registry_helpers::HKEY_LOCAL_MACHINE;
using test_support::code_of;

// The server product key inside the file; tests write values here to change what the getters
// return.
const std::wstring server_key = L"SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell";

// The file each test starts from. Several values carry trailing or doubled slashes
// ("/usr/lib/ulvo/", "bases//", "de-DE/") so the getters' trimming shows. The client key holds a
// different ConfigsDir, so a test can tell which product key was chosen.
const char* const installed =
    "REGEDIT4\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern]\n"
    "\"ProductLocale\"=\"de-DE/\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n"
    "\"InstallDir\"=\"/usr/lib/ulvo/\"\n"
    "\"IndexPath\"=\"/var/www/ulvo/index.html\"\n"
    "\"TextResources\"=\"messages.xml\"\n"
    "\"BasesDir\"=\"/var/lib/ulvo/bases//\"\n"
    "\"LogsDir\"=\"/var/log/ulvo\"\n"
    "\"ConfigsDir\"=\"/etc/ulvo/\"\n"
    "\"updates_public_key\"=hex:30,82,01,0a\n"
    "\"AuditLevel\"=dword:00000005\n"
    "\"RuntimeDir\"=\"/tmp/run/\"\n"
    "\"WorkerAccount\"=\"fetcher\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n"
    "\"ConfigsDir\"=\"/client/configs\"\n";

// Runs `body` in a child process, since the key provider and the cached names are fixed once per
// process. The child's complaint (empty when all went well) comes back through a pipe.
std::string in_child(const std::function<std::string()>& body) {
    // The pipe is made before fork so the parent and child share both ends.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // The child works on its own copy of memory, so whatever settings state it fixes ends with it
    // and the next test starts fresh.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Stays empty when every check passed; in_child returns it as is.
        std::string complaint;
        // A throw is turned into a complaint so it never escapes into the test framework inside
        // the child.
        try {
            complaint = body();
        } catch (const std::exception& e) {
            complaint = std::string("unexpected exception: ") + e.what();
        }
        // A failed write exits with 2, which the parent reports as an abnormal end. _exit skips
        // atexit handlers and stdio flushing, so the child does not repeat the parent's buffered
        // output or teardown.
        if (::write(fds[1], complaint.data(), complaint.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    // Built up from as many reads as it takes, since the complaint can exceed the buffer.
    std::string complaint;
    char buffer[512];
    // The loop stops at end of file, which comes only once the child's write end closes at its
    // exit, because the parent closed its own copy just before.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) complaint.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Read after the pipe is drained, so a child that writes a long complaint cannot block while
    // the parent waits.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A crash, a signal or exit code 2 adds this note, so even a child that wrote nothing fails
    // the comparison with "".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) complaint += " (the child did not end normally)";
    return complaint;
}

// Returns "" on a match; otherwise the label, then "actual != expected" when the type can be
// streamed, ending with "; " so complaints can be joined. For example, expect_equal("audit", 4u,
// 5u) gives "audit: 4 != 5; ".
template <class T>
std::string expect_equal(const char* what, const T& actual, const T& expected) {
    if (actual == expected) return "";
    std::ostringstream out;
    out << what;
    // The requires-expression is checked at compile time; byte vectors have no stream operator, so
    // for them only the label is written.
    if constexpr (requires(std::ostream& o) { o << actual; }) out << ": " << actual << " != " << expected;
    out << "; ";
    return out.str();
}

// Comparisons run on UTF-8 strings so that mismatches can be streamed into the complaint.
std::string narrow(const std::wstring& text) { return string_conversion::wide_to_utf8(text); }

// The variable is overwritten and the file written in the parent before any fork, so every child
// inherits both.
class settings_file : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ULVO_REGISTRY", path.c_str(), 1);
        test_support::write_bytes(path, installed);
    }

    test_support::temp_dir dir;
    // Initialised after `dir` because members are initialised in declaration order.
    std::string path = dir / "registry.reg";
};

// In the first child the provider is set before any getter and the server key is used. In the
// second, a getter runs first with no provider and gets the client value, and a provider set later
// does not change it.
TEST_F(settings_file, the_first_of_provider_and_getter_fixes_the_product_key) {
    EXPECT_EQ(in_child([] {
                  // Must come before the first getter; that getter is what fixes the key.
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  return expect_equal("server configs", narrow(settings::get_configs_dir()), std::string("/etc/ulvo"));
              }),
              "");
    EXPECT_EQ(in_child([] {
                  std::string complaint =
                      expect_equal("client configs", narrow(settings::get_configs_dir()), std::string("/client/configs"));
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  return complaint + expect_equal("configs after a late provider", narrow(settings::get_configs_dir()),
                                                  std::string("/client/configs"));
              }),
              "");
}

// Trailing slashes are cut: "bases//" becomes "/var/lib/ulvo/bases", and "Initial" is joined after
// it. The catalogue path is InstallDir joined with TextResources, and the locale "de-DE/" becomes
// "de-DE".
TEST_F(settings_file, getters_read_trim_and_join_the_installed_values) {
    EXPECT_EQ(in_child([] {
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  std::string c;
                  c += expect_equal("install", narrow(settings::get_install_path()), std::string("/usr/lib/ulvo"));
                  c += expect_equal("index", narrow(settings::get_ulvo_index_file_path()),
                                    std::string("/var/www/ulvo/index.html"));
                  c += expect_equal("bases", narrow(settings::get_bases_dir()), std::string("/var/lib/ulvo/bases"));
                  c += expect_equal("initial", narrow(settings::get_initial_base_package_directory_name()),
                                    std::string("/var/lib/ulvo/bases/Initial"));
                  c += expect_equal("logs", narrow(settings::get_logs_dir()), std::string("/var/log/ulvo"));
                  c += expect_equal("catalogue", narrow(settings::get_localization_dll_path()),
                                    std::string("/usr/lib/ulvo/messages.xml"));
                  c += expect_equal("locale", narrow(settings::get_product_language()), std::string("de-DE"));
                  c += expect_equal("key", settings::get_updates_public_key(), std::vector<std::uint8_t>{0x30, 0x82, 1, 10});
                  c += expect_equal("audit", settings::get_audit_level(), 5u);
                  // The file holds no start time, so this checks the written value reads back
                  // unchanged.
                  settings::set_on_time_update_last_start_time(1700000000);
                  c += expect_equal("start time", settings::get_on_time_update_last_start_time(), std::time_t{1700000000});
                  // The settings of the Linux layer: configured, or their defaults.
                  c += expect_equal("runtime", narrow(settings::get_runtime_dir()), std::string("/tmp/run"));
                  c += expect_equal("worker", narrow(settings::get_worker_account()), std::string("fetcher"));
                  // The admin and web groups are not in the file, so their defaults appear here.
                  c += expect_equal("admin", narrow(settings::get_admin_group()), std::string("ulvo-admin"));
                  c += expect_equal("web", narrow(settings::get_web_group()), std::string("www-data"));
                  // The batch read has to match each single getter above.
                  const settings::account_settings accounts = settings::get_account_settings();
                  c += expect_equal("batch runtime", narrow(accounts.runtime_dir), std::string("/tmp/run"));
                  c += expect_equal("batch worker", narrow(accounts.worker_account), std::string("fetcher"));
                  c += expect_equal("batch admin", narrow(accounts.admin_group), std::string("ulvo-admin"));
                  c += expect_equal("batch web", narrow(accounts.web_group), std::string("www-data"));
                  c += expect_equal("syslog", narrow(settings::get_syslog_socket()), std::string("/dev/log"));
                  // A missing CA file gives an empty optional rather than the error a missing
                  // audit level gives.
                  c += expect_equal("ca file", settings::get_trusted_ca_file().has_value(), false);
                  c += expect_equal("publisher ca", settings::get_publisher_ca_file().has_value(), false);
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"PublisherCertificateFile",
                                                           L"/etc/ulvo/publisher.pem");
                  c += expect_equal("publisher certificate", narrow(settings::get_publisher_certificate_file().value()),
                                    std::string("/etc/ulvo/publisher.pem"));
                  // With no BuiltinPublicKey value, only the key's length of 33 and a first byte
                  // of 2 or 3 are checked. A binary value then replaces it, and a text value of
                  // the same name fails with code 5175.
                  const std::vector<std::uint8_t> builtin = settings::get_builtin_public_key();
                  c += expect_equal("builtin key", builtin.size() == 33 && (builtin[0] == 2 || builtin[0] == 3), true);
                  registry_helpers::set_binary_to_registry(HKEY_LOCAL_MACHINE, server_key, L"BuiltinPublicKey", {4, 5});
                  c += expect_equal("set builtin key", settings::get_builtin_public_key(), std::vector<std::uint8_t>{4, 5});
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"BuiltinPublicKey", L"04");
                  c += expect_equal("builtin key as text", code_of([] { settings::get_builtin_public_key(); }), 5175);
                  return c;
              }),
              "");
}

// Each value of the wrong type fails with a code. A 4-byte binary time is rejected with its own
// code. Once the file holds only its header, a missing value fails with 5174, apart from the 5175
// for a wrong type.
TEST_F(settings_file, getters_have_no_defaults) {
    EXPECT_EQ(in_child([] {
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  std::string c;
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"AuditLevel", L"7");
                  c += expect_equal("audit as text", code_of([] { settings::get_audit_level(); }), 5175);
                  registry_helpers::set_binary_to_registry(HKEY_LOCAL_MACHINE, server_key, L"OnTimeUpdateLastStartTime",
                                                           {1, 2, 3, 4});
                  c += expect_equal("4-byte time", code_of([] { settings::get_on_time_update_last_start_time(); }), 5442);
                  return c;
              }),
              "");
    // Written in the parent between children; the next child reads only the header.
    test_support::write_bytes(path, "REGEDIT4\n");
    EXPECT_EQ(in_child([] {
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  return expect_equal("missing audit", code_of([] { settings::get_audit_level(); }), 5174) +
                         expect_equal("missing locale", code_of([] { settings::get_product_language(); }), 5174);
              }),
              "");
}

// A missing value gives the default constant, and a dword is read as is. Decimal text up to
// UINT64_MAX is accepted, while one past it, empty text, "-1" and "0" fail with 5175. A binary
// value fails too, and its message names the value in quotes.
TEST_F(settings_file, max_package_size_is_a_dword_or_decimal_text) {
    EXPECT_EQ(in_child([] {
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  std::string c;
                  c += expect_equal("missing", settings::get_max_package_size(), settings::default_max_package_size);
                  registry_helpers::set_dword_to_registry(HKEY_LOCAL_MACHINE, server_key.c_str(), L"MaxPackageSize",
                                                          0xfffffffe);
                  c += expect_equal("dword", settings::get_max_package_size(), std::uint64_t{0xfffffffe});
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"MaxPackageSize",
                                                           L"18446744073709551615");
                  c += expect_equal("largest text", settings::get_max_package_size(), UINT64_MAX);
                  for (const wchar_t* text : {L"18446744073709551616", L"", L"-1", L"0"}) {
                      registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"MaxPackageSize", text);
                      // The lambda captures nothing; it reads whatever text was written on the
                      // line above.
                      c += expect_equal(narrow(text).c_str(), code_of([] { settings::get_max_package_size(); }), 5175);
                  }
                  registry_helpers::set_binary_to_registry(HKEY_LOCAL_MACHINE, server_key, L"MaxPackageSize", {1});
                  try {
                      settings::get_max_package_size();
                      c += "binary: no error; ";
                  } catch (const std::system_error& e) {
                      c += expect_equal("binary", e.code().value(), 5175);
                      c += expect_equal("binary text names the value",
                                        std::string(e.what()).find("\"MaxPackageSize\"") != std::string::npos, true);
                  }
                  return c;
              }),
              "");
}

// "", "/" and "///" are empty once slashes are cut, so the default /run/ulvo is used. The event
// directory follows, with "/events" appended.
TEST_F(settings_file, a_runtime_dir_that_names_no_directory_counts_as_missing) {
    EXPECT_EQ(in_child([] {
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  // The event directory comes from the settings through this provider, so it sees
                  // the same default.
                  sync_helpers::set_runtime_directory_provider(settings::get_runtime_dir);
                  std::string c;
                  for (const wchar_t* value : {L"", L"/", L"///"}) {
                      registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"RuntimeDir", value);
                      c += expect_equal("runtime", narrow(settings::get_runtime_dir()), std::string("/run/ulvo"));
                      c += expect_equal("events", narrow(sync_helpers::get_named_event_directory()),
                                        std::string("/run/ulvo/events"));
                  }
                  return c;
              }),
              "");
}

// Names no program reads under the product's keys are found, with the setting each most likely
// stands for; names the registry folds to a known one ("\u017F" is "S", "\u0131" is "I") are read,
// so not listed.
TEST_F(settings_file, values_no_program_reads_are_found_with_the_name_they_stand_for) {
    // The installed file starts with no unread values. Each row then adds a value "1". Rows marked
    // "-" fold to a read name and must not be reported, so "maxpackagesize" shows names are
    // matched without regard to case. An empty nearest name means nothing close was found.
    // InstallDir under the suite key is unread there even though it is read under the server key.
    EXPECT_EQ(in_child([] {
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  const std::wstring suite = L"SOFTWARE\\Orvelle\\Talvern";
                  std::string c = expect_equal("none", settings::find_unread_values().size(), std::size_t{0});
                  const struct {
                      std::wstring key;
                      std::wstring name;
                      std::wstring nearest;  // L"-": a name that is read
                  } rows[] = {
                      {server_key, L"Wor\u212AerAccount", L"WorkerAccount"},  // the Kelvin sign
                      {server_key, L"\u0130nstallDir", L"InstallDir"},        // a dotted capital I
                      {server_key, L"RuntimeDir\u00A0", L"RuntimeDir"},       // a trailing no-break space
                      {server_key, L"MaxPakageSize", L"MaxPackageSize"},
                      {server_key, L"Blob", L""},
                      {suite, L"ProductLocal", L"ProductLocale"},
                      {suite, L"InstallDir", L""},
                      {server_key, L"Ba\u017FesDir", L"-"},
                      {server_key, L"\u0131nstallDir", L"-"},
                      {server_key, L"\u017Fyslog\u017Focket", L"-"},
                      {server_key, L"maxpackagesize", L"-"},
                  };
                  std::vector<settings::unread_value> expected;
                  for (const auto& row : rows) {
                      registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, row.key, row.name, L"1");
                      if (row.nearest != L"-") expected.push_back({row.key, row.name, row.nearest});
                  }
                  // The product key's first, each in the file's order.
                  std::stable_partition(expected.begin(), expected.end(),
                                        [](const settings::unread_value& v) { return v.key_path == server_key; });
                  const std::vector<settings::unread_value> found = settings::find_unread_values();
                  c += expect_equal("count", found.size(), expected.size());
                  // Bounded by the smaller size so a count mismatch, already recorded, cannot
                  // index past either vector.
                  for (std::size_t i = 0; i < std::min(found.size(), expected.size()); ++i) {
                      c += expect_equal("key", narrow(found[i].key_path), narrow(expected[i].key_path));
                      c += expect_equal("name", narrow(found[i].name), narrow(expected[i].name));
                      c += expect_equal("nearest", narrow(found[i].nearest), narrow(expected[i].nearest));
                  }
                  return c;
              }),
              "");
}

// An unreadable name fails and nothing is kept. The first good name, "a.xml", is then kept even
// after TextResources changes. InstallDir is still read on each call, so changing it gives
// "/opt/u/a.xml".
TEST_F(settings_file, the_catalogue_name_is_kept_after_the_first_good_read_only) {
    EXPECT_EQ(in_child([] {
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  registry_helpers::set_binary_to_registry(HKEY_LOCAL_MACHINE, server_key, L"TextResources", {});
                  std::string c = expect_equal("unreadable name", code_of([] { settings::get_localization_dll_path(); }), 5175);
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"TextResources", L"a.xml");
                  c += expect_equal("first", narrow(settings::get_localization_dll_path()), std::string("/usr/lib/ulvo/a.xml"));
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"TextResources", L"b.xml");
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"InstallDir", L"/opt/u");
                  c += expect_equal("later", narrow(settings::get_localization_dll_path()), std::string("/opt/u/a.xml"));
                  return c;
              }),
              "");
}

// Eight threads fetch the registry object and the catalogue name at once; all must get the same
// pointer and "messages.xml".
TEST_F(settings_file, one_registry_object_serves_every_thread_and_a_fake_can_take_its_place) {
    EXPECT_EQ(in_child([] {
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  std::vector<std::shared_ptr<settings::registry>> seen(8);
                  std::vector<std::wstring> names(8);
                  std::vector<std::thread> threads;
                  for (std::size_t i = 0; i < seen.size(); ++i) {
                      threads.emplace_back([&, i] {
                          seen[i] = settings::details::get_registry();
                          names[i] = product_names::get_localization_dll_name();
                      });
                  }
                  for (auto& t : threads) t.join();
                  std::string c;
                  for (const auto& r : seen) c += expect_equal("instance", r.get(), seen[0].get());
                  for (const auto& n : names) c += expect_equal("catalogue name", narrow(n), std::string("messages.xml"));
                  return c;
              }),
              "");
    // Overrides only get_dword, which returns 42 for any key and name.
    struct fake : settings::details::registry_impl {
        std::uint32_t get_dword(const settings::HKEY&, const std::wstring&, const std::wstring&) override { return 42; }
    };
    EXPECT_EQ(in_child([] {
                  // Installed before any getter in this child, so the audit level comes from the
                  // fake, not the file, without a provider being set.
                  settings::details::install_registry(std::make_shared<fake>());
                  return expect_equal("fake audit", settings::get_audit_level(), 42u);
              }),
              "");
}

// The catalogue path is split at its last slash into InstallDir and TextResources, so that joining
// them gives the real catalogue file. The strings are built before the fork and captured by
// reference into the child's copy.
TEST_F(settings_file, the_installed_providers_read_the_settings) {
    const std::string catalogue = ULVO_MESSAGE_CATALOGUE;
    const std::size_t slash = catalogue.rfind('/');
    const std::wstring runtime = dir.wide("run");
    EXPECT_EQ(in_child([&] {
                  settings::set_product_key_provider(product_names::get_server_registry_key_path);
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"InstallDir",
                                                           string_conversion::utf8_to_wide(catalogue.substr(0, slash)));
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"TextResources",
                                                           string_conversion::utf8_to_wide(catalogue.substr(slash + 1)));
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvelle\\Talvern",
                                                           L"ProductLocale", L"en-US");
                  registry_helpers::set_string_to_registry(HKEY_LOCAL_MACHINE, server_key, L"RuntimeDir", runtime);
                  // Connects localization and the event directory to these settings; the values it
                  // needs are written just before.
                  settings::install_setting_providers();
                  std::string c;
                  // A non-null handle means the catalogue at the joined path was loaded.
                  c += expect_equal("catalogue loaded", localization::get_instance_hmodule() != nullptr, true);
                  // The language id has to come from the "en-US" locale written above.
                  c += expect_equal("language", static_cast<unsigned>(localization::get_product_language_id_for_application()),
                                    0x409u);
                  // The event directory follows the RuntimeDir written above, with "/events"
                  // appended.
                  c += expect_equal("events", narrow(sync_helpers::get_named_event_directory()),
                                    narrow(runtime + L"/events"));
                  return c;
              }),
              "");
}

}  // namespace
