// What the audit log's tests share: a temporary directory with a registry file (AuditLevel,
// SyslogSocket), the fake event library's record of calls, and a capture of what every thread
// logs (the audit log writes from its own thread).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit_log/audit_log.h"
#include "logger/backend_hooks.h"
#include "logger/message.h"
#include "support/temp_dir.h"

namespace audit_test {

struct logged {
    std::uint32_t thread_id;
    std::wstring text;
};

// Records every message of every thread while alive. One at a time.
class all_threads_log {
public:
    all_threads_log() {
        clear();
        cpplogger::details::set_observer_for_tests(&observe);
    }
    ~all_threads_log() { cpplogger::details::set_observer_for_tests(nullptr); }
    all_threads_log(const all_threads_log&) = delete;
    all_threads_log& operator=(const all_threads_log&) = delete;

    std::vector<logged> messages() const {
        std::lock_guard lock(mutex());
        return store();
    }
    std::vector<std::wstring> starting_with(const std::wstring& prefix) const {
        std::vector<std::wstring> found;
        for (const logged& m : messages()) {
            if (m.text.compare(0, prefix.size(), prefix) == 0) found.push_back(m.text);
        }
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex());
        store().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<logged>& store() {
        static std::vector<logged> s;
        return s;
    }
    static void observe(const cpplogger::message& m) {
        std::lock_guard lock(mutex());
        store().push_back({m.thread_id, m.text});
    }
};

// Each test gets its own registry file, record file and socket path; the audit log is
// uninitialized after it.
class audit_fixture : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("ULVO_REGISTRY", registry_path().c_str(), 1);
        ::setenv("ULVO_FAKE_EVENT_RECORD", record_path().c_str(), 1);
        ::unsetenv("ULVO_FAKE_EVENT_MODE");
        ::unsetenv("ULVO_FAKE_EVENT_GATE");
        write_registry(7);
    }

    void TearDown() override {
        audit_log::uninitialize_audit_logging();
        audit_log::details::set_event_library_name_for_tests("");
        ::unsetenv("ULVO_FAKE_EVENT_RECORD");
        ::unsetenv("ULVO_FAKE_EVENT_MODE");
        ::unsetenv("ULVO_FAKE_EVENT_GATE");
        ::unsetenv("ULVO_REGISTRY");
    }

    std::string registry_path() const { return dir / "registry.reg"; }
    std::string record_path() const { return dir / "calls"; }
    std::string socket_path() const { return dir / "log"; }

    // AuditLevel = `level`; SyslogSocket = the test's socket path, or a path where nothing listens.
    void write_registry(std::uint32_t level, bool with_socket = true) const {
        char level_text[16];
        std::snprintf(level_text, sizeof level_text, "%08x", level);
        test_support::write_bytes(registry_path(),
                                  "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n"
                                  "\"AuditLevel\"=dword:" + std::string(level_text) + "\n\"SyslogSocket\"=\"" +
                                      (with_socket ? socket_path() : dir / "nothing-listens") + "\"\n");
    }

    // The calls the fake library recorded, one line each.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream file(record_path());
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    test_support::temp_dir dir;
};

inline std::string joined(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i == 0 ? "" : "\t") + fields[i];
    return line;
}

}  // namespace audit_test
