// Texts that describe the machine and the running program for support staff, and the process
// information file "info_file.<program>.log" that the service writes to its log directory at
// start. Nothing here stops the program when the system refuses an answer: each failure becomes a
// placeholder and a WARN line. No state; any thread.
#pragma once

#include <string>
#include <vector>

namespace version_info_helper {

struct computer_info {
    std::wstring os;
    std::wstring cpu;
    std::wstring ram;
};

computer_info get_computer_info();

// "major.minor.build.revision." (with the trailing dot) for the running program (the version built
// into it); for a shared library the version its file name carries after ".so." ("6.0.30"),
// else "unknown" (a DEBUG line says which). A file that cannot be examined gives "unknown" and a
// WARN line naming it.
std::wstring get_file_version(const std::wstring& path);

// The files loaded into the process, the program first; the single entry "unknown" when they
// cannot be listed.
std::vector<std::wstring> get_loaded_modules_path_to_process();

// Writes the process information file into `log_directory`, replacing an earlier one. Throws only
// when the program's own path cannot be found (before the file is touched).
void write_to_file_info_about_current_process(const std::wstring& log_directory);

namespace details {
std::wstring get_cpu_info();
std::wstring get_ram_info();
// The wide paths of a module listing; an empty listing gives an empty list and a WARN line.
std::vector<std::wstring> get_modules(const std::vector<std::string>& snapshot);
// The file's text (UTF-8, line feeds).
std::string format_info(const computer_info& info, const std::wstring& program_version,
                        const std::vector<std::wstring>& modules);
// Writes the file for the program `program_path` into `log_directory`; failures are logged only.
void write_to_file_info(const std::wstring& log_directory, const std::wstring& program_path,
                        const computer_info& info, const std::wstring& program_version,
                        const std::vector<std::wstring>& modules);
}  // namespace details

}  // namespace version_info_helper
