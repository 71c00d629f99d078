// Fuzz target: the byte-level parser of the clients' index page. A found link lies inside the
// page and starts and ends as a start tag of the link; splitting the page and joining the parts
// gives it back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updates_management/index_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace management::updates::details;
    const std::string page(reinterpret_cast<const char*>(data), size);
    const auto link = find_last_update_util_link(page);
    if (!link) return 0;
    if (link->first >= link->second || link->second > page.size()) std::abort();
    if (page.compare(link->first, 3, "<a ") != 0 || page[link->second - 1] != '>') std::abort();
    if (serialize_index_html(deserialize_index_html(page)) != page) std::abort();
    return 0;
}
