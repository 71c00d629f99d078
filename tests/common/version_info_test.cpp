/*
 * Tests for the process information file and the system texts it is built from. The real writer
 * fills a temp directory, and the test checks the file's layout piece by piece. The formatter and
 * writer in details get fixed computer texts, so their output can be compared whole. Version
 * lookups and refused opens are checked through the warnings a log_capture collects. The
 * os-release, cpuinfo and machine-name parsers get literal inputs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "common/system_traits.h"
#include "common/version_info_helper.h"
#include "error_lib/win32_error.h"
#include "platform/system_info.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using test_support::exists;
using test_support::write_bytes;

std::string own_program() {
    char buffer[4096];
    // readlink writes no terminating NUL and returns -1 on failure, so only n bytes are kept, and
    // a failure gives an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string base_name(std::string path) {
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is kept. For
    // example, "/usr/bin/tests.run" becomes "tests.run" and then "tests".
    path = path.substr(path.rfind('/') + 1);
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

// Callers count the lines this returns, so a message can be required exactly once or never.
std::vector<std::wstring> lines_with(const test_support::log_capture& capture, const std::wstring& part) {
    std::vector<std::wstring> found;
    for (const auto& text : capture.texts()) {
        if (text.find(part) != std::wstring::npos) found.push_back(text);
    }
    return found;
}

std::wstring wide(const std::string& text) { return string_conversion::utf8_to_wide(text); }

TEST(version_info, the_process_information_file_describes_machine_program_and_modules) {
    test_support::temp_dir dir;
    const std::string program = own_program();
    // The helper names its file info_file.<program's base name>.log inside the given directory.
    // Knowing the name lets the test plant an older file there and read the result.
    const std::string file = dir / ("info_file." + base_name(program) + ".log");
    // A longer earlier file is replaced, not overwritten in place.
    write_bytes(file, std::string(100000, 'x'));

    version_info_helper::write_to_file_info_about_current_process(dir.wide());

    const std::string text = test_support::read_bytes(file);
    ASSERT_EQ(text.rfind("Product is: Anti-Malware\nOS: ", 0), 0u) << text.substr(0, 200);
    // A run of 21 'x' bytes could only come from the planted 100000-byte content surviving.
    EXPECT_EQ(text.find('x' + std::string(20, 'x')), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::size_t ram = text.find("\nRAM: ");
    ASSERT_NE(ram, std::string::npos);
    // The offset 6 skips "\nRAM: ". stoul reads the leading digits and stops at " MB".
    EXPECT_GE(std::stoul(text.substr(ram + 6)), 1u);
    EXPECT_NE(text.find(" MB\nCPU: \tplatform: "), std::string::npos);
    // The processor count in the file must match the online count that sysconf reports.
    EXPECT_NE(text.find("\n\tnumber of logical processors: " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + "\n"),
              std::string::npos);
    EXPECT_NE(text.find(" MHz\n\nFile version : 1.0.0.0.\n\nModules:\nPath: " + program + ", version: 1.0.0.0.\n"),
              std::string::npos);
    // A library's version is the one its file name carries.
    const std::size_t libc = text.find("/libc.so.6, version: ");
    ASSERT_NE(libc, std::string::npos) << text;
    const std::string expected = "/libc.so.6, version: 6\n";
    // Comparing exactly expected.size() bytes at that offset requires "6" followed by a newline,
    // so "6.1" would not match.
    EXPECT_EQ(text.compare(libc, expected.size(), expected), 0) << text.substr(libc, 40);
    EXPECT_EQ(text.back(), '\n');
#if defined(__x86_64__)
    EXPECT_NE(text.find("CPU: \tplatform: x64\n"), std::string::npos);
#endif
}

TEST(version_info, without_modules_the_file_ends_after_the_version_line) {
    const version_info_helper::computer_info info{L"Some OS", L"\tplatform: x64\n", L"512 MB"};
    // With an empty module list, the text ends right after the version line, and no Modules
    // section follows.
    EXPECT_EQ(version_info_helper::details::format_info(info, L"1.2.3.4.", {}),
              "Product is: Anti-Malware\nOS: Some OS\nRAM: 512 MB\nCPU: \tplatform: x64\n\nFile version : 1.2.3.4.\n");
    // An empty OS name leaves the line bare; non-ASCII text is UTF-8 without a byte-order mark.
    const version_info_helper::computer_info other{L"", L"c\n", L"1 MB"};
    const std::string text = version_info_helper::details::format_info(other, L"\u00e9", {});
    EXPECT_EQ(text, "Product is: Anti-Malware\nOS: \nRAM: 1 MB\nCPU: c\n\nFile version : \xc3\xa9\n");
}

TEST(version_info, file_versions) {
    test_support::temp_dir dir;
    // Every file holds the same byte, so only its name decides the version. "missing" is never
    // created.
    for (const char* name : {"plain.txt", "libz.so.1.2.13", "libx.so", "liby.so.3a", "libw.so."}) write_bytes(dir / name, "x");
    struct row {
        std::wstring path;
        std::wstring version;
        int error;  // of the WARN line, 0 for none
    } rows[] = {
        {wide(own_program()), L"1.0.0.0.", 0},
        {dir.wide("libz.so.1.2.13"), L"1.2.13", 0},
        {dir.wide("plain.txt"), L"unknown", 0},
        {dir.wide("libx.so"), L"unknown", 0},
        {dir.wide("liby.so.3a"), L"unknown", 0},
        {dir.wide("libw.so."), L"unknown", 0},
        {dir.wide("missing"), L"unknown", 2},
    };
    for (const row& r : rows) {
        test_support::log_capture capture;
        // Each row gets its own capture, so one path's warning cannot be counted for another row.
        EXPECT_EQ(version_info_helper::get_file_version(r.path), r.version) << r.path;
        const auto warnings = lines_with(capture, L"The version of " + r.path + L" could not be read: ");
        if (r.error == 0) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u) << r.path;
            // The warning must quote the message text of error code 2, as win32::make_error_code
            // describes it.
            EXPECT_NE(warnings[0].find(wide(win32::make_error_code(r.error).message())), std::wstring::npos)
                << warnings[0];
        }
    }
}

TEST(version_info, a_file_that_cannot_be_written_is_logged_and_left_alone) {
    test_support::temp_dir dir;
    const version_info_helper::computer_info info{L"os", L"cpu\n", L"1 MB"};
    // A symbolic link planted at the file's name is refused, never written through.
    write_bytes(dir / "victim", "keep");
    // The link takes the exact name the writer derives from "/opt/x/prog", whose base name is
    // "prog".
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "info_file.prog.log").c_str()), 0);
    {
        test_support::log_capture capture;
        version_info_helper::details::write_to_file_info(dir.wide(), L"/opt/x/prog", info, L"1.0.0.0.", {});
        EXPECT_EQ(lines_with(capture, L"Could not open information file.File name: " + dir.wide("info_file.prog.log") +
                                          L", get_last_error: ")
                      .size(),
                  1u);
    }
    // The target still holding "keep" shows the refused open did not write through the link.
    EXPECT_EQ(test_support::read_bytes(dir / "victim"), "keep");
    {
        test_support::log_capture capture;
        // The directory does not exist, so the open fails. Only the message's fixed opening is
        // matched.
        version_info_helper::details::write_to_file_info(dir.wide("missing"), L"prog", info, L"v", {});
        EXPECT_EQ(lines_with(capture, L"Could not open information file.").size(), 1u);
    }
}

TEST(version_info, placeholders_of_the_computer_texts) {
    const std::wstring cpu = version_info_helper::details::get_cpu_info();
    EXPECT_EQ(cpu.rfind(L"\tplatform: ", 0), 0u);
    // The CPU text must end in " MHz\n", as the CPU line of the real file does.
    EXPECT_EQ(cpu.substr(cpu.size() - 5), L" MHz\n");
    EXPECT_GE(system_traits::get_ram_mb(), 1u);
    EXPECT_GT(system_traits::get_total_physical_memory_size(), 0u);
    const auto modules = version_info_helper::get_loaded_modules_path_to_process();
    ASSERT_FALSE(modules.empty());
    // The executable must come first in the module list, and every module path must be absolute.
    EXPECT_EQ(modules.front(), wide(own_program()));
    for (const auto& module : modules) EXPECT_EQ(module.front(), L'/') << module;
}

TEST(system_information, texts_read_from_the_system_files) {
    struct {
        const char* text;
        const char* name;
    } os_release[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single quoted'", "Single quoted"},
        {"  PRETTY_NAME=Bare\r\n", "Bare"},
        {"PRETTY_NAME=\"Esc \\\"q\\\" \\\\ end\"\n", "Esc \"q\" \\ end"},
        {"NAME=only\n# PRETTY_NAME=\"comment\"\n", ""},
        {"", ""},
    };
    // The name is empty when PRETTY_NAME is absent or appears only on a commented line.
    for (const auto& row : os_release) EXPECT_EQ(platform::pretty_name_of_os_release(row.text), row.name) << row.text;

    std::uint32_t mhz = 0;
    EXPECT_TRUE(platform::cpu_mhz_of_cpuinfo("processor\t: 0\nmodel name\t: X\ncpu MHz\t\t: 2893.204\n"
                                             "processor\t: 1\ncpu MHz\t\t: 100.0\n",
                                             mhz));
    // The first "cpu MHz" line wins and its fraction is dropped, so 2893.204 gives 2893 and the
    // later 100.0 is never used.
    EXPECT_EQ(mhz, 2893u);
    EXPECT_FALSE(platform::cpu_mhz_of_cpuinfo("processor\t: 0\nBogoMIPS\t: 50.00\n", mhz));
    // A value that is not a number fails just as a missing MHz line does.
    EXPECT_FALSE(platform::cpu_mhz_of_cpuinfo("cpu MHz\t: n/a\n", mhz));

    EXPECT_EQ(system_traits::details::platform_of_machine("x86_64"), L"x64");
    EXPECT_EQ(system_traits::details::platform_of_machine("i686"), L"x86");
    EXPECT_EQ(system_traits::details::platform_of_machine("i386"), L"x86");
    // Machine names with no mapping, the empty one included, fall back to "unknown cpu type".
    EXPECT_EQ(system_traits::details::platform_of_machine("aarch64"), L"unknown cpu type");
    EXPECT_EQ(system_traits::details::platform_of_machine(""), L"unknown cpu type");
}

}  // namespace
