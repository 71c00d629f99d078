// The update server's host check and URLs. The worker receives only a host and a port; the host
// comes from the service's database, so it is checked by hand (no regular expression on it) before
// any URL is built.
//
// Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "updater_lib/details/files_type.h"

namespace updater {

// Accepts a fully qualified name (4 to 253 characters: one or more labels of 1 to 63 ASCII letters,
// digits and "-", not beginning with "-" and ending with a letter or digit, each followed by a dot,
// then a last label of 2 to 63 ASCII letters) or a dotted IPv4 address (four numbers 0 to 255
// without leading zeros). Nothing is trimmed or folded: "localhost", a final dot, IPv6 and names
// with other characters are refused with 5352 ("FQDN = " and the host).
void check_full_qualified_domain_name(const std::wstring& host);

// ("https://host:port/", its join with "update" and the version, plus "/utils" for the utilities).
// 5352 for a bad host; 5366 ("files_type: ") for another files type.
std::pair<std::wstring, std::wstring> get_update_server_url(const std::wstring& host, std::uint16_t port,
                                                            std::uint32_t version, files_type type);

// `first` and `second` with exactly one "/" at the seam when neither or exactly one brings one;
// when both do, one of the two is dropped ("x//" + "/y" gives "x//y").
std::wstring concatenate_url_paths(const std::wstring& first, const std::wstring& second);

// A file name as one URL path segment: its UTF-8 bytes with every byte but the unreserved
// A-Z a-z 0-9 - . _ ~ written as %XX, so the name reaches the server as it stands ("%2e%2e%2f"
// stays those nine characters, never "../") and can never add a segment, a query or a fragment.
std::wstring encode_url_path_segment(const std::wstring& name);

}  // namespace updater
