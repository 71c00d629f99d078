// Catalogue files for one test: written into a private directory and made the process's catalogue.
#pragma once

#include <atomic>
#include <fstream>
#include <string>

#include "error_lib/error_texts.h"
#include "localization/message_catalogue.h"
#include "support/temp_dir.h"

namespace test_support {

// The texts of a catalogue document, one line per text: message(0x42000001, "en-US", "Hi").
inline std::string message(const char* id, const char* lang, const std::string& text) {
    return std::string("<message id=\"") + id + "\"><text lang=\"" + lang + "\">" + text + "</text></message>\n";
}

inline std::string catalogue_document(const std::string& messages) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<message_catalogue>\n" + messages + "</message_catalogue>\n";
}

class catalogue_fixture {
public:
    catalogue_fixture() { use(path_); }
    ~catalogue_fixture() {
        localization::set_catalogue_path_provider(nullptr);
        localization::details::reset_catalogue_for_tests();
        error_lib::set_localized_message_provider(nullptr);
    }
    catalogue_fixture(const catalogue_fixture&) = delete;
    catalogue_fixture& operator=(const catalogue_fixture&) = delete;

    // Writes the catalogue file (which the next load reads) with the given messages.
    void write(const std::string& messages) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << catalogue_document(messages);
        localization::details::reset_catalogue_for_tests();
    }
    // Makes `path` the catalogue's path and forgets what was loaded.
    void use(const std::string& path) {
        localization::set_catalogue_path_provider([this, path] {
            ++path_reads;
            return path;
        });
        localization::details::reset_catalogue_for_tests();
    }

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return dir_ / name; }
    std::atomic<int> path_reads{0};

private:
    temp_dir dir_;
    std::string path_ = dir_ / "ulvo_messages.xml";
};

}  // namespace test_support
