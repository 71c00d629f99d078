#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process_management.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "platform/control_groups.h"
#include "platform/details/process_tree.h"
#include "platform/process.h"
#include "process_test_support.h"
#include "support/log_capture.h"
#include "support/process_survey.h"

namespace {

using namespace process_test;
using process_management::append_to_command_line;

int application_code_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const common::application_exception& e) {
        return &e.code().category() == &common::get_application_category() ? e.code().value() : -1;
    }
    return 0;
}

std::wstring joined(const std::vector<std::wstring>& values) {
    std::wstring line;
    for (const auto& value : values) append_to_command_line(line, value);
    return line;
}

std::string utf16le_hex(const std::wstring& text) { return hex_text(string_conversion::wide_to_utf16le(text)); }

handle_holder start_child(const test_support::temp_dir& directory, const std::vector<std::wstring>& arguments,
                          const handle_holder& output) {
    std::vector<std::wstring> command_line = {L"child"};
    command_line.insert(command_line.end(), arguments.begin(), arguments.end());
    return process_management::start_process(child_program, joined(command_line), directory.wide(), 0,
                                             output.get(), 0);
}

TEST(process_start, child_sees_its_parameters_and_only_its_standard_descriptors) {
    test_support::temp_dir directory;
    // A descriptor opened without close-on-exec, and signal state the service has: neither may
    // reach the child.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    sigset_t term;
    sigset_t previous_mask;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &previous_mask);
    const auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::wstring> parameters = {L"update_mode", L"a \"quoted\"\\ value\\\\", L"",
                                                  L"tab\there", L"\U0001F600 x\\\"y"};
    const std::wstring parameter_text = joined(parameters);
    const handle_holder input = process_management::prepare_redirected_input_handle(parameter_text);
    const handle_holder output = capture_file(directory, "out");
    const std::vector<std::wstring> arguments = {L"worker name", L"report", L"x\"y", L"b c\\", L""};
    handle_holder process = process_management::start_process(child_program, joined(arguments), directory.wide(),
                                                              input.get(), output.get(), 0);
    ::signal(SIGPIPE, previous_pipe);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::close(stray);

    ASSERT_TRUE(wait_for_end(process));
    EXPECT_FALSE(process_management::is_running(process));
    EXPECT_EQ(process_management::get_process_exit_code(process), -2);

    const child_report report = parse_report(contents_of(output));
    std::vector<std::string> expected_arguments;
    for (const auto& a : arguments) expected_arguments.push_back(hex_text(string_conversion::wide_to_utf8(a)));
    EXPECT_EQ(report.arguments, expected_arguments);
    EXPECT_EQ(report.values.at("fds"), "0 1 2");
    EXPECT_EQ(report.values.at("cwd"), directory.path());
    EXPECT_EQ(report.values.at("stdin"), utf16le_hex(parameter_text));
    EXPECT_EQ(report.values.at("SigBlk"), "0000000000000000");
    EXPECT_EQ(report.values.at("SigIgn"), "0000000000000000");
    EXPECT_EQ(report.values.at("NoNewPrivs"), "1");
    EXPECT_EQ(report.values.at("sched"), "0");  // SCHED_OTHER
    EXPECT_EQ(report.values.at("pid"), std::to_string(process_management::get_process_id(process)));

    // What the worker does with its input gives back the parameters exactly.
    const std::string input_bytes = string_conversion::wide_to_utf16le(parameter_text);
    EXPECT_EQ(process_management::split_command_line(string_conversion::utf16le_to_wide(input_bytes)), parameters);
}

TEST(process_start, exit_codes_are_read_back_sign_extended) {
    test_support::temp_dir directory;
    const handle_holder output = capture_file(directory, "out");
    const std::pair<std::wstring, std::int32_t> rows[] = {{L"0", 0}, {L"3", 3}, {L"-1", -1}, {L"-2", -2}, {L"-3", -3}};
    for (const auto& [code, expected] : rows) {
        const handle_holder process = start_child(directory, {L"exit", code}, output);
        ASSERT_TRUE(wait_for_end(process));
        EXPECT_FALSE(process_management::is_running(process));
        EXPECT_EQ(process_management::get_process_exit_code(process), expected) << "exit " << expected;
        // The status is not consumed by reading it.
        EXPECT_EQ(process_management::get_process_exit_code(process), expected);
    }

    const handle_holder sleeper = start_child(directory, {L"sleep"}, output);
    EXPECT_TRUE(process_management::is_running(sleeper));
    EXPECT_EQ(process_management::get_process_exit_code(sleeper), process_management::still_active);
    EXPECT_FALSE(wait_for_end(sleeper, 0));
    process_management::terminate_process(sleeper);
    ASSERT_TRUE(wait_for_end(sleeper));
    EXPECT_EQ(process_management::get_process_exit_code(sleeper), 128 + SIGKILL);
    EXPECT_NO_THROW(process_management::terminate_process(sleeper));  // already ended
}

TEST(process_start, waits_see_the_process_end) {
    test_support::temp_dir directory;
    const handle_holder output = capture_file(directory, "out");
    const handle_holder event = sync_helpers::create_basic_manual_reset_event();
    const handle_holder sleeper = start_child(directory, {L"sleep"}, output);
    const handle_t handles[] = {event.get(), sleeper.get()};
    EXPECT_FALSE(sync_helpers::wait_any(handles, 2, 50).first);
    process_management::terminate_process(sleeper);
    const auto result = sync_helpers::wait_any(handles, 2, 30000);
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, 1u);
    // An ended process stays signalled.
    EXPECT_TRUE(sync_helpers::wait(sleeper.get(), 0));
    EXPECT_FALSE(process_management::is_running(sleeper));
}

TEST(process_start, no_standard_handles_keep_the_callers_and_an_empty_command_line_names_the_program) {
    test_support::temp_dir directory;
    const handle_holder output = capture_file(directory, "out");
    // In a child of the test, so that the caller's descriptor 1 can be the capture file.
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        int code = 1;
        try {
            if (::dup2(output.fd(), 1) == 1) {
                const handle_holder process =
                    process_management::start_process(child_program, L"", directory.wide(), 0, invalid_handle_value, 0);
                if (wait_for_end(process) && process_management::get_process_exit_code(process) == -2) code = 0;
            }
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const child_report report = parse_report(contents_of(output));
    ASSERT_EQ(report.arguments.size(), 1u);
    EXPECT_EQ(report.arguments[0], hex_text(ULVO_TEST_CHILD));
}

TEST(process_start, failures_to_start) {
    test_support::temp_dir directory;
    const std::string not_executable = directory.path() + "/data.bin";
    ::close(::open(not_executable.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::wstring missing = directory.wide() + L"/no-such-program";
    struct row {
        std::wstring program;
        std::wstring command_line;
        std::wstring current_directory;
        int code;
    };
    const row rows[] = {
        {missing, L"", directory.wide(), 5266},
        {string_conversion::utf8_to_wide(not_executable), L"", directory.wide(), 5266},
        {directory.wide(), L"", directory.wide(), 5266},
        {child_program, L"report", directory.wide() + L"/missing-directory", 5266},
        {child_program, std::wstring(32768, L'a'), directory.wide(), 5398},
        {child_program, std::wstring(16384, L'\U0001F600'), directory.wide(), 5398},  // counted in UTF-16 units
        {missing, std::wstring(32767, L'a'), directory.wide(), 5266},                 // passes the length check
        {child_program, std::wstring(L"report a\0b", 10), directory.wide(), 5266},    // cannot be passed whole
    };
    const int descriptors_before = test_support::open_descriptor_count();
    for (int round = 0; round < 20; ++round) {
        for (const auto& r : rows) {
            test_support::log_capture capture;
            EXPECT_EQ(application_code_of([&] {
                          process_management::start_process(r.program, r.command_line, r.current_directory, 0, 0, 0);
                      }),
                      r.code);
            if (round == 0 && r.code == 5266) {
                const auto lines = capture.texts_starting_with(L"CreateProcess failed with: ");
                EXPECT_EQ(lines.size(), 1u);
            }
        }
    }
    EXPECT_EQ(test_support::open_descriptor_count(), descriptors_before);
    // Failed children were reaped: none is left behind.
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(process_start, the_checked_descriptor_is_what_runs) {
    test_support::temp_dir directory;
    const handle_holder output = capture_file(directory, "out");
    const std::string copy = directory.path() + "/program";
    std::filesystem::copy_file(ULVO_TEST_CHILD, copy);
    ::chmod(copy.c_str(), 0755);
    const handle_holder program(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program.is_valid());
    // Replaced after the check: the opened file still runs.
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    platform::account_credentials self;
    ASSERT_TRUE(platform::find_account(::getpwuid(::geteuid())->pw_name, self));
    const handle_holder process = process_management::start_process_as_user(
        self, program, string_conversion::utf8_to_wide(copy), L"report", directory.wide(), 0, output.get(), 0);
    ASSERT_TRUE(wait_for_end(process));
    EXPECT_EQ(process_management::get_process_exit_code(process), -2);
    EXPECT_EQ(parse_report(contents_of(output)).values.at("uid"), std::to_string(::geteuid()));
}

TEST(process_start, wrong_handles) {
    const handle_holder not_a_process(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const handle_holder empty;
    for (const handle_holder* process : {&not_a_process, &empty}) {
        test_support::log_capture capture;
        EXPECT_EQ(application_code_of([&] { process_management::is_running(*process); }), 5270);
        EXPECT_EQ(application_code_of([&] { process_management::get_process_exit_code(*process); }), 5270);
        EXPECT_EQ(capture.texts_starting_with(L"GetExitCodeProcess failed with error: ").size(), 2u);
        EXPECT_THROW(process_management::get_process_id(*process), win32::exception);
        EXPECT_THROW(process_management::terminate_process(*process), win32::exception);
    }
}

TEST(process_release, no_zombie_is_left) {
    test_support::temp_dir directory;
    const handle_holder output = capture_file(directory, "out");
    auto gone = [](std::uint32_t pid) {
        for (int i = 0; i < 3000; ++i) {
            if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
            ::usleep(10000);
        }
        return false;
    };
    {
        handle_holder ended = start_child(directory, {L"exit", L"0"}, output);
        const std::uint32_t pid = process_management::get_process_id(ended);
        ASSERT_TRUE(wait_for_end(ended));
        ended.reset();
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    }
    {
        handle_holder running = start_child(directory, {L"sleep"}, output);
        const std::uint32_t pid = process_management::get_process_id(running);
        running.reset();  // still running: a reaper waits for it
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        EXPECT_TRUE(gone(pid));
    }
}

// A child that leads its own session and leaves the test child's "tree" behind ("exit" or "stay").
handle_holder start_tree(const test_support::temp_dir& directory, const handle_holder& output, const std::wstring& how) {
    platform::account_credentials self;
    if (!platform::find_account(::getpwuid(::geteuid())->pw_name, self)) throw std::runtime_error("no own account");
    const handle_holder program(::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC));
    return process_management::start_process_as_user(self, program, child_program, L"child tree " + how,
                                                      directory.wide(), 0, output.get(), 0,
                                                      {.own_process_group = true});
}

// The pids the tree wrote: grouped, escaped, orphan; empty when it wrote none within 30 s.
std::vector<pid_t> pids_left_by(const handle_holder& output) {
    for (int i = 0; i < 3000; ++i) {
        const child_report report = parse_report(contents_of(output));
        if (report.values.count("orphan") != 0) {
            return {std::stoi(report.values.at("grouped")), std::stoi(report.values.at("escaped")),
                    std::stoi(report.values.at("orphan"))};
        }
        ::usleep(10000);
    }
    return {};
}

// Gone and reaped: no zombie left either.
bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool reaped_within_30_s(pid_t pid) {
    for (int i = 0; i < 3000 && !reaped(pid); ++i) ::usleep(10000);
    return reaped(pid);
}

// Running, not a zombie.
bool running(pid_t pid) {
    const std::string stat = test_support::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

TEST(process_tree, ends_every_process_the_tree_left_and_nothing_else) {
    test_support::temp_dir directory;
    const test_support::processes_ended_in left_behind(directory.path());
    const handle_holder output = capture_file(directory, "out");
    const handle_holder bystander_output = capture_file(directory, "bystander");
    // Children of this process outside the tree: one started here, one forked.
    const handle_holder bystander =
        process_management::start_process(child_program, L"child sleep", directory.wide(), 0, bystander_output.get(), 0);
    const pid_t forked = ::fork();
    if (forked == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(forked, 0);
    const handle_holder tree = start_tree(directory, output, L"exit");
    ASSERT_TRUE(wait_for_end(tree));
    const std::vector<pid_t> left = pids_left_by(output);
    ASSERT_EQ(left.size(), 3u) << contents_of(output);

    process_management::terminate_process_tree(tree);
    // Ended and reaped before the call returns.
    for (const pid_t pid : left) EXPECT_TRUE(reaped(pid)) << pid;
    EXPECT_EQ(process_management::get_process_exit_code(tree), 0);

    // The others run on, and their ends are still theirs to read.
    EXPECT_TRUE(process_management::is_running(bystander));
    EXPECT_TRUE(running(forked));
    process_management::terminate_process(bystander);
    ASSERT_TRUE(wait_for_end(bystander));
    EXPECT_EQ(process_management::get_process_exit_code(bystander), 128 + SIGKILL);
    ::kill(forked, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(forked, &status, 0), forked);
    EXPECT_TRUE(WIFSIGNALED(status));
}

// As a canceled run does: the group is killed and the holder released at once; what the tree
// left ends once its leader has.
TEST(process_tree, a_tree_released_while_its_leader_runs_is_ended_after_it) {
    test_support::temp_dir directory;
    const test_support::processes_ended_in left_behind(directory.path());
    const handle_holder output = capture_file(directory, "out");
    handle_holder tree = start_tree(directory, output, L"stay");
    const std::vector<pid_t> left = pids_left_by(output);
    ASSERT_EQ(left.size(), 3u) << contents_of(output);
    const auto leader = static_cast<pid_t>(process_management::get_process_id(tree));
    process_management::terminate_process_tree(tree);
    tree.reset();
    EXPECT_TRUE(reaped_within_30_s(leader));
    for (const pid_t pid : left) EXPECT_TRUE(reaped_within_30_s(pid)) << pid;
}

// Two trees at once: the end of one leaves the other's processes running. What the first left in
// sessions of their own cannot be told from the second's while that runs, so it ends with it.
TEST(process_tree, the_end_of_one_tree_leaves_a_running_one_alone) {
    test_support::temp_dir directory;
    const test_support::processes_ended_in left_behind(directory.path());
    const handle_holder first_output = capture_file(directory, "first");
    const handle_holder second_output = capture_file(directory, "second");
    const handle_holder first = start_tree(directory, first_output, L"exit");
    const handle_holder second = start_tree(directory, second_output, L"stay");
    const std::vector<pid_t> first_left = pids_left_by(first_output);
    const std::vector<pid_t> second_left = pids_left_by(second_output);
    ASSERT_EQ(first_left.size(), 3u);
    ASSERT_EQ(second_left.size(), 3u);

    ASSERT_TRUE(wait_for_end(first));
    process_management::terminate_process_tree(first);
    EXPECT_TRUE(reaped(first_left[0]));
    EXPECT_TRUE(process_management::is_running(second));
    for (const pid_t pid : second_left) EXPECT_TRUE(running(pid)) << pid;

    process_management::terminate_process_tree(second);
    ASSERT_TRUE(wait_for_end(second));
    process_management::terminate_process_tree(second);
    for (const pid_t pid : first_left) EXPECT_TRUE(reaped(pid)) << pid;
    for (const pid_t pid : second_left) EXPECT_TRUE(reaped(pid)) << pid;
}

// The control groups of this test process, made once over the group it sits in, as the service
// makes its own at its start.
const platform::control_groups& own_groups() {
    static const std::unique_ptr<platform::control_groups> groups = platform::control_groups::of_this_process("");
    return *groups;
}

// A child that leads its own session and plants the test child's hostile tree `kind`; in a control
// group of its own when `contained` and this process's groups give one. It exits once the tree is
// in place, or stays with "stay".
handle_holder start_planter(const test_support::temp_dir& directory, const handle_holder& output,
                            const std::wstring& kind, bool contained, bool stay = false) {
    platform::account_credentials self;
    if (!platform::find_account(::getpwuid(::geteuid())->pw_name, self)) throw std::runtime_error("no own account");
    const handle_holder program(::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC));
    return process_management::start_process_as_user(
        self, program, child_program, L"child plant " + kind + (stay ? L" stay" : L""), directory.wide(), 0,
        output.get(), 0, {.own_process_group = true, .run_groups = contained ? &own_groups() : nullptr});
}

// How many processes the planter said it planted; -1 when it said nothing within 60 s.
long planted_by(const handle_holder& output) {
    for (int i = 0; i < 6000; ++i) {
        const child_report report = parse_report(contents_of(output));
        if (report.values.count("planted") != 0) return std::stol(report.values.at("planted"));
        ::usleep(10000);
    }
    return -1;
}

int own_zombies() { return test_support::zombie_children(::getpid()); }

std::string own_control_group(pid_t pid) {
    const std::string text = test_support::read_bytes("/proc/" + std::to_string(pid) + "/cgroup");
    const std::size_t at = text.find("0::");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

// Trees that regrow where they are cut or reach two levels past an orphan end whole within the
// bound, by the sweep of orphans and, where this process may make one, by a control group.
TEST(process_tree, hostile_trees_end_within_the_bound_with_and_without_a_control_group) {
    for (const bool contained : {false, true}) {
        for (const wchar_t* kind : {L"two_level", L"chain"}) {
            SCOPED_TRACE(string_conversion::wide_to_utf8(kind) + (contained ? " contained" : " swept"));
            test_support::temp_dir directory;
            const test_support::processes_ended_in left_behind(directory.path());
            const handle_holder output = capture_file(directory, "out");
            handle_holder tree = start_planter(directory, output, kind, contained);
            ASSERT_GT(planted_by(output), 0) << contents_of(output);
            ASSERT_TRUE(wait_for_end(tree));
            const std::vector<pid_t> planted = test_support::processes_in(directory.path());
            ASSERT_FALSE(planted.empty());
            if (contained) {
                if (!own_groups().runs_get_groups()) GTEST_SKIP() << own_groups().reason();
                // Where groups can be made, a tree outside one is a fault, not a reason to skip.
                ASSERT_NE(own_control_group(planted[0]), own_control_group(::getpid()));
            }
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_TRUE(process_management::terminate_process_tree(tree));
            EXPECT_LT(std::chrono::steady_clock::now() - begin, process_management::tree_end_bound);
            tree.reset();
            EXPECT_EQ(test_support::processes_in(directory.path()), std::vector<pid_t>{});
            for (int i = 0; i < 500 && own_zombies() > 0; ++i) ::usleep(10000);
            EXPECT_EQ(own_zombies(), 0);
        }
    }
}

// The orphan reaper's next look, held at its stages while a test ends processes between them.
namespace held_look {
enum class step { idle, armed, listed, go, deciding, decided, finished };
std::mutex lock;
std::condition_variable changed;
step now = step::idle;

bool wait_for(step wanted) {
    std::unique_lock<std::mutex> held(lock);
    return changed.wait_for(held, std::chrono::seconds(60), [wanted] { return now == wanted; });
}

void move_to(step next) {
    const std::lock_guard<std::mutex> held(lock);
    now = next;
    changed.notify_all();
}

void hook(platform::details::orphan_look stage) {
    const bool listing = stage == platform::details::orphan_look::listed;
    {
        const std::lock_guard<std::mutex> held(lock);
        if (now != (listing ? step::armed : step::go)) return;
    }
    move_to(listing ? step::listed : step::deciding);
    wait_for(listing ? step::go : step::decided);
    if (!listing) move_to(step::finished);
}
}  // namespace held_look

// Runs `while_listed` while the reaper's next look has listed this process's children and waited
// for none of them yet, and `while_deciding` after that look, before it decides whether to look
// again. False when no look came or ended within 60 s.
bool hold_next_look(const std::function<void()>& while_listed, const std::function<void()>& while_deciding) {
    held_look::move_to(held_look::step::armed);
    platform::details::set_orphan_look_hook(held_look::hook);
    const bool listed = held_look::wait_for(held_look::step::listed);
    if (listed) while_listed();
    held_look::move_to(held_look::step::go);
    const bool deciding = listed && held_look::wait_for(held_look::step::deciding);
    if (deciding) while_deciding();
    held_look::move_to(held_look::step::decided);
    const bool finished = deciding && held_look::wait_for(held_look::step::finished);
    platform::details::set_orphan_look_hook(nullptr);
    held_look::move_to(held_look::step::idle);
    return finished;
}

bool zombie_within_30_s(pid_t pid) {
    for (int i = 0; i < 3000 && test_support::stat_of(pid).state != 'Z'; ++i) ::usleep(10000);
    return test_support::stat_of(pid).state == 'Z';
}

// An orphan that ends while the reaper looks hands its children to this process after the look
// listed its children: the next look finds them, and they are reaped as they end.
TEST(process_tree, the_children_of_an_orphan_that_ends_during_a_look_are_reaped_as_they_end) {
    // The end of a swept tree would end the orphan too, which cannot be told from that tree's.
    if (!own_groups().runs_get_groups()) GTEST_SKIP() << own_groups().reason();
    test_support::temp_dir directory;
    const test_support::processes_ended_in left_behind(directory.path());
    platform::details::prepared_tree swept;
    ASSERT_TRUE(platform::details::prepare_sweep(nullptr, swept));
    const handle_holder output = capture_file(directory, "out");
    {
        const handle_holder planter = start_child(directory, {L"plant", L"two_level"}, output);
        ASSERT_TRUE(wait_for_end(planter));
    }
    ASSERT_EQ(planted_by(output), 3) << contents_of(output);
    pid_t top = 0;
    for (const pid_t pid : test_support::processes_in(directory.path())) {
        if (test_support::stat_of(pid).parent == ::getpid()) top = pid;
    }
    ASSERT_NE(top, 0);

    // The end of a listed child sets the reaper looking, and the orphan that runs keeps it looking.
    platform::account_credentials self;
    ASSERT_TRUE(platform::find_account(::getpwuid(::geteuid())->pw_name, self));
    {
        const handle_holder program(::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC));
        const handle_holder listed = process_management::start_process_as_user(
            self, program, child_program, L"child exit 0", directory.wide(), 0, output.get(), 0,
            {.own_process_group = true, .run_groups = &own_groups()});
        ASSERT_TRUE(wait_for_end(listed));
    }
    // A whole look that began after that end, then the one held.
    ASSERT_TRUE(hold_next_look([] {}, [] {}));
    ASSERT_TRUE(hold_next_look([top] {
        ::kill(top, SIGKILL);
        EXPECT_TRUE(zombie_within_30_s(top));
    }, [] {}));

    const std::vector<pid_t> below = test_support::processes_in(directory.path());
    ASSERT_EQ(below.size(), 2u);
    for (const pid_t pid : below) ::kill(pid, SIGKILL);
    for (const pid_t pid : {top, below[0], below[1]}) EXPECT_TRUE(reaped_within_30_s(pid)) << pid;
    EXPECT_EQ(own_zombies(), 0);
}

// A listed child whose tree ends while the reaper looks hands the tree's processes to this process
// after the look listed its children: once it is released they are reaped all the same.
TEST(process_tree, a_contained_tree_that_ends_during_a_look_is_reaped_after_its_release) {
    if (!own_groups().runs_get_groups()) GTEST_SKIP() << own_groups().reason();
    // Orphans come to this process, as to a service that swept a run whose group could not be made.
    platform::details::prepared_tree swept;
    ASSERT_TRUE(platform::details::prepare_sweep(nullptr, swept));
    test_support::temp_dir directory;
    const test_support::processes_ended_in left_behind(directory.path());
    const handle_holder output = capture_file(directory, "out");
    handle_holder tree = start_planter(directory, output, L"chain", true, true);
    ASSERT_GT(planted_by(output), 0) << contents_of(output);
    const auto leader = static_cast<pid_t>(process_management::get_process_id(tree));

    ASSERT_TRUE(hold_next_look([&] {
        EXPECT_TRUE(process_management::terminate_process_tree(tree));
        EXPECT_TRUE(zombie_within_30_s(leader));
    }, [&] { tree.reset(); }));

    for (int i = 0; i < 3000 && own_zombies() > 0; ++i) ::usleep(10000);
    EXPECT_EQ(own_zombies(), 0);
    EXPECT_EQ(test_support::processes_in(directory.path()), std::vector<pid_t>{});
}

// The sweep stops every process of the tree before it kills any: none sees its parent end.
TEST(process_tree, the_sweep_stops_the_whole_tree_before_it_kills_it) {
    test_support::temp_dir directory;
    const test_support::processes_ended_in left_behind(directory.path());
    const handle_holder output = capture_file(directory, "out");
    handle_holder tree = start_planter(directory, output, L"witnesses", false);
    ASSERT_EQ(planted_by(output), 3) << contents_of(output);
    ASSERT_TRUE(wait_for_end(tree));
    EXPECT_TRUE(process_management::terminate_process_tree(tree));
    tree.reset();
    EXPECT_EQ(test_support::processes_in(directory.path()), std::vector<pid_t>{});
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("parent-ended-", 0), std::string::npos) << entry.path();
    }
}

// A tree kept in its session cannot start a session of its own anywhere in it: not in a child, not
// below a double fork, not in a program it runs. Without the setting setsid works as ever.
TEST(process_tree, a_tree_kept_in_its_session_cannot_leave_it) {
    struct row {
        bool stay_in_session;
        const char* refused;  // what setsid gives in each place
    };
    const std::string eperm = std::to_string(EPERM);
    const row rows[] = {{true, eperm.c_str()}, {false, "0"}};
    platform::account_credentials self;
    ASSERT_TRUE(platform::find_account(::getpwuid(::geteuid())->pw_name, self));
    for (const row& r : rows) {
        SCOPED_TRACE(r.stay_in_session ? "kept in its session" : "free to leave");
        test_support::temp_dir directory;
        const test_support::processes_ended_in left_behind(directory.path());
        const handle_holder output = capture_file(directory, "out");
        const handle_holder program(::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC));
        handle_holder tree = process_management::start_process_as_user(
            self, program, child_program, L"child setsid", directory.wide(), 0, output.get(), 0,
            {.own_process_group = true, .stay_in_session = r.stay_in_session});
        ASSERT_TRUE(wait_for_end(tree));
        EXPECT_EQ(process_management::get_process_exit_code(tree), 0);
        EXPECT_TRUE(process_management::terminate_process_tree(tree));
        tree.reset();
        const child_report report = parse_report(contents_of(output));
        for (const char* where : {"forked", "orphaned", "execed"}) {
            EXPECT_EQ(report.values.count(where) != 0 ? report.values.at(where) : "", r.refused)
                << where << "\n" << contents_of(output);
        }
    }
}

// Orphans that end while their tree still runs are reaped as they end, not when the tree does.
TEST(process_tree, orphans_are_reaped_as_they_end) {
    test_support::temp_dir directory;
    const test_support::processes_ended_in left_behind(directory.path());
    const handle_holder output = capture_file(directory, "out");
    const handle_holder tree = start_planter(directory, output, L"orphans", false, true);
    ASSERT_GT(planted_by(output), 100) << contents_of(output);
    // Once the orphans have ended only the planter works in the directory.
    const std::vector<pid_t> planter{static_cast<pid_t>(process_management::get_process_id(tree))};
    for (int i = 0; i < 6000 && test_support::processes_in(directory.path()) != planter; ++i) ::usleep(10000);
    ASSERT_EQ(test_support::processes_in(directory.path()), planter);
    for (int i = 0; i < 1500 && own_zombies() > 0; ++i) ::usleep(10000);
    EXPECT_EQ(own_zombies(), 0);
    EXPECT_TRUE(process_management::is_running(tree));
    EXPECT_TRUE(process_management::terminate_process_tree(tree));
    ASSERT_TRUE(wait_for_end(tree));
}

// The release of an ended tree needs no descriptor of its own: it ends the tree even when every
// descriptor is taken.
TEST(process_tree, a_tree_released_with_no_descriptor_to_spare_still_ends) {
    test_support::temp_dir directory;
    const test_support::processes_ended_in left_behind(directory.path());
    const handle_holder output = capture_file(directory, "out");
    handle_holder tree = start_tree(directory, output, L"exit");
    ASSERT_TRUE(wait_for_end(tree));
    const std::vector<pid_t> left = pids_left_by(output);
    ASSERT_EQ(left.size(), 3u) << contents_of(output);

    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    rlimit low = previous;
    low.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    tree.reset();
    for (const int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
    for (const pid_t pid : left) EXPECT_TRUE(reaped(pid)) << pid;
}

TEST(redirected_input, pipe_holds_the_utf16le_text_then_end_of_file) {
    const std::pair<std::wstring, std::string> rows[] = {
        {L"", ""},
        {L"abc", std::string("a\0b\0c\0", 6)},
        {L"\U0001F600", std::string("\x3d\xd8\x00\xde", 4)},
    };
    for (const auto& [text, bytes] : rows) {
        const handle_holder input = process_management::prepare_redirected_input_handle(text);
        std::string read_back;
        char buffer[64];
        ssize_t got = 0;
        while ((got = ::read(input.fd(), buffer, sizeof buffer)) > 0) read_back.append(buffer, got);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(read_back, std::string(bytes.data(), bytes.size()));
    }
}

TEST(redirected_input, reader_limits) {
    // A large text goes into one pipe without a reader, and comes out whole with two zero bytes.
    const std::wstring large(200 * 1024, L'p');
    {
        const handle_holder input = process_management::prepare_redirected_input_handle(large);
        const auto data = process_management::read_from_redirected_input(input);
        ASSERT_EQ(data.size(), large.size() * 2 + 2);
        EXPECT_EQ(std::string(data.begin(), data.end() - 2), string_conversion::wide_to_utf16le(large));
        EXPECT_EQ(data[data.size() - 1], 0);
        EXPECT_EQ(data[data.size() - 2], 0);
    }
    {
        const handle_holder input = process_management::prepare_redirected_input_handle(L"abcd");
        EXPECT_EQ(process_management::read_from_redirected_input(input, 8).size(), 10u);  // exactly the limit
    }
    {
        const handle_holder input = process_management::prepare_redirected_input_handle(L"abcd");
        EXPECT_EQ(application_code_of([&] { process_management::read_from_redirected_input(input, 7); }), 5152);
    }
    {
        const handle_holder input = process_management::prepare_redirected_input_handle(L"");
        EXPECT_TRUE(process_management::read_from_redirected_input(input).empty());
    }
    EXPECT_EQ(application_code_of([] { process_management::read_from_redirected_input(handle_holder()); }), 5001);

    // A terminal is refused at once instead of waited on.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const handle_holder master_holder(master);  // kept open: a hung-up terminal is no terminal
    const handle_holder terminal(::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal.is_valid());
    try {
        process_management::read_from_redirected_input(terminal);
        FAIL() << "no exception";
    } catch (const win32::exception& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("PeekNamedPipe"));
    }
}

TEST(redirected_input, text_the_pipe_cannot_hold_is_5365) {
    // Without the right to enlarge pipes beyond the system's limit (so as a plain user), a text
    // bigger than that limit cannot be written before the child exists.
    EXPECT_EQ(test_support::run_unprivileged([] {
                  return application_code_of([] {
                             process_management::prepare_redirected_input_handle(std::wstring(1 << 20, L'x'));
                         }) == 5365
                             ? 0
                             : 1;
              }),
              0);
}

TEST(accounts, unknown_name_is_1332) {
    platform::account_credentials account;
    EXPECT_FALSE(platform::find_account("ulvo-no-such-account-x", account));
    EXPECT_EQ(win32::get_last_error(), 1332u);
    ASSERT_TRUE(platform::find_account("root", account));
    EXPECT_EQ(account.uid, 0u);
    EXPECT_EQ(account.name, "root");
}

}  // namespace
