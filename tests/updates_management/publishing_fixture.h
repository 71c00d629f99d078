// What the tests of the package store and of publishing share: the service's test set-up with a
// registry file that names a bases directory and an index page inside the test's directory and
// the keys of signed test packages (B/0 and B/0/utils made in advance), and a writer of such
// packages.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "package_writer/package_writer.h"
#include "service_fixture.h"
#include "support/ec_test_keys.h"
#include "updates_management/update_service_impl.h"

namespace service_test {

class publishing_fixture : public service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        ::mkdir(bases().c_str(), 0755);
        ::mkdir(packages().c_str(), 0755);
        ::mkdir((packages() + "/utils").c_str(), 0755);
        ::mkdir(configs().c_str(), 0755);
        write_settings(bases());
        open_storage();
    }

    std::string bases() const { return dir / "bases"; }
    std::string packages() const { return bases() + "/0"; }
    std::string configs() const { return dir / "configs"; }
    std::string index_path() const { return index_file.empty() ? dir / "index.html" : index_file; }
    static std::wstring wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

    // The registry of the audit tests plus BasesDir, IndexPath and both package keys.
    void write_settings(const std::string& bases_dir) const {
        test_support::write_bytes(
            registry_path(),
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n"
            "\"AuditLevel\"=dword:00000007\n\"SyslogSocket\"=\"" + socket_path() + "\"\n\"BasesDir\"=\"" + bases_dir +
                "\"\n\"IndexPath\"=\"" + index_path() + "\"\n\"ConfigsDir\"=\"" + configs() + "\"\n\"updates_public_key\"=hex:" +
                hex_list(first.public_octets()) + "\n\"BuiltinPublicKey\"=hex:" + hex_list(second.public_octets(false)) +
                "\n");
    }

    std::unique_ptr<management::updates::details::update_service_impl> start(
        management::updates::details::update_service_dependencies dependencies = present_dependencies()) {
        return std::make_unique<management::updates::details::update_service_impl>(dependencies, config());
    }

    // A signed package at `path` (its directory must exist), holding one file with `data`; signed
    // by `signer` in place of the first key when given.
    void write_package(const std::string& path, const std::string& data = "bases",
                       const package_tools::ec_signer* signer = nullptr) const {
        package_tools::package_layout layout;
        package_tools::file_entry entry;
        entry.name = package_tools::utf16_name(u"bases.dat");
        entry.data.assign(data.begin(), data.end());
        layout.files.push_back(entry);
        const package_tools::written_package written =
            package_tools::write_package(layout, signer != nullptr ? *signer : first, second);
        test_support::write_bytes(path, std::string(written.bytes.begin(), written.bytes.end()));
    }

    std::string index_file;  // empty: index.html in the test's directory
    package_tools::ec_signer first{test_support::from_hex(test_support::first_test_key.scalar)};
    package_tools::ec_signer second{test_support::from_hex(test_support::second_test_key.scalar)};

private:
    static std::string hex_list(const std::vector<std::uint8_t>& bytes) {
        std::string text;
        char item[4];
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::snprintf(item, sizeof item, "%02x", bytes[i]);
            text += (i == 0 ? "" : ",") + std::string(item);
        }
        return text;
    }
};

}  // namespace service_test
