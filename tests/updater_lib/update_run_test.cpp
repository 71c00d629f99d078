// The worker's update run over a directory source, and the pull functions it uses.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "directory_source.h"
#include "error_lib/application_exception.h"
#include "support/error_code.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/update_download_and_check.h"
#include "updater_lib/worker/update_file_getter.h"

namespace {

using test_support::code_of;
using names = std::vector<std::string>;

class update_run : public testing::Test {
protected:
    void SetUp() override {
        // "run" becomes the runtime directory where the sync helpers make the named stop event,
        // and "dest" and "utils" receive the pulled files.
        for (const char* name : {"dest", "utils", "run"}) std::filesystem::create_directory(dir / name);
        const std::wstring runtime = dir.wide("run");
        sync_helpers::set_runtime_directory_provider([runtime] { return runtime; });
        // stop_event_name, handed to each run as its stop event, names the event created here.
        // Setting this handle is how the tests cancel a run.
        stop_event = sync_helpers::create_random_name_event(stop_event_name, nullptr);
    }
    void TearDown() override {
        // The event is released and the provider cleared, so no later test uses this test's
        // directory.
        stop_event.reset();
        sync_helpers::set_runtime_directory_provider(nullptr);
    }

    updater::fetchwright_parameters parameters(bool server) const {
        updater::fetchwright_parameters p;
        // Server mode adds a utility source and a utility destination; client mode leaves both
        // empty.
        p.update_mode = server ? updater::update_mode::server : updater::update_mode::client;
        p.source.update_source = updater::update_source_type::directory;
        p.source.filesystem.source_directory = dir.wide("source");
        p.source.filesystem.source_directory_for_utils = server ? dir.wide("utility_source") : L"";
        p.source.https.file_download_timeout_sec = 60;
        p.destination_directory = dir.wide("dest");
        p.destination_directory_for_utils = server ? dir.wide("utils") : L"";
        // The stored date is earlier than the package's, so a run with no edits copies it. The "up
        // to date" and "older than the previous release" rows move it forward.
        p.previous_updates_release_date = L"2021-01-01T00:00:00Z";
        p.stop_event_name = stop_event_name;
        p.public_key = worker_test::first_key().public_octets();
        return p;
    }

    // A static function, so it can be passed to run_update as the source of the built-in key
    // without any fixture state.
    static updater::public_key_t builtin_key() { return worker_test::second_key().public_octets(); }

    test_support::temp_dir dir;
    std::wstring stop_event_name;
    handle_holder stop_event;
};

TEST_F(update_run, outcomes_over_a_directory_source) {
    const std::string date = worker_test::release_date;
    const std::string package = worker_test::package_name;
    const std::string utility = worker_test::utility_name;
    struct row {
        const char* what;
        std::function<void(worker_test::source_layout&, updater::fetchwright_parameters&)> edit;
        int result;  // the exit code, or the error's code when above 0
        names destination;
        names utilities;
        // The run's result lines: release date, package path in dest, utility path or empty, and
        // version. They are empty when the run ends without copying.
        std::vector<std::wstring> lines;
        bool server = false;
        bool cancel_first = false;
        const wchar_t* cancel_after = nullptr;  // the remote name after whose pull the task is canceled
    };
    const std::wstring wide_date(date.begin(), date.end());
    const std::wstring package_path = dir.wide("dest/" + package);
    const std::wstring wide_package(package.begin(), package.end());
    // Exit codes seen: 0 for a copied package, -2 when nothing newer is offered and -3 when
    // canceled; thrown codes above 0 are compared in the same column. In client mode a named
    // utility is neither pulled nor reported. The product line is compared case-sensitively, so
    // Antimalware gives 5651. A lone info.txt gives 5656. An info2.txt over 64 KiB gives 5316. A
    // missing package gives 2, as a missing file does in the directory pulls below.
    const row rows[] = {
        {"up to date", [&](auto&, auto& p) { p.previous_updates_release_date = wide_date; }, -2, {}, {}, {}},
        {"older than the previous release", [](auto&, auto& p) { p.previous_updates_release_date = L"2022-01-01T00:00:00Z"; },
         -2, {}, {}, {}},
        {"new", [](auto&, auto&) {}, 0, {package}, {}, {wide_date, package_path, L"", L"1.2.3"}},
        {"first update of the service", [](auto&, auto& p) { p.previous_updates_release_date.clear(); }, 0, {package}, {},
         {wide_date, package_path, L"", L"1.2.3"}},
        {"with the information files", [](auto&, auto& p) { p.copy_info_txt = true; }, 0,
         {package, "info.txt", "info2.txt"}, {}, {wide_date, package_path, L"", L"1.2.3"}},
        {"with info2.txt only", [](auto& s, auto& p) {
             p.copy_info_txt = true;
             // With info.txt gone, only info2.txt is copied and the run still succeeds.
             s.info.reset();
         }, 0, {package, "info2.txt"}, {}, {wide_date, package_path, L"", L"1.2.3"}},
        {"a utility in client mode", [&](auto& s, auto&) { s.info2 = "antimalware\n" + date + "\n" + package + "\n" + utility; }, 0,
         {package}, {}, {wide_date, package_path, L"", L"1.2.3"}},
        {"a utility in server mode", [&](auto& s, auto&) { s.info2 = "antimalware\n" + date + "\n" + package + "\n" + utility; }, 0,
         {package}, {utility},
         {wide_date, package_path, dir.wide("utils/" + utility), L"1.2.3"}, true},
        {"the product", [&](auto& s, auto&) { s.info2 = "antimalware\n" + date + "\n" + package + "\n"; }, 0, {package},
         {}, {wide_date, package_path, L"", L"1.2.3"}},
        {"another product", [&](auto& s, auto&) { s.info2 = "Antimalware\n" + date + "\n" + package + "\n"; }, 5651, {},
         {}, {}},
        {"only info.txt", [](auto& s, auto&) { s.info2.reset(); }, 5656, {}, {}, {}},
        {"neither information file", [](auto& s, auto&) {
             // Losing both information files gives 5655, while losing only info2.txt gives 5656,
             // so the two cases are reported apart.
             s.info2.reset();
             s.info.reset();
         }, 5655, {}, {}, {}},
        {"a large info2.txt", [&](auto& s, auto&) { s.info2 = "\n" + date + "\n" + package + "\n" + std::string(65536, '\n'); },
         5316, {}, {}, {}},
        {"a malformed info2.txt", [](auto& s, auto&) { s.info2 = "2009-01-01T00:00:00Z\npkg\n"; }, 5354, {}, {}, {}},
        {"the package missing", [](auto& s, auto&) { s.with_package = false; }, 2, {}, {}, {}},
        {"another compatibility version requested", [](auto&, auto& p) { p.version_of_update_compatibility = 1; }, 5387,
         {}, {}, {}},
        {"a package of another compatibility version", [](auto& s, auto&) { s.compatibility_version = 1; }, 5362, {}, {},
         {}},
        {"a tampered package", [](auto& s, auto&) { s.tampered = true; }, 5362, {}, {}, {}},
        // The signed header decides: an older package under a newer claimed date is refused.
        {"an older package claimed newer", [&](auto& s, auto&) { s.info2 = "\n2024-06-01T00:00:00Z\n" + package + "\n"; },
         5354, {}, {}, {}},
        {"a claimed date in 2099", [&](auto& s, auto&) { s.info2 = "\n2099-01-01T00:00:00Z\n" + package + "\n"; }, 5354,
         {}, {}, {}},
        {"the current release spelt another way", [](auto&, auto& p) { p.previous_updates_release_date = L"2021/07/04T10:00:00Z"; },
         -2, {}, {}, {}},
        // Names the service owns, or that are not plain names, are refused before any pull.
        {"a publishing temporary as the package", [&](auto& s, auto&) { s.info2 = "\n" + date + "\n.info2.txt.publishing\n"; },
         5173, {}, {}, {}},
        {"an information file as the package", [&](auto& s, auto&) { s.info2 = "\n" + date + "\nINFO.txt\n"; }, 5173, {},
         {}, {}},
        {"a parent directory as the package", [&](auto& s, auto&) { s.info2 = "\n" + date + "\n..\n"; }, 5173, {}, {}, {}},
        {"a control character in the package", [&](auto& s, auto&) { s.info2 = "\n" + date + "\na\tb\n"; }, 5173, {}, {},
         {}},
        {"a long package name", [&](auto& s, auto&) { s.info2 = "\n" + date + "\n" + std::string(256, 'a') + "\n"; }, 5173,
         {}, {}, {}},
        {"info2.txt as the utility", [&](auto& s, auto&) { s.info2 = "antimalware\n" + date + "\n" + package + "\ninfo2.txt"; },
         5173, {}, {}, {}, true},
        {"canceled before the run", [](auto&, auto&) {}, -3, {}, {}, {}, false, true},
        {"canceled between two pulls", [](auto&, auto&) {}, -3, {}, {}, {}, false, false, L"info2.txt"},
        {"canceled before the utility", [&](auto& s, auto&) { s.info2 = "antimalware\n" + date + "\n" + package + "\n" + utility; },
         -3, {}, {}, {}, true, false, wide_package.c_str()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from an empty source and fresh destinations, and the event is reset so
        // an earlier row's cancel does not carry over.
        std::filesystem::remove_all(dir / "source");
        std::filesystem::remove_all(dir / "utility_source");
        for (const char* name : {"dest", "utils"}) {
            std::filesystem::remove_all(dir / name);
            std::filesystem::create_directory(dir / name);
        }
        sync_helpers::reset_event(stop_event);
        worker_test::source_layout layout;
        updater::fetchwright_parameters p = parameters(r.server);
        // The edit runs before the source is written, so layout changes reach the files on disk.
        r.edit(layout, p);
        worker_test::write_source(dir / "source", dir / "utility_source", layout);
        // Setting the event before the run starts makes the run end with -3 before any file is
        // copied.
        if (r.cancel_first) sync_helpers::set_event(stop_event);
        updater::details::run_hooks hooks;
        if (r.cancel_after != nullptr) {
            // The hook gets each remote name after its pull. Setting the event there cancels
            // before the next pull: after info2.txt in one row, after the package in another.
            hooks.after_pull = [&](const std::wstring& name) {
                if (name == r.cancel_after) sync_helpers::set_event(stop_event);
            };
        }
        updater::update_result result;
        // On a throw, result stays default, so its empty lines are compared with the empty lines
        // of the error rows.
        const int code = code_of([&] { result = updater::details::run_update(p, builtin_key, hooks); });
        EXPECT_EQ(code == -1 ? result.exit_code : code, r.result);
        EXPECT_EQ(result.lines, r.lines);
        // Every row that ends in an error or a cancel expects no entries, so nothing partial is
        // left in either destination.
        EXPECT_EQ(worker_test::entries_of(dir / "dest"), r.destination);
        EXPECT_EQ(worker_test::entries_of(dir / "utils"), r.utilities);
        // The source is only read.
        if (layout.info2) {
            EXPECT_TRUE(test_support::exists(dir / "source/info2.txt"));
        }
    }
}

// Whoever fills a directory source may place anything under the names the run copies: only a
// regular file within the size bound is copied, and nothing blocks on what is not one.
TEST_F(update_run, a_directory_source_copies_only_regular_files_within_the_bound) {
    const std::string package = worker_test::package_name;
    struct row {
        const char* what;
        std::function<void(const std::string& path)> place;
        int code;
    };
    // A code of -1 here means any failure: the run must throw something. A FIFO and a directory
    // give 87. A link is refused even when it points to a regular file.
    const row rows[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, 87},
        {"a socket",
         [](const std::string& path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(path.size(), sizeof address.sun_path);
             // The copy includes the terminating NUL, and the assertion above keeps it inside
             // sun_path.
             std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
             // bind creates the socket file at the path, and closing the descriptor leaves that
             // file in place.
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         -1},
        {"a directory", [](const std::string& path) { std::filesystem::create_directory(path); }, 87},
        {"a link to a device", [](const std::string& path) { ::symlink("/dev/zero", path.c_str()); }, -1},
        {"a link to a regular file", [this](const std::string& path) {
             // The link's target lies outside the source directory.
             test_support::write_bytes(dir / "elsewhere", "x");
             ::symlink((dir / "elsewhere").c_str(), path.c_str());
         }, -1},
        {"a sparse file of 4 GiB", [](const std::string& path) {
             test_support::write_bytes(path, "");
             // truncate stretches the empty file to 4 << 30 = 4294967296 bytes without writing
             // them, so the size check is reached without filling the disk.
             ASSERT_EQ(::truncate(path.c_str(), std::int64_t{4} << 30), 0);
         }, 5316},
    };
    for (const row& r : rows) {
        // Each object is placed once as the information file and once as the package.
        for (const std::string& name : {std::string("info2.txt"), package}) {
            SCOPED_TRACE(std::string(r.what) + " as " + name);
            if (name == "info2.txt" && r.code == 5316) continue;  // the information files have their own bound
            std::filesystem::remove_all(dir / "source");
            std::filesystem::remove_all(dir / "utility_source");
            std::filesystem::remove_all(dir / "elsewhere");
            std::filesystem::remove_all(dir / "dest");
            std::filesystem::create_directory(dir / "dest");
            sync_helpers::reset_event(stop_event);
            // The source is written with the default layout, and then the named file is swapped
            // for the placed object.
            worker_test::write_source(dir / "source", dir / "utility_source", {});
            std::filesystem::remove(dir / ("source/" + name));
            r.place(dir / ("source/" + name));
            const auto started = std::chrono::steady_clock::now();
            const int code = code_of([&] { updater::details::run_update(parameters(false), builtin_key, {}); });
            // Besides throwing, the run must not end with the success code 0.
            if (r.code == -1) {
                EXPECT_NE(code, -1);
                EXPECT_NE(code, 0);
            } else {
                EXPECT_EQ(code, r.code);
            }
            if (r.code == 5316) {
                // The bound of a package is a setting, and the failure names it with the sizes.
                try {
                    // 1073741824 is 2^30 bytes, a quarter of the placed file's size.
                    updater::details::run_update(parameters(false), builtin_key, {});
                } catch (const std::system_error& e) {
                    EXPECT_STREQ(e.what(), ("File is larger than allowed. " + (dir / ("source/" + name)) + " has " +
                                            std::to_string(std::int64_t{4} << 30) +
                                            " bytes, and at most 1073741824 are allowed. The file is " + name +
                                            "; the limit of 1073741824 bytes is the setting MaxPackageSize.")
                                               .c_str());
                }
            }
            // The 20-second bound shows the run neither waits on a FIFO nor keeps reading a
            // device.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
            EXPECT_EQ(worker_test::entries_of(dir / "dest"), names{});
        }
    }
}

// Reuses update_run's setup, with its directories and stop event, under its own name.
class pull_functions : public update_run {};

TEST_F(pull_functions, directory_pulls) {
    using updater::files_type;
    worker_test::write_source(dir / "source", dir / "utility_source", {});
    updater::update_source_parameters source = parameters(true).source;
    const updater::pull_file_function pull = updater::get_pull_file_function(source, files_type::update_files, dir.wide("dest"));
    const updater::pull_file_function pull_utility =
        updater::get_pull_file_function(source, files_type::update_utilities, dir.wide("utils"));
    // Later changes of the caller's record do not reach the functions.
    source.filesystem.source_directory = dir.wide("elsewhere");
    // The token opens the stop event by name, so setting the event later shows up as cancellation
    // in the pulls.
    const updater::cancellation_token token(sync_helpers::open_event_for_sync(stop_event_name));

    // The remote name is read from the source directory. The result is the destination directory
    // joined with the local name.
    EXPECT_EQ(pull(L"info2.txt", L"a.part", token, 0, 65536), dir.wide("dest/a.part"));
    EXPECT_EQ(test_support::read_bytes(dir / "dest/a.part"), test_support::read_bytes(dir / "source/info2.txt"));
    // The utility function reads from the utility source and writes to "utils", here with no bound
    // on size.
    EXPECT_EQ(pull_utility(L"updater_util.exe", L"u", token, 0, std::nullopt), dir.wide("utils/u"));
    // An empty remote name is refused with 5157.
    EXPECT_EQ(code_of([&] { pull(L"", L"b", token, 0, std::nullopt); }), 5157);
    EXPECT_EQ(code_of([&] { pull(L"missing", L"b", token, 0, 65536); }), 2);
    // The administrator reads which file the source lacks.
    try {
        pull(L"missing", L"b", token, 0, 65536);
    } catch (const std::exception& e) {
        EXPECT_THAT(std::string(e.what()), testing::HasSubstr("Could not copy " + (dir / "source/missing") + " to "));
    }
    // A 4-byte bound, smaller than info2.txt, gives 5316, and no partial file b is left.
    EXPECT_EQ(code_of([&] { pull(L"info2.txt", L"b", token, 0, 4); }), 5316);
    EXPECT_FALSE(test_support::exists(dir / "dest/b"));
    sync_helpers::set_event(stop_event);
    // Once the event is set, a pull gives 5391 and writes no file.
    EXPECT_EQ(code_of([&] { pull(L"info2.txt", L"b", token, 0, std::nullopt); }), 5391);
    EXPECT_FALSE(test_support::exists(dir / "dest/b"));

    // "elsewhere" was never created, so building the function fails with 5368 at once rather than
    // at the first pull.
    EXPECT_EQ(code_of([&] { updater::get_pull_file_function(source, files_type::update_files, dir.wide("dest")); }), 5368);
    EXPECT_EQ(code_of([&] { updater::get_pull_file_function(source, static_cast<files_type>(2), dir.wide("dest")); }), 5366);
    // An update_source value of 2 gives 5366, the same code as a bad files_type.
    source.update_source = static_cast<updater::update_source_type>(2);
    EXPECT_EQ(code_of([&] { updater::get_pull_file_function(source, files_type::update_files, dir.wide("dest")); }), 5366);
}

TEST_F(pull_functions, https_pulls_check_their_host_first) {
    using updater::files_type;
    updater::update_source_parameters source;
    source.update_source = updater::update_source_type::https;
    source.https.host_domain_name = L"127.0.0.1";
    source.https.host_domain_name_for_utils = L"localhost";
    // Building the update-files function checks only host_domain_name, so the refused utility host
    // does not stop it.
    EXPECT_EQ(code_of([&] { updater::get_pull_file_function(source, files_type::update_files, dir.wide("dest")); }), -1);
    // The utility function checks host_domain_name_for_utils when it is built, and localhost gives
    // 5352.
    EXPECT_EQ(code_of([&] { updater::get_pull_file_function(source, files_type::update_utilities, dir.wide("dest")); }),
              5352);
}

}  // namespace
