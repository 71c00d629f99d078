/*
 * Drives the update task of the update service from start to finish and checks what it leaves
 * behind: the database rows, the files under bases/0, index.html, the events and the staging root.
 * Each test starts a task through the fixture's helpers, and a worker delivers a package and a
 * utility into a staging directory of that task's own. Failure cases compare a snapshot taken
 * before the run with one taken after, and nearly every test expects the staging root to be empty
 * at the end. A step hook, which the service calls at named steps, lets tests throw faults,
 * measure disk use or, in update_recovery, copy the on-disk state in the middle of a task and
 * start a fresh service over it. The last group swaps the worker manager for the real one, which
 * runs a signed worker program that a control file drives.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/default_update_server.h"
#include "common/path_helpers.h"
#include "common/product_names.h"
#include "common/registry_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/message_format.h"
#include "fake_manager.h"
#include "package_writer/package_writer.h"
#include "persistence_lib/raw_sqlite.h"
#include "support/ec_test_keys.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "update_run_fixture.h"
#include "updater_lib/release_date_rows.h"
#include "updater_lib/updater_common.h"

namespace {

using namespace management::updates;
using service_test::fake_run;
using test_support::from_hex;
using service_test::snapshot;
using testing::HasSubstr;

// Adds helpers for writing MaxPackageSize to the shared fixture, so tests can set the limit either
// as a DWORD or as a string value.
class update_run : public service_test::update_run_fixture {
protected:
    // The key the fixture's values lie under: the test process reads the client form's.
    static std::wstring product_key() { return product_names::get_client_registry_key_path(); }
    // Writes MaxPackageSize as a string value. The tests below show that decimal text works like
    // the DWORD and that text such as "1 GiB" is refused.
    static void set_max_package_size_text(const std::wstring& text) {
        registry_helpers::set_string_to_registry(registry_helpers::HKEY_LOCAL_MACHINE, product_key(), L"MaxPackageSize",
                                                 text);
    }
};

// A first update fills each table with exactly one row, makes id 1 current, stores byte-identical
// copies of what the worker delivered, writes both information files and the index link, and
// empties staging.
TEST_F(update_run, a_new_version_is_stored_accepted_made_current_and_published) {
    const fake_run run = new_version("1.0.1");
    ASSERT_EQ(run_task(run), task_state_t::completed);

    test_support::raw_db db(database_path());
    // Packages are stored under bases/0 and utilities under bases/0/utils. The stored name is the
    // one the worker reported, because nothing held that name yet.
    const std::string package_path = dir / "bases/0/bases.pkg";
    const std::string utility_path = dir / "bases/0/utils/tool-1.0.1.exe";
    // Each row comes back with its columns joined by '|': the header's release date (not the
    // version), the full stored path, status 0 and the version string.
    EXPECT_EQ(db.rows("select update_version_string, package_file_path, package_status, package_version_string "
                      "from update_packages_list;"),
              std::vector<std::string>{"2021-07-04T10:00:00Z|" + package_path + "|0|1.0.1"});
    EXPECT_EQ(db.rows("select util_file_path from update_utils_list;"), std::vector<std::string>{utility_path});
    // The engine info row holds zero for both dates and the package version as the engine version.
    EXPECT_EQ(db.rows("select license_expiration_date, engine_date, engine_version from update_packages_engine_info;"),
              std::vector<std::string>{"0|0|1.0.1"});
    // The first stored package gets id 1, and that id becomes current.
    EXPECT_EQ(service->get_current_update_id(), 1);
    EXPECT_EQ(test_support::read_bytes(package_path), run.package_bytes);
    EXPECT_EQ(test_support::read_bytes(utility_path), run.utility_bytes);
    // The service writes the information files itself, in the four-line form whose utility every
    // reader (a downstream mirror's worker included) takes.
    const std::string info2 = test_support::read_bytes(dir / "bases/0/info2.txt");
    // The lines are the product name, the release date, the package file name and the utility file
    // name, with no trailing newline.
    EXPECT_EQ(info2, "antimalware\n2021-07-04T10:00:00Z\nbases.pkg\ntool-1.0.1.exe");
    // The updater's own parser must find the utility name in the written text, which ties the
    // written form to the form that readers parse.
    EXPECT_EQ(updater::deserialize_update_information({info2.begin(), info2.end()}).update_util_file_name,
              L"tool-1.0.1.exe");
    // info.txt keeps the three-line form, with an empty first line and a trailing newline. It
    // names no utility.
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/info.txt"), "\n2021-07-04T10:00:00Z\nbases.pkg\n");
    // The index page links the utility under the update/0/utils path, not under the on-disk bases
    // directory name.
    EXPECT_THAT(test_support::read_bytes(dir / "index.html"), HasSubstr("href=\"update/0/utils/tool-1.0.1.exe\""));
    EXPECT_TRUE(staging_is_empty());

    // The worker got its own staging directories outside the bases directory, under a name made of
    // 128 random bits (not the task's number, which other processes can guess), in a staging
    // directory that no other account may list.
    const service_test::fake_call call = workers.calls().at(0);
    // The fake records each call. The prefix check shows the task's directory sits under
    // configs/staging/, outside bases.
    const std::wstring staging = dir.wide("configs/staging/");
    ASSERT_EQ(call.package_directory.substr(0, staging.size()), staging);
    // Exactly 32 lowercase hex digits (128 bits) must follow the prefix, with nothing else after
    // them.
    EXPECT_TRUE(std::regex_match(call.package_directory.substr(staging.size()), std::wregex(L"[0-9a-f]{32}")))
        << string_conversion::wide_to_utf8(call.package_directory);
    // The utilities directory is a child of the package directory, so removing one tree clears
    // both.
    EXPECT_EQ(call.utils_directory, call.package_directory + L"/utils");
    struct stat root {};
    ASSERT_EQ(::stat((dir / "configs/staging").c_str(), &root), 0);
    // The mask 07777 keeps the permission bits together with setuid, setgid and sticky. 0711 lets
    // other accounts traverse the root but not list it, so reaching a task's directory needs its
    // random name.
    EXPECT_EQ(root.st_mode & 07777, 0711u);
    EXPECT_TRUE(call.copy_info_txt);
    EXPECT_EQ(call.previous_release_date, L"");  // the first update has no current package

    // Exactly one event of this code is emitted. Its last tab-separated fields are the task id, an
    // empty field and the version.
    const std::vector<std::string> updated = events("0x0202012F");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_THAT(updated[0], testing::EndsWith("\t" + std::to_string(last_task) + "\t\t1.0.1"));
    // One event of this second code is also emitted on success.
    EXPECT_EQ(events("0x0202012E").size(), 1u);
}

// Once a package is current, every outcome in the table leaves the snapshot equal to the one taken
// after the first update and empties staging. Only the final state and the last event differ.
TEST_F(update_run, outcomes_other_than_a_new_package_change_nothing) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    const snapshot before = take_snapshot();

    // One table entry: a label for the trace, the run the worker plays, the expected final state,
    // and the code and optional text of the last event.
    struct row {
        const char* what;
        fake_run run;
        task_state_t state;
        const char* event;  // the task's last event
        const char* text;   // what that event says, after the task id
    };
    fake_run up_to_date;
    up_to_date.completion = updater::fetchwright_completion::up_to_date;
    fake_run canceled;
    canceled.completion = updater::fetchwright_completion::canceled;
    fake_run worker_failed;
    worker_failed.completion = updater::fetchwright_completion::failed;
    fake_run worker_error;
    // A non-zero worker_error makes the worker return its own error code instead of a completion.
    // It is reported with the same text as a failed completion.
    worker_error.worker_error = 5405;
    fake_run no_package_path = new_version("1.0.2");
    // An empty reported package path fails with the empty-information text before any file is
    // looked up.
    no_package_path.reported_package = L"";
    fake_run outside = new_version("1.0.2");
    // A real file outside the staging directory is refused as though it did not exist.
    outside.reported_package = dir.wide("index.html");
    fake_run linked = new_version("1.0.2");
    // A name directly under the staging root, not inside this task's own directory, is refused
    // with the same text as a path outside.
    linked.reported_package = dir.wide("configs/staging/") + L"link.pkg";
    fake_run linked_in_staging = new_version("1.0.2");
    // Just before the report, the package is renamed and a relative symbolic link is placed under
    // its old name. The reported path is then inside staging but is a link, and the service
    // refuses it instead of following it.
    linked_in_staging.before_report = [](const std::string& staging) {
        ::rename((staging + "/bases.pkg").c_str(), (staging + "/real.pkg").c_str());
        ::symlink("real.pkg", (staging + "/bases.pkg").c_str());
    };
    fake_run utility_outside = new_version("1.0.2");
    // The reported utility path is held to the same rule as the package path.
    utility_outside.reported_utility = dir.wide("index.html");
    fake_run corrupt = new_version("1.0.2");
    // Flipping one bit in the middle of the package makes verification fail. The event text is not
    // checked for this row.
    corrupt.package_bytes[corrupt.package_bytes.size() / 2] ^= 1;
    // This run has the same release date as the stored package but another name and version. The
    // date decides, so the task ends up to date and stores nothing.
    fake_run already_stored = new_version("1.0.9", "other.pkg", "2021-07-04T10:00:00Z");
    // An earlier release date than the current package fails date verification.
    fake_run older = new_version("0.9", "older.pkg", "2021-07-03T10:00:00Z");

    const std::vector<row> rows{
        {"up to date", up_to_date, task_state_t::completed, "0x02020133", nullptr},
        {"a stored release under another name and version", already_stored, task_state_t::completed, "0x02020133",
         nullptr},
        {"older than the current package", older, task_state_t::failed, "0xC2020130", "Date/time verification failed."},
        {"canceled", canceled, task_state_t::canceled, "0xC2020130", "The operation was canceled."},
        {"worker failed", worker_failed, task_state_t::failed, "0xC2020130", "Cannot get update package."},
        {"worker's own error", worker_error, task_state_t::failed, "0xC2020130", "Cannot get update package."},
        {"no package path", no_package_path, task_state_t::failed, "0xC2020130", "Update information is empty."},
        {"package outside staging", outside, task_state_t::failed, "0xC2020130", "Downloaded file does not exist."},
        {"link outside staging", linked, task_state_t::failed, "0xC2020130", "Downloaded file does not exist."},
        {"link inside staging", linked_in_staging, task_state_t::failed, "0xC2020130",
         "The package \"bases.pkg\" that the worker reported is a symbolic link, which is never followed."},
        {"utility outside staging", utility_outside, task_state_t::failed, "0xC2020130", "Downloaded file does not exist."},
        {"corrupt package", corrupt, task_state_t::failed, "0xC2020130", nullptr},
    };
    // Every row runs against the same stored state, so each after-snapshot must equal the single
    // one taken before the loop.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run_task(r.run), r.state);
        EXPECT_EQ(take_snapshot(), before);
        EXPECT_TRUE(staging_is_empty());
        const std::vector<std::string> last = events(r.event);
        ASSERT_FALSE(last.empty());
        if (r.text != nullptr) {
            // The text sits between tabs and is followed by an empty field and then the task id.
            EXPECT_THAT(last.back(), HasSubstr("\t" + std::string(r.text) + "\t\t" + std::to_string(last_task)));
        }
    }
    // Each worker call carries the current package's release date. After the first update, that is
    // the first update's date.
    EXPECT_EQ(workers.calls().back().previous_release_date, L"2021-07-04T10:00:00Z");
}

// The rows every layer decides (release_date_rows.h), through the update task: with the stored
// release the only one, the worker delivers a package signed at the offered date and reports
// that date as its source spelt it. Only a later release is stored; the stored one, however
// spelt, ends up to date; an earlier one is refused; a header whose day its month does not have
// is a bad package.
TEST_F(update_run, only_a_later_release_is_stored_and_a_day_its_month_lacks_is_a_bad_package) {
    using release_date_rows::verdict;
    // For each row, the tables are emptied, one release is stored, another is offered, and the
    // outcome is compared with the row's verdict.
    for (const release_date_rows::row& r : release_date_rows::rows()) {
        SCOPED_TRACE(r.what);
        // The service is dropped before its rows are deleted and restarted afterwards, so the next
        // start works from the emptied tables.
        service.reset();
        test_support::raw_db(database_path())
            .must("delete from update_packages_engine_info; delete from update_utils_list; "
                  "delete from update_current_package_id; delete from update_packages_list;");
        restart();
        const std::string stored = release_date_rows::canonical(r.stored);
        updater::date_time_t storable = release_date_rows::parsed(r.stored);
        // A run cannot store a date whose day its month lacks, so the day before is stored and the
        // row is rewritten afterwards.
        const bool written_before = !updater::day_fits_month(storable);
        if (written_before) --storable.day;  // stored the day before, then rewritten as an older store wrote it
        const std::wstring storable_text = updater::updates_release_date_from_date_time_t(storable);
        ASSERT_EQ(run_task(new_version("", "stored.pkg", string_conversion::wide_to_utf8(storable_text))),
                  task_state_t::completed);
        if (written_before) {
            // Writes the canonical spelling of the stored date straight into the row, the way an
            // older store would have left it.
            test_support::raw_db(database_path()).must("update update_packages_list set update_version_string = '" +
                                                       stored + "';");
        }
        const snapshot before = take_snapshot();
        // The offer's package header carries the canonical date, while release_date and info2
        // carry the date as the source spelt it.
        fake_run offered = new_version("", "offered.pkg", release_date_rows::canonical(r.offered));
        offered.release_date = r.offered;
        offered.info2 = std::string(r.offered) + "\n" + offered.package_name;
        // Counted before the run, so the check below sees exactly one new up-to-date event.
        const std::size_t up_to_date = events("0x02020133").size();

        const task_state_t state = run_task(offered);
        // The worker is always told the canonical spelling of the stored date, whichever way the
        // row was written.
        EXPECT_EQ(workers.calls().back().previous_release_date, string_conversion::utf8_to_wide(stored));
        EXPECT_TRUE(staging_is_empty());
        // Only a later release is stored: two packages then exist, and the current one carries the
        // offered date in canonical form.
        if (r.expected == verdict::later) {
            EXPECT_EQ(state, task_state_t::completed);
            EXPECT_EQ(service->get_update_package_ids().size(), 2u);
            EXPECT_EQ(field::update_version_string(service->get_current_update_info()),
                      string_conversion::utf8_to_wide(release_date_rows::canonical(r.offered)));
            continue;
        }
        EXPECT_EQ(take_snapshot(), before);
        // The same release, however it is spelt, completes, changes nothing and adds one
        // up-to-date event.
        if (r.expected == verdict::same) {
            EXPECT_EQ(state, task_state_t::completed);
            EXPECT_EQ(events("0x02020133").size(), up_to_date + 1);
        } else {
            EXPECT_EQ(state, task_state_t::failed);
            // Rows whose header day does not fit its month are a format error. Earlier dates fail
            // date verification.
            EXPECT_THAT(events("0xC2020130").back(),
                        HasSubstr(r.expected == verdict::no_date ? "Invalid update package file format."
                                                                 : "Date/time verification failed."));
        }
    }
}

// MaxPackageSize is an inclusive upper bound in bytes. A limit one below the package size refuses
// it, whether written as a DWORD or as text, and a limit equal to the size accepts it.
TEST_F(update_run, max_package_size_as_a_dword_or_as_decimal_text_bounds_the_package) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    const snapshot before = take_snapshot();
    const fake_run large = new_version("1.0.2");
    // For example, with a 1000-byte package, a limit of 999 refuses it and a limit of 1000 lets it
    // through.
    const auto size = static_cast<std::uint32_t>(large.package_bytes.size());
    registry_helpers::set_dword_to_registry(registry_helpers::HKEY_LOCAL_MACHINE, product_key().c_str(),
                                            L"MaxPackageSize", size - 1);
    // The failure names the copy, its size, the limit and the setting.
    const std::string refusal = "\tFile is larger than allowed. A copy into " + (dir / "configs/staging") + " has " +
                                std::to_string(size) + " bytes; the setting MaxPackageSize allows at most " +
                                std::to_string(size - 1) + ".\t";
    EXPECT_EQ(run_task(large), task_state_t::failed);
    // The refusal names the staging root, not the task's own directory.
    EXPECT_THAT(events("0xC2020130").back(), HasSubstr(refusal));
    // The same limit as decimal text must produce the identical refusal.
    set_max_package_size_text(std::to_wstring(size - 1));
    EXPECT_EQ(run_task(large), task_state_t::failed);
    EXPECT_THAT(events("0xC2020130").back(), HasSubstr(refusal));
    // Neither refusal leaves a trace in the stored state.
    EXPECT_EQ(take_snapshot(), before);
    EXPECT_TRUE(staging_is_empty());
    registry_helpers::set_dword_to_registry(registry_helpers::HKEY_LOCAL_MACHINE, product_key().c_str(),
                                            L"MaxPackageSize", size);
    EXPECT_EQ(run_task(large), task_state_t::completed);
}

// A setting that the installation of a download needs and that is wrong fails the task before the
// worker fetches anything, and its text names the setting.
TEST_F(update_run, a_wrong_max_package_size_or_a_missing_index_page_fails_the_task_before_the_worker_runs) {
    using registry_helpers::HKEY_LOCAL_MACHINE;
    // One broken precondition: a label, the change that breaks it, and the start of the expected
    // failure text. Rows run in order, and some rows first undo what the row before them broke.
    struct row {
        const char* what;
        std::function<void()> set;
        std::string text;
    };
    const std::string index = dir / "index.html";
    const row rows[] = {
        {"a missing index page", [&] { std::filesystem::rename(index, index + ".away"); },
         "Cannot update index html file: File not exist: " + index + " (IndexPath)"},
        {"a binary MaxPackageSize",
         [&] {
             // Puts the index page back, since the row before moved it away.
             std::filesystem::rename(index + ".away", index);
             // A binary value, whose registry type the message reports as 3. Only a DWORD or a
             // string is accepted.
             registry_helpers::set_binary_to_registry(HKEY_LOCAL_MACHINE, product_key(), L"MaxPackageSize",
                                                      {1, 2, 3, 4});
         },
         "The value \"MaxPackageSize\" in the registry file " + registry_path() + " holds a value of type 3; "},
        {"a MaxPackageSize that is no number", [&] { set_max_package_size_text(L"1 GiB"); },
         "The value \"MaxPackageSize\" in the registry file " + registry_path() + " holds the text \"1 GiB\"; "},
        {"a MaxPackageSize of 0",
         [&] {
             // Zero is refused as a limit, even as a DWORD.
             registry_helpers::set_dword_to_registry(HKEY_LOCAL_MACHINE, product_key().c_str(), L"MaxPackageSize", 0);
         },
         "The value \"MaxPackageSize\" is 0"},
        {"a staging directory in ConfigsDir that cannot be made",
         [&] {
             // Restores a valid limit of 1 << 30 bytes (1 GiB), so that only the staging problem
             // remains.
             registry_helpers::set_dword_to_registry(HKEY_LOCAL_MACHINE, product_key().c_str(), L"MaxPackageSize",
                                                     1u << 30);
             std::filesystem::remove_all(dir / "configs/staging");
             std::filesystem::create_directory(dir / "elsewhere");
             // With the staging root replaced by a link to another directory, the service reports
             // that it could not create the staging directory.
             std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "configs/staging");
         },
         "Could not create the staging directory " + (dir / "configs/staging") + " (in ConfigsDir)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        r.set();
        const snapshot before = take_snapshot();
        // Started directly with no run handed to the workers, because the check must fail before
        // any worker is called.
        last_task = service->start_update_task();
        EXPECT_EQ(wait_until_final(last_task), task_state_t::failed);
        // The precondition is checked before the worker is asked for anything.
        EXPECT_TRUE(workers.calls().empty());
        EXPECT_THAT(events("0xC2020130").back(), HasSubstr("\t" + r.text));
        EXPECT_EQ(take_snapshot(), before);
        EXPECT_TRUE(staging_is_empty());
    }
}

// A task that fails before its body runs still has its update-failed event, saying why.
TEST_F(update_run, a_task_whose_cancel_event_cannot_be_made_fails_with_its_event) {
    // A plain file in place of the events directory makes the task's cancel event impossible to
    // create.
    std::filesystem::remove_all(events_directory());
    test_support::write_bytes(events_directory(), "");  // a file where the events directory belongs
    last_task = service->start_update_task();
    EXPECT_EQ(wait_until_final(last_task), task_state_t::failed);
    EXPECT_TRUE(workers.calls().empty());
    const std::vector<std::string> failed = events("0xC2020130");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr("\tThe task could not start: its cancel event could not be made: "));
    // The task id follows an empty field, as in the other failure events.
    EXPECT_THAT(failed[0], HasSubstr("\t\t" + std::to_string(last_task)));
    // Removes the blocking file again.
    std::filesystem::remove(events_directory());
}

// When the worker manager factory throws a localization error, the task fails but emits no failure
// event, and staging stays empty.
TEST_F(update_run, a_missing_catalogue_fails_the_task_without_an_event) {
    // The old service is dropped first, so that only the new one, with the throwing factory, runs
    // tasks.
    service.reset();
    auto d = present_dependencies();
    d.fetchwright_manager_factory = [](auto&&...) -> std::unique_ptr<updater::fetchwright_manager_interface> {
        throw localization::localization_exception("Localization .dll file doesn't exist.");
    };
    service = std::make_unique<details::update_service_impl>(d, config());
    last_task = service->start_update_task();
    EXPECT_EQ(wait_until_final(last_task), task_state_t::failed);
    EXPECT_EQ(events("0xC2020130").size(), 0u);
    EXPECT_TRUE(staging_is_empty());
}

// The update source is fixed when the task is queued: a change made while an earlier task blocks
// the queue does not reach the update task that runs afterwards.
TEST_F(update_run, the_source_is_the_one_current_when_the_task_was_queued) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A blocking task is queued first, so the update task waits behind it while the source
    // changes.
    service->enqueue_task(task_type_t::update, [this, released](std::int64_t id) {
        released.wait();
        service->update_task_info(id, task_state_t::completed);
    });
    fake_run up_to_date;
    up_to_date.completion = updater::fetchwright_completion::up_to_date;
    workers.push(up_to_date);
    const std::int64_t id = service->start_update_task();
    update_source_parameters_t changed = service->get_update_source_parameters(L"default");
    field::host(field::https_downloader_parameters(changed)) = L"changed.example";
    service->update_source_parameters(changed);
    // Releasing the blocker lets the update task run, after the change.
    release.set_value();
    EXPECT_EQ(wait_until_final(id), task_state_t::completed);
    // The worker still received the default host, not the changed one.
    EXPECT_EQ(workers.calls().at(0).source.https.host_domain_name, common::default_update_server_host);
}

// A newer package whose reported name is already stored gets the name with a -2 suffix. The stored
// file stays untouched, and the published files name the new file.
TEST_F(update_run, a_newer_package_under_a_stored_name_gets_a_free_name) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    const std::string older = test_support::read_bytes(dir / "bases/0/bases.pkg");
    const fake_run newer = new_version("1.0.2");
    ASSERT_EQ(run_task(newer), task_state_t::completed);
    // The earlier file under bases.pkg still holds the first package's bytes.
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/bases.pkg"), older);
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/bases-2.pkg"), newer.package_bytes);
    // Written for the stored names.
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/info2.txt"),
              "antimalware\n2021-07-04T10:01:00Z\nbases-2.pkg\ntool-1.0.2.exe");
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/info.txt"), "\n2021-07-04T10:01:00Z\nbases-2.pkg\n");
    EXPECT_EQ(field::package_file_path(service->get_current_update_info()), dir.wide("bases/0/bases-2.pkg"));
}

// With only one update kept, the name of a stored package whose file has vanished still counts as
// taken.
TEST_F(update_run, a_stored_name_stays_taken_when_its_file_is_gone) {
    update_settings_t settings = service->get_update_settings();
    field::number_of_updates_to_keep(settings) = 1;
    service->set_update_settings(settings);
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    // The stored package's file vanished: its row still owns the name, so the next package must
    // not be stored under it, or removing the old row would delete the new current file.
    ASSERT_EQ(::unlink((dir / "bases/0/bases.pkg").c_str()), 0);
    const fake_run newer = new_version("1.0.2");
    ASSERT_EQ(run_task(newer), task_state_t::completed);
    EXPECT_EQ(field::package_file_path(service->get_current_update_info()), dir.wide("bases/0/bases-2.pkg"));
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/bases-2.pkg"), newer.package_bytes);
    // Keeping one update removes the old row once the new package is current, which leaves a
    // single row.
    EXPECT_EQ(test_support::raw_db(database_path()).value("select count(*) from update_packages_list;"), "1");
}

// A fixed clock puts both registrations in the same second, so their times cannot order them. The
// package with the higher id must be the one kept.
TEST_F(update_run, of_two_packages_registered_in_the_same_second_keep_one_leaves_the_newer) {
    clock = [] { return std::chrono::system_clock::from_time_t(1625392800); };
    update_settings_t settings = service->get_update_settings();
    field::number_of_updates_to_keep(settings) = 1;
    service->set_update_settings(settings);
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    // A different name avoids the -2 suffix, so only the ordering of the registrations is tested.
    ASSERT_EQ(run_task(new_version("1.0.2", "other.pkg")), task_state_t::completed);
    EXPECT_EQ(test_support::raw_db(database_path()).rows("select id, package_registration_time from update_packages_list;"),
              std::vector<std::string>{"2|1625392800"});
    EXPECT_EQ(service->get_current_update_id(), 2);
    // The older package's file is deleted together with its row.
    EXPECT_FALSE(std::filesystem::exists(dir / "bases/0/bases.pkg"));
}

// Bytes that the files under the staging root and the bases directory take, and the files of the
// tree this process still holds open after their names went: the room an update needs right now.
std::uintmax_t bytes_in_use(const test_support::temp_dir& dir) {
    // Sums the bytes that count toward disk use right now, including files that are open but no
    // longer have a name.
    std::uintmax_t total = 0;
    // Only regular files are counted. Directories and links add nothing.
    for (const char* root : {"configs/staging", "bases"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / root)) {
            if (entry.is_regular_file()) total += entry.file_size();
        }
    }
    // Each entry in /proc/self/fd is a link to what the descriptor refers to. Linux appends "
    // (deleted)" to the target of a file that was unlinked while still open.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(fd.path(), error);
        struct stat status {};
        // Only unlinked files under the test directory are counted, since a directory walk cannot
        // see them. dir / "" gives the directory with a trailing slash, and stat on the fd link
        // reports the open file's size.
        if (!error && target.rfind(dir / "", 0) == 0 && target.ends_with(" (deleted)") &&
            ::stat(fd.path().c_str(), &status) == 0) {
            total += static_cast<std::uintmax_t>(status.st_size);
        }
    }
    return total;
}

// Samples disk use at every step. The peak must be at least two package sizes and under 2.1.
TEST_F(update_run, an_update_needs_room_for_two_copies_of_the_package_at_any_step) {
    fake_run run = new_version("1.0.1");
    // A 4 << 20 byte (4 MiB) payload makes the package far larger than every other file, so the
    // ratio counts copies of the package.
    run.package_bytes = package(std::string(std::size_t{4} << 20, 'b'), run.release_date);
    std::uintmax_t peak = 0;
    std::vector<std::wstring> steps;
    step_hook = [&](const std::wstring& step) {
        steps.push_back(step);
        peak = std::max(peak, bytes_in_use(dir));
    };
    ASSERT_EQ(run_task(run), task_state_t::completed);
    // The hook must see at least these steps. Others may be reported too.
    EXPECT_THAT(steps, testing::IsSupersetOf({L"fetched", L"verified", L"copied", L"renamed", L"index page"}));
    const double copies = static_cast<double>(peak) / static_cast<double>(run.package_bytes.size());
    // Records the measured ratio in the test report.
    RecordProperty("peak_copies_of_the_package", std::to_string(copies));
    // At least 2.0 because, at some step, the staging copy and the stored copy exist together.
    // Below 2.1 leaves room only for the small files, not for a third copy.
    EXPECT_GE(copies, 2.0);
    EXPECT_LT(copies, 2.1);
}

// A fault thrown at each named step, from writing the files list up to notification, returns
// everything to the state after the first update and keeps id 1 current.
TEST_F(update_run, a_fault_at_any_step_from_the_copy_to_the_publication_changes_nothing) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    const snapshot before = take_snapshot();
    std::wstring failing_step;
    step_hook = [&failing_step](const std::wstring& step) {
        if (step == failing_step) throw std::runtime_error("injected fault");
    };
    // Each round offers a fresh version: 1.0.2 up to 1.0.9.
    int version = 2;
    for (const wchar_t* step : {L"list written", L"copied", L"renamed", L"transaction", L"committed",
                                L"information files", L"index page", L"notified"}) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(step));
        failing_step = step;
        EXPECT_EQ(run_task(new_version("1.0." + std::to_string(version++))), task_state_t::failed);
        EXPECT_EQ(take_snapshot(), before);
        EXPECT_TRUE(staging_is_empty());
        EXPECT_EQ(service->get_current_update_id(), 1);
    }
    // With engine_fails set, the run fails as well, and the state is still unchanged.
    engine_fails = true;
    EXPECT_EQ(run_task(new_version("1.0.20")), task_state_t::failed);
    EXPECT_EQ(take_snapshot(), before);
}

// If the very first update fails late, the rollback leaves no current package at all.
TEST_F(update_run, a_failure_after_the_first_update_leaves_no_current_package) {
    const snapshot before = take_snapshot();
    step_hook = [](const std::wstring& step) {
        if (step == L"index page") throw std::runtime_error("injected fault");
    };
    EXPECT_EQ(run_task(new_version("1.0.1")), task_state_t::failed);
    EXPECT_EQ(take_snapshot(), before);
    // The safe getter reports 0, meaning no package is current.
    EXPECT_EQ(service->get_current_update_id_safe(), 0);
}

// When one undo step fails, the failure is logged and the remaining undo steps still run.
TEST_F(update_run, a_failing_compensation_is_logged_and_the_rest_still_undone) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    const std::string info = test_support::read_bytes(dir / "bases/0/info.txt");
    step_hook = [this](const std::wstring& step) {
        if (step != L"index page") return;
        // The saved info2.txt can no longer be put back over what now holds its name.
        std::filesystem::remove(dir / "bases/0/info2.txt");
        // A directory under the file's name makes putting the saved file back fail.
        std::filesystem::create_directory(dir / "bases/0/info2.txt");
        throw std::runtime_error("injected fault");
    };
    test_support::log_capture capture(true);
    EXPECT_EQ(run_task(new_version("1.0.2")), task_state_t::failed);
    EXPECT_FALSE(capture.texts_starting_with(L"Undoing a failed update: restoring a published file failed").empty());
    // info.txt is restored even though info2.txt could not be.
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/info.txt"), info);
    EXPECT_EQ(service->get_current_update_id(), 1);
    // The new package's file under its free name is removed, and id 1 stays current.
    EXPECT_FALSE(std::filesystem::exists(dir / "bases/0/bases-2.pkg"));
}

// Destroying the service while a worker waits for cancellation leaves the task canceled in storage
// and the staging root empty.
TEST_F(update_run, stopping_the_service_cancels_the_running_update) {
    fake_run waits;
    waits.wait_for_cancel = true;
    workers.push(waits);
    const std::int64_t id = service->start_update_task();
    while (service->get_task_state(id) != task_state_t::running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Resetting the service ends the running task. Its state is then read from storage, since the
    // service is gone.
    service.reset();
    EXPECT_EQ(field::task_state(storage->get_item<task_info_t>(id)), task_state_t::canceled);
    EXPECT_TRUE(staging_is_empty());
}

}  // namespace

namespace {

// A task killed at each named step: the files as the step left them on disk are copied aside
// (the task is alone and stopped in the hook, so the copy is what a kill would leave), the task
// then unwinds, and a service is started over the copy.
class update_recovery : public update_run {
protected:
    // Copies the bases and configs trees, with links kept as links, plus the database and
    // index.html, into the image directory.
    void copy_image() {
        for (const char* name : {"bases", "configs"}) {
            std::filesystem::copy(dir / name, *image + "/" + name, std::filesystem::copy_options::recursive |
                                                                  std::filesystem::copy_options::copy_symlinks);
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename();
            // The prefix match takes the -journal, -wal and -shm side files along with the
            // database file.
            if (name.starts_with("ulvo_config.sqlite3") || name == "index.html") {
                std::filesystem::copy_file(entry.path(), *image + "/" + name);
            }
        }
    }

    // Moves the image back over the test directory.
    void restore_image() {
        // Looked up before the image's files move away.
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            // A side file that the image lacks is deleted, so the restored database is not opened
            // together with a journal or WAL left by the unwound task.
            if (!std::filesystem::exists(*image + "/ulvo_config.sqlite3" + suffix)) {
                std::filesystem::remove(dir / ("ulvo_config.sqlite3" + std::string(suffix)));
            }
        }
        for (const auto& entry : std::filesystem::directory_iterator(*image)) {
            const std::string target = dir / entry.path().filename().string();
            // rename cannot replace a non-empty directory, so the target is removed first.
            std::filesystem::remove_all(target);
            std::filesystem::rename(entry.path(), target);
        }
    }

    // The next task is killed at `step`: what it left on disk there is kept as the image.
    void kill_at(const std::wstring& step) {
        // A fresh temporary directory each time. image stays empty until the hook fires, so
        // restart_over_image can assert that the step was reached.
        image_dir.emplace();
        image.reset();
        step_hook = [this, step](const std::wstring& reached) {
            if (reached != step) return;
            image = image_dir->path() + "/image";
            std::filesystem::create_directory(*image);
            copy_image();
            // The throw makes the task unwind like any failure. The image holds the state from
            // before that unwinding, as a kill would have left it.
            throw std::runtime_error("killed");
        };
    }

    // A new service over the image of the killed task.
    void restart_over_image() {
        // The service goes before its files are replaced under it.
        service.reset();
        ASSERT_TRUE(image.has_value());
        restore_image();
        // Storage is reopened over the restored database before the new service starts.
        open_storage();
        restart();
        image.reset();
    }

    // Owns the temporary directory that holds the image.
    std::optional<test_support::temp_dir> image_dir;
    // Set only once the hook has copied the files.
    std::optional<std::string> image;
};

// After a kill at each step, the restarted service has a current package whose file name appears
// in both information files and whose utility appears in index.html, and no stray file remains.
TEST_F(update_recovery, a_task_killed_at_any_step_leaves_the_current_package_published_and_no_debris) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    int version = 2;
    for (const wchar_t* step : {L"fetched", L"list written", L"copied", L"renamed", L"transaction", L"committed",
                                L"information files", L"index page", L"notified"}) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(step));
        kill_at(step);
        // Every other run reuses a stored package's name, so that its copy takes a free name.
        const std::string name = version % 2 == 0 ? "bases.pkg" : "other.pkg";
        // The result is ignored, because the thrown "killed" fails the run.
        run_task(new_version("1.0." + std::to_string(version++), name));
        restart_over_image();

        // Depending on the step, the current package may be the old one or the new one. The checks
        // only require the published files to agree with it.
        const std::int64_t current = service->get_current_update_id();
        const update_package_info_t row = service->get_update_package_info(current);
        const std::string info2 = test_support::read_bytes(dir / "bases/0/info2.txt");
        EXPECT_THAT(
            info2,
            HasSubstr(string_conversion::wide_to_utf8(path_helpers::get_file_name(field::package_file_path(row)))));
        EXPECT_THAT(
            test_support::read_bytes(dir / "bases/0/info.txt"),
            HasSubstr(string_conversion::wide_to_utf8(path_helpers::get_file_name(field::package_file_path(row)))));
        const std::wstring utility = service->get_update_util_file_path(current);
        EXPECT_THAT(test_support::read_bytes(dir / "index.html"),
                    HasSubstr("href=\"update/0/utils/" + string_conversion::wide_to_utf8(path_helpers::get_file_name(utility)) + "\""));
        EXPECT_TRUE(staging_is_empty());
        expect_no_stray_file();
    }
}

// A kill after a task's publication and before its removal of old packages leaves one package too
// many; every start removes it, however often that happens.
TEST_F(update_recovery, the_kept_number_holds_after_kills_between_publication_and_removal) {
    // With two updates kept, each kill after notification leaves three rows. Every restart must
    // trim them to the two newest.
    update_settings_t settings = service->get_update_settings();
    field::number_of_updates_to_keep(settings) = 2;
    service->set_update_settings(settings);
    ASSERT_EQ(run_task(new_version("1.0.1", "bases-1.pkg")), task_state_t::completed);
    ASSERT_EQ(run_task(new_version("1.0.2", "bases-2.pkg")), task_state_t::completed);
    for (int version = 3; version <= 6; ++version) {
        SCOPED_TRACE(version);
        kill_at(L"notified");
        run_task(new_version("1.0." + std::to_string(version), "bases-" + std::to_string(version) + ".pkg"));
        restart_over_image();
        test_support::raw_db db(database_path());
        // For example, at version 3 only bases-2.pkg and bases-3.pkg remain, in id order.
        EXPECT_EQ(db.rows("select package_file_path from update_packages_list order by id;"),
                  (std::vector<std::string>{dir / ("bases/0/bases-" + std::to_string(version - 1) + ".pkg"),
                                            dir / ("bases/0/bases-" + std::to_string(version) + ".pkg")}));
        EXPECT_EQ(field::package_version_string(service->get_current_update_info()),
                  L"1.0." + std::to_wstring(version));
        expect_no_stray_file();
    }
}

// The temporary of a files list (an update's or a removal's) that a kill cut short before its
// rename goes at the next start; it names nothing to undo, so the files it names stay.
TEST_F(update_recovery, temporaries_of_files_lists_left_by_a_kill_are_removed) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    const snapshot before = take_snapshot();
    service.reset();
    const std::string staging = dir / "configs/staging";
    const std::string current_package = (dir / "bases/0/bases.pkg") + "\n";
    // Each temporary has a shape that the start removes. Each name in others differs in one way: a
    // non-numeric prefix, a five-character suffix, no number after removal-, or a dash in the
    // suffix.
    const std::vector<std::string> temporaries{"7.files.Ab12Cd", "removal-1.files.x9Y8z7"};
    const std::vector<std::string> others{"notes.files.Ab12Cd", "7.files.Ab12C", "removal-.files.Ab12Cd",
                                          "7.files.Ab1-Cd"};
    // Each file names the current package, so acting on its contents would remove that package.
    // The unchanged snapshot shows that the start only deletes the temporaries.
    for (const std::string& name : temporaries) test_support::write_bytes(staging + "/" + name, current_package);
    for (const std::string& name : others) test_support::write_bytes(staging + "/" + name, current_package);
    open_storage();
    restart();
    for (const std::string& name : temporaries) EXPECT_FALSE(std::filesystem::exists(staging + "/" + name)) << name;
    for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(staging + "/" + name)) << name;
    EXPECT_EQ(take_snapshot(), before);
}

// Information files of an earlier release, without a product line, hide the utility from every
// reader: the start publishes them again in the four-line form.
TEST_F(update_recovery, information_files_without_a_product_line_are_published_again) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    const std::string published = test_support::read_bytes(dir / "bases/0/info2.txt");
    service.reset();
    // The old form: an empty first line in place of the product name.
    test_support::write_bytes(dir / "bases/0/info2.txt", "\n2021-07-04T10:00:00Z\nbases.pkg\ntool-1.0.1.exe");
    open_storage();
    restart();
    // The start rewrites the file to exactly the text that a normal run publishes.
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/info2.txt"), published);
    EXPECT_THAT(published, testing::StartsWith("antimalware\n"));
}

// Only .<name>.publishing files are removed at start. Files of the same shape stay, and a
// directory under such a name is logged as a failed removal.
TEST_F(update_recovery, only_the_temporary_files_of_cut_publications_are_removed) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    const service_test::snapshot before = take_snapshot();
    service.reset();
    test_support::write_bytes(dir / "bases/0/.info2.txt.publishing", "half");
    test_support::write_bytes(dir / "bases/0/.info.txt.publishing", "");
    // An administrator's files of the same shape, and a temporary name that cannot be unlinked.
    test_support::write_bytes(dir / "index.html.backup", "mine");
    test_support::write_bytes(dir / "index.html.Ab12Cd", "mine");
    // A non-empty directory under the temporary name cannot be unlinked.
    std::filesystem::create_directories(dir / ".index.html.publishing/x");

    test_support::log_capture capture;
    open_storage();
    restart();
    // Two removals are logged: the info2 and info temporaries.
    EXPECT_EQ(capture.texts_starting_with(L"Removed the temporary file of an interrupted publication: ").size(), 2u);
    EXPECT_EQ(capture.texts_starting_with(L"Failed to remove the temporary file " + string_conversion::utf8_to_wide(dir / ".index.html.publishing")).size(),
              1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "bases/0/.info2.txt.publishing"));
    EXPECT_FALSE(std::filesystem::exists(dir / "bases/0/.info.txt.publishing"));
    EXPECT_EQ(test_support::read_bytes(dir / "index.html.backup"), "mine");
    EXPECT_EQ(test_support::read_bytes(dir / "index.html.Ab12Cd"), "mine");
    EXPECT_EQ(take_snapshot(), before);
    EXPECT_EQ(service->get_current_update_id(), 1);
}

}  // namespace

namespace {

// The real worker manager starting the stand-in worker program, signed by the test publisher, as a
// child process.
class update_with_worker : public update_run {
protected:
    // Installs the signed worker binary and the message catalogue, points the runtime and temp
    // directories into the test directory, then replaces the service with one that uses the real
    // worker manager.
    void SetUp() override {
        update_run::SetUp();
        std::filesystem::create_directory(dir / "tmp");
        std::filesystem::copy_file(ULVO_FAKE_FETCHWRIGHT, dir / "install/fetchwright");
        ::chmod((dir / "install/fetchwright").c_str(), 0755);
        // Signed with the test PKI's publisher, whose settings are added to the registry below.
        test_support::sign_file(dir / "install/fetchwright", test_support::test_pki::get().publisher);
        std::filesystem::copy_file(ULVO_MESSAGE_CATALOGUE, dir / "install/messages.xml");
        add_registry_values("\"TextResources\"=\"messages.xml\"\n" + test_support::write_publisher_settings(dir.path()));
        ::setenv("ULVO_TEST_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        // The fixture's service is dropped before the replacement is built.
        service.reset();
        service = std::make_unique<details::update_service_impl>(d_with_real_worker(), config());
    }
    // The environment variables are cleared after the base teardown, so they do not reach later
    // tests.
    void TearDown() override {
        update_run::TearDown();
        ::unsetenv("ULVO_TEST_RUNTIME_DIR");
        ::unsetenv("TMPDIR");
    }

    details::update_service_dependencies d_with_real_worker() {
        auto d = present_dependencies();
        // Only the worker manager factory differs from the default dependencies.
        d.fetchwright_manager_factory = updater::get_fetchwright_manager_for_server;
        return d;
    }

    // The worker's mode and, for "place", the files it places (written beside the control file),
    // then the `extra` lines.
    void control(const std::string& mode, const fake_run& run = fake_run{}, const std::string& extra = "") {
        // The control file is line based: the mode first, then a key-and-path line for each placed
        // file, then the name, date and version lines, then extra.
        std::string text = mode + "\n";
        const auto add = [&](const char* key, const std::string& bytes) {
            test_support::write_bytes(dir / ("install/" + std::string(key)), bytes);
            text += std::string(key) + " " + (dir / ("install/" + std::string(key))) + "\n";
        };
        // The package is always written, even for a default run with no bytes.
        add("package", run.package_bytes);
        // Optional files are written and listed only when the run has them.
        if (!run.utility_name.empty()) add("utility", run.utility_bytes);
        if (run.info2) add("info2", *run.info2);
        if (run.info) add("info", *run.info);
        text += "package_name " + run.package_name + "\nutility_name " + run.utility_name + "\ndate " + run.release_date +
                "\nversion " + run.version + "\n" + extra;
        test_support::write_bytes(dir / "install/fake_worker.control", text);
    }

    // Taking run_mutex once the state is final blocks until its holder lets go, so the checks that
    // follow do not race the end of the run.
    task_state_t run_worker() {
        last_task = service->start_update_task();
        const task_state_t state = wait_until_final(last_task);
        const std::lock_guard settled(*run_mutex);
        return state;
    }
};

TEST_F(update_with_worker, a_fetched_update_is_installed_and_failures_change_nothing) {
    const fake_run first_version = new_version("1.0.1");
    control("place", first_version);
    ASSERT_EQ(run_worker(), task_state_t::completed);
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/bases.pkg"), first_version.package_bytes);
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/info2.txt"),
              "antimalware\n2021-07-04T10:00:00Z\nbases.pkg\ntool-1.0.1.exe");
    EXPECT_TRUE(staging_is_empty());
    const snapshot before = take_snapshot();

    fake_run corrupt = new_version("1.0.2");
    corrupt.package_bytes[corrupt.package_bytes.size() / 3] ^= 1;
    // A worker that lies: it reports an older package as new, takes names the service owns or
    // that are not plain names.
    fake_run older_as_newest = new_version("1.0.1", "bases_9.9.9_x.pkg", "2021-07-03T10:00:00Z");
    older_as_newest.release_date = "2099-01-01T00:00:00Z";
    older_as_newest.version = "9.9.9";
    fake_run same_as_current = new_version("1.0.1", "again.pkg");
    same_as_current.release_date = "2021-07-05T00:00:00Z";
    // Names the service owns (a publishing temporary, the information files), a hidden name and a
    // name with a tab are each refused as invalid.
    fake_run publishing_name = new_version("1.0.2", ".info2.txt.publishing");
    fake_run info_name = new_version("1.0.2", "info2.txt");
    fake_run utility_info_name = new_version("1.0.2");
    utility_info_name.utility_name = "info.txt";
    fake_run utility_hidden = new_version("1.0.2");
    utility_hidden.utility_name = ".htaccess";
    fake_run control_character = new_version("1.0.2", "a\tb.pkg");
    struct row {
        const char* mode;
        fake_run run;
        const char* text;
    };
    // The three rows with empty runs drive the worker into modes that need no placed content.
    const std::vector<row> rows{
        {"place", corrupt, nullptr},
        {"place", older_as_newest, "Date/time verification failed."},
        {"place", publishing_name, "Invalid full file name."},
        {"place", info_name, "Invalid full file name."},
        {"place", utility_info_name, "Invalid full file name."},
        {"place", utility_hidden, "Invalid full file name."},
        {"place", control_character, "Invalid full file name."},
        {"kill_self", fake_run{}, "Cannot get update package."},
        {"outside_path", fake_run{}, "Downloaded file does not exist."},
        {"linked_path", fake_run{},
         "The package \"link.bin\" that the worker reported is a symbolic link, which is never followed."},
    };
    // Each failing mode leaves the snapshot and staging as they were after the first update.
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        control(r.mode, r.run);
        EXPECT_EQ(run_worker(), task_state_t::failed);
        EXPECT_EQ(take_snapshot(), before);
        EXPECT_TRUE(staging_is_empty());
        if (r.text != nullptr) {
            EXPECT_THAT(events("0xC2020130").back(), HasSubstr("\t" + std::string(r.text) + "\t\t" + std::to_string(last_task)));
        }
    }

    // The stored release reported under another name and a later date: the header shows it stored,
    // so the task ends up to date and stores nothing.
    control("place", same_as_current);
    // Completed and unchanged: the header date equals the stored one, whatever the worker
    // reported.
    EXPECT_EQ(run_worker(), task_state_t::completed);
    EXPECT_EQ(take_snapshot(), before);
    EXPECT_TRUE(staging_is_empty());

    // A genuine newer package under the worker's own information files, reported with a date and
    // version of its own: the rows and the published files say what the package header says.
    fake_run hostile_files = new_version("1.0.2");
    hostile_files.release_date = "2099-01-01T00:00:00Z";
    hostile_files.info2 = "<script>alert(1)</script>\n2099-01-01T00:00:00Z\n../../../etc/passwd\nhttp://example.invalid/x";
    hostile_files.info = "2099-01-01T00:00:00Z\n../../../etc/passwd";
    control("place", hostile_files);
    ASSERT_EQ(run_worker(), task_state_t::completed);
    // bases-2.pkg because bases.pkg is taken. The date is the header's, not the reported 2099 one,
    // and the worker's own information files are ignored.
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/info2.txt"),
              "antimalware\n2021-07-04T10:01:00Z\nbases-2.pkg\ntool-1.0.2.exe");
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/info.txt"), "\n2021-07-04T10:01:00Z\nbases-2.pkg\n");
    EXPECT_EQ(field::update_version_string(service->get_current_update_info()), L"2021-07-04T10:01:00Z");
    EXPECT_TRUE(staging_is_empty());
}

// The service takes only a file the worker made alone: a second name of a file only root may
// read, a symbolic link or a file of another user fails the job, naming why, and publishes
// nothing. And a utility rewritten in place after its report (as any process that knew its name
// could) is never what is published: the service publishes the copy it took at the report.
TEST_F(update_with_worker, only_a_file_the_worker_made_alone_is_taken_and_its_later_changes_never_published) {
    const snapshot before = take_snapshot();
    // A file only its owner may read, which the worker must not hand over through a second name or
    // a link.
    const std::string root_only = dir / "root-only";
    test_support::write_bytes(root_only, "SECRET");
    ::chmod(root_only.c_str(), 0600);
    const fake_run run = new_version("1.0.2");
    const std::string genuine_package = dir / "genuine.pkg";
    test_support::write_bytes(genuine_package, run.package_bytes);
    const std::string utility = "The utility \"tool-1.0.2.exe\" that the worker reported ";
    struct row {
        const char* what;
        std::string as;  // the control file's line
        std::string reason;
    };
    // Each row adds one control line that makes the worker deliver the file in that way.
    std::vector<row> rows{
        {"a second name of a file only root may read", "utility_as hard_link " + root_only,
         utility + "has 2 links, and only a file that the worker made, with one link, is taken."},
        {"a symbolic link", "utility_as symbolic_link " + root_only,
         utility + "is a symbolic link, which is never followed."},
        {"a package with a second name", "package_as hard_link " + genuine_package,
         "The package \"bases.pkg\" that the worker reported has 2 links, and only a file that the worker made, "
         "with one link, is taken."},
    };
    // Only root gives a file away; the worker runs as the service's own user here.
    if (::geteuid() == 0) {
        // Only root can give a file to another user, so this row runs only as root.
        rows.push_back({"a file of another user", "utility_as owner 65534",
                        utility + "belongs to the user with uid 65534, not to the user the worker runs as (uid 0)."});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        control("place", run, r.as + "\n");
        EXPECT_EQ(run_worker(), task_state_t::failed);
        EXPECT_EQ(take_snapshot(), before);
        EXPECT_TRUE(staging_is_empty());
        EXPECT_THAT(events("0xC2020130"),
                    testing::Contains(HasSubstr("\t" + r.reason + "\t\t" + std::to_string(last_task))));
    }

    int rewritten = 0;
    // At "verified", the hook overwrites every file in the task's staging utils directory. The
    // stored utility must still hold the reported bytes, which shows that the service published
    // its own copy from the report.
    step_hook = [&](const std::wstring& step) {
        if (step != L"verified") return;
        const std::string utils = staging_of(last_task) + "/utils";
        for (const auto& entry : std::filesystem::directory_iterator(utils)) {
            std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "ATTACKER-UTILITY\n";
            ++rewritten;
        }
    };
    control("place", run);
    ASSERT_EQ(run_worker(), task_state_t::completed);
    // Exactly one utility file was present to overwrite.
    EXPECT_EQ(rewritten, 1);
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/utils/tool-1.0.2.exe"), run.utility_bytes);
}

// Cancel must end a worker within 15 seconds, both one that watches its stop event and one that
// ignores it.
TEST_F(update_with_worker, a_worker_is_canceled_whether_or_not_it_watches_its_event) {
    for (const char* mode : {"honour_stop", "ignore_stop"}) {
        SCOPED_TRACE(mode);
        control(mode);
        const std::int64_t id = service->start_update_task();
        // Waits up to about 10 seconds (5000 × 2 ms) for the task's staging directory to appear,
        // that is, for the worker to have started.
        for (int i = 0; i < 5000 && staging_of(id).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto canceled_at = std::chrono::steady_clock::now();
        service->cancel_task(id);
        EXPECT_EQ(wait_until_final(id), task_state_t::canceled);
        EXPECT_LT(std::chrono::steady_clock::now() - canceled_at, std::chrono::seconds(15));
        // Taking run_mutex waits for the canceled run to finish cleaning up before staging is
        // checked.
        const std::lock_guard settled(*run_mutex);
        EXPECT_TRUE(staging_is_empty());
    }
}

}  // namespace
