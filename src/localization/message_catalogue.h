// The message catalogue: the file of the product's localized texts, named by the registry value
// TextResources, and the one process-wide instance of it that every lookup reads.
//
// The file is UTF-8 XML:
//
//   <message_catalogue>
//     <message id="0x42000001">
//       <text lang="en-US">Test message.</text>
//       <text lang="ru-RU">...</text>
//     </message>
//   </message_catalogue>
//
// Each message has an id written as 0x and one to eight hexadecimal digits and one text per
// language, named by a locale of the language table (message_language.h). Texts use the marks of
// error_lib/message_format.h (%1..%99 for the arguments, %n for a line break). Nothing else may
// stand in the file: a catalogue with any fault is refused whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error_lib/message_format.h"

namespace localization {

class message_catalogue {
public:
    // Throws localization_exception naming the fault and `origin` (the file's path in texts).
    static message_catalogue parse(std::string_view utf8_xml, const std::string& origin);
    // Reads and parses a catalogue file (UTF-8 path). Throws localization_exception when it cannot
    // be read or is refused (a file larger than 16 MiB is refused unread).
    static message_catalogue load_file(const std::string& path);

    // The text of the id in exactly that language; nullptr when there is none. The pointer lives
    // as long as the catalogue.
    const std::wstring* find(std::uint32_t message_id, language_id language) const noexcept;
    std::size_t size() const noexcept { return texts_.size(); }

private:
    std::unordered_map<std::uint64_t, std::wstring> texts_;
};

// Where the catalogue's path comes from: the install directory joined with the registry value
// TextResources. The provider returns a UTF-8 path and throws when the value cannot be read.
using catalogue_path_provider = std::function<std::string()>;
void set_catalogue_path_provider(catalogue_path_provider provider);

// The process's catalogue, loaded on first use and kept until exit. A catalogue that cannot be
// loaded (missing file, refused content) is logged at WARN once and never tried again; every call
// then throws localization_exception "Failed to load localization library". A path provider that
// throws (or none installed) leaves nothing loaded, and the next call tries again. Any thread may
// call; the first load runs once, and a call made from inside that load on the same thread finds
// no catalogue instead of waiting for itself.
std::shared_ptr<const message_catalogue> get_instance_hmodule();

namespace details {
// Forgets the loaded catalogue so the next call loads again (tests only).
void reset_catalogue_for_tests();
}  // namespace details

}  // namespace localization
