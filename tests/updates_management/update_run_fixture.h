// What the tests of update and rollback tasks share: a started service whose worker is the fake
// manager, signed test packages for it to place, snapshots of everything a task may change (the
// package tables, the bases directory and the index page), and the audit events written so far.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_manager.h"
#include "package_writer/package_writer.h"
#include "persistence_lib/raw_sqlite.h"
#include "support/ec_test_keys.h"
#include "task_fixture.h"

namespace service_test {

inline std::string hex_value(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "hex:";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += ',';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Everything an update may change: the package tables and the files clients see.
struct snapshot {
    std::vector<std::string> packages;     // "id|release date|file|status|version" of each
    std::vector<std::string> utilities;    // "package id|file|..."
    std::vector<std::string> engine_info;  // each row
    std::vector<std::string> current;      // the current package's id, when there is one
    std::map<std::string, std::string> files;  // path: bytes, the index page as "index"
    bool operator==(const snapshot&) const = default;
};

// What a failed comparison shows: the stored packages, the current id and each file, by its text
// when it is one, else by its size and a digest.
inline void PrintTo(const snapshot& s, std::ostream* out) {
    const auto list = [out](const char* name, const std::vector<std::string>& items) {
        *out << name << " [";
        for (std::size_t i = 0; i < items.size(); ++i) *out << (i == 0 ? "" : ", ") << items[i];
        *out << "]\n";
    };
    *out << "\n";
    list("packages", s.packages);
    list("utilities", s.utilities);
    list("engine info", s.engine_info);
    list("current id", s.current);
    for (const auto& [path, bytes] : s.files) {
        const bool text = std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) {
            return c == '\n' || (c >= 0x20 && c < 0x7f);
        });
        *out << path << ": ";
        if (text) {
            *out << '"';
            for (const char c : bytes) *out << (c == '\n' ? "\\n" : std::string(1, c));
            *out << '"';
        } else {
            *out << bytes.size() << " bytes, hash " << std::hex << std::hash<std::string>{}(bytes) << std::dec;
        }
        *out << "\n";
    }
}

class update_run_fixture : public task_fixture {
protected:
    void SetUp() override {
        task_fixture::SetUp();
        add_registry_values("\"updates_public_key\"=" + hex_value(first.public_octets()) + "\n\"BuiltinPublicKey\"=" +
                            hex_value(second.public_octets()) + "\n");
        test_support::write_bytes(dir / "index.html", index_page);
        restart();
    }

    void restart() {
        service.reset();
        auto d = present_dependencies();
        d.fetchwright_manager_factory = workers.factory();
        d.check_engine = [this](std::int64_t id) {
            if (engine_fails) throw std::runtime_error("the engine refused the bases");
            return management::updates::scanner_info_t{7, 8, L"engine " + std::to_wstring(id)};
        };
        service = std::make_unique<management::updates::details::update_service_impl>(d, config());
    }

    // A signed package of `data` whose header carries `release` ("YYYY-MM-DDThh:mm:ssZ").
    std::string package(const std::string& data, const std::string& release = "2021-07-04T10:00:00Z") const {
        package_tools::package_layout layout;
        layout.year = static_cast<std::uint16_t>(std::stoi(release.substr(0, 4)));
        layout.month = static_cast<std::uint8_t>(std::stoi(release.substr(5, 2)) - 1);
        layout.day = static_cast<std::uint8_t>(std::stoi(release.substr(8, 2)) - 1);
        layout.hour = static_cast<std::uint8_t>(std::stoi(release.substr(11, 2)));
        layout.minute = static_cast<std::uint8_t>(std::stoi(release.substr(14, 2)));
        layout.second = static_cast<std::uint8_t>(std::stoi(release.substr(17, 2)));
        package_tools::file_entry entry;
        entry.name = package_tools::utf16_name(u"bases.dat");
        entry.data.assign(data.begin(), data.end());
        layout.files.push_back(entry);
        const package_tools::written_package written = package_tools::write_package(layout, first, second);
        return std::string(written.bytes.begin(), written.bytes.end());
    }

    // The release `minutes` after 2021-07-04T10:00:00Z (under a day).
    static std::string release_after(int minutes) {
        char text[32];
        std::snprintf(text, sizeof text, "2021-07-04T%02d:%02d:00Z", 10 + minutes / 60, minutes % 60);
        return text;
    }

    // A package released at `release` as the worker reports it, with its utility and the source's
    // information files. By default "1.0.N" is released N - 1 minutes after 2021-07-04T10:00:00Z,
    // so later versions are newer, and any other version at that instant.
    fake_run new_version(const std::string& version, const std::string& name = "bases.pkg",
                         std::string release = "") const {
        if (release.empty()) {
            const bool numbered = version.rfind("1.0.", 0) == 0 && version.size() > 4 &&
                                  version.find_first_not_of("0123456789", 4) == std::string::npos;
            release = release_after(numbered ? std::stoi(version.substr(4)) - 1 : 0);
        }
        fake_run run;
        run.version = version;
        run.release_date = release;
        run.package_name = name;
        run.package_bytes = package("data of " + version, release);
        run.utility_name = "tool-" + version + ".exe";
        run.info2 = release + "\n" + name + "\n" + run.utility_name;
        run.info = release + "\n" + name;
        return run;
    }

    management::updates::task_state_t run_task(const fake_run& run) {
        workers.push(run);
        last_task = service->start_update_task();
        const management::updates::task_state_t state = wait_until_final(last_task);
        // The closure still prunes task rows under the run lock after the final state is written.
        const std::lock_guard settled(*run_mutex);
        return state;
    }

    snapshot take_snapshot() const {
        snapshot s;
        test_support::raw_db db(database_path());
        s.packages = db.rows("select id, update_version_string, package_file_path, package_status, "
                             "package_version_string from update_packages_list;");
        s.utilities = db.rows("select * from update_utils_list;");
        s.engine_info = db.rows("select * from update_packages_engine_info;");
        s.current = db.rows("select current_update_id from update_current_package_id;");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "bases")) {
            if (entry.is_regular_file()) s.files[entry.path()] = test_support::read_bytes(entry.path());
        }
        s.files["index"] = test_support::read_bytes(dir / "index.html");
        return s;
    }

    // Every file in the bases directory belongs to a stored package or is an information file.
    void expect_no_stray_file() {
        std::set<std::string> named;
        test_support::raw_db db(database_path());
        for (const std::string& path : db.rows("select package_file_path from update_packages_list;")) named.insert(path);
        for (const std::string& path : db.rows("select util_file_path from update_utils_list;")) named.insert(path);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "bases")) {
            const std::string name = entry.path().filename();
            if (!entry.is_regular_file() || name == "info.txt" || name == "info2.txt") continue;
            EXPECT_EQ(named.count(entry.path()), 1u) << entry.path();
        }
    }

    // The events written so far with this id; the audit log goes on afterwards.
    std::vector<std::string> events(const char* id) {
        std::vector<std::string> found;
        const std::vector<std::string> calls = written_calls();
        audit_log::initialize_audit_logging(L"Basewellsvc");
        for (const std::string& call : calls) {
            if (call.find(std::string("\t") + id + "\t") != std::string::npos) found.push_back(call);
        }
        return found;
    }

    // The staging directory whose worker's record ("seen") names task `id`; empty while there is none.
    std::string staging_of(std::int64_t id) const {
        try {
            for (const auto& entry : std::filesystem::directory_iterator(dir / "configs/staging")) {
                const std::string seen = test_support::read_bytes(entry.path().string() + "/seen");
                if (seen.find("\nalias " + std::to_string(id) + "\n") != std::string::npos) return entry.path().string();
            }
        } catch (const std::filesystem::filesystem_error&) {
        }
        return "";
    }

    bool staging_is_empty() const {
        const std::string root = dir / "configs/staging";
        return !std::filesystem::exists(root) || test_support::entry_count(root) == 0;
    }

    const std::string index_page =
        "<html><div id=\"last_update_util_ref_div\"><a id=\"last_update_util_ref_a\" href=\"update/no_utils.htm\">"
        "tool</a></div></html>\n";
    package_tools::ec_signer first{test_support::from_hex(test_support::first_test_key.scalar)};
    package_tools::ec_signer second{test_support::from_hex(test_support::second_test_key.scalar)};
    fake_factory workers;
    bool engine_fails = false;
    std::int64_t last_task = 0;
};


}  // namespace service_test
