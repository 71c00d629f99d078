// The real worker started by the worker manager over a directory source: the fixture source holds
// both information files, a package signed with the two test keys and a utility.
#pragma once

#include <string>
#include <string_view>

#include "updater_lib/directory_source.h"
#include "worker_process_fixture.h"

namespace worker_test {

// "hex:03,8e,..." of a key's compressed point.
inline std::string registry_hex(std::string_view hex) {
    std::string text = "hex:";
    for (std::size_t i = 0; i < hex.size(); i += 2) text += (i == 0 ? "" : ",") + std::string(hex.substr(i, 2));
    return text;
}

class directory_run : public worker_test::worker_process_fixture {
protected:
    void SetUp() override {
        worker_process_fixture::SetUp();
        use_account("");
        source.update_source = updater::update_source_type::directory;
        source.filesystem.source_directory = dir.wide("source");
        source.filesystem.source_directory_for_utils = dir.wide("utility_source");
        source.https.file_download_timeout_sec = 60;
        worker_test::source_layout layout;
        layout.info2 = std::string("antimalware\n") + worker_test::release_date + "\n" + worker_test::package_name + "\n" +
                     worker_test::utility_name;
        worker_test::write_source(dir / "source", dir / "utility_source", layout);
    }

    void use_account(const std::string& account) const {
        write_worker_registry(account, registry_hex(test_support::first_test_key.compressed),
                              registry_hex(test_support::second_test_key.compressed));
    }
};

}  // namespace worker_test
