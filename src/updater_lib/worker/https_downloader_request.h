// One HTTP exchange of the downloader: the cookie, the GET request (a byte range when a download
// resumes), the local file, the checks of the response and the copy of its body into the file.
//
// The state that the download keeps across its attempts lives with the caller: whether the server
// accepts ranges, the Last-Modified value seen first, and the byte counter, which is both the
// number of bytes in the file and the start of the next range. The functions here keep the
// counter equal to the file's size: every block is written at the counter, a failed write is cut
// off again, and a response that does not continue the file where the counter says (a whole file
// for a range request) either restarts the file or fails the attempt.
//
// Everything runs on the download thread; the token may be set from anywhere.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "common/handle_holder.h"
#include "updater_lib/updater_parameters.h"

namespace Poco::Net {
class HTTPRequest;
class HTTPResponse;
class NameValueCollection;
}  // namespace Poco::Net

namespace updater {
class cancellation_token;
}

namespace updater::details {

class download_deadline;

// The most an information file may hold; a larger one is refused (5316), never read on.
inline constexpr std::uint64_t max_information_file_size = 65536;

// One cookie "ziza_user_name" with the UTF-8 user name, present also when the name is empty.
Poco::Net::NameValueCollection get_cookies_for_request(const https_parameters& parameters);

// GET of the URL's path, query and fragment, HTTP/1.1, "Connection: Close", the cookies; for an
// offset above 0 also "RANGE: bytes=<offset>-".
std::unique_ptr<Poco::Net::HTTPRequest> create_http_request(const std::wstring& url,
                                                            const Poco::Net::NameValueCollection& cookies,
                                                            std::uint64_t offset);

// Creates the local file or empties it ("CreateFileW", "failed for file '<path>'").
handle_holder create_file_handle(const std::wstring& path);

// 200 and 206 pass. 404: internal_downloader_exception 5655 with the URL, skipping other proxies.
// Anything else: 5372 with the standard reason phrase of the status (not the server's), the text
// going on with the status and the URL ("Unexpected HTTP status: Forbidden (403). URL: <url>").
void check_http_response(const Poco::Net::HTTPResponse& response, const std::wstring& url);

// Makes the counter and the file fit what the response carries: a 200 answer to a range request
// holds the whole file, so the file is emptied and the counter set to 0; a 206 answer must start
// at the counter ("Content-Range: bytes <counter>-..."), else the attempt fails with 5372 (the
// caller then restarts from byte 0). Other statuses change nothing.
void align_offset_with_response(const Poco::Net::HTTPResponse& response, const handle_holder& file,
                                std::uint64_t& counter);

// The body length of the response (0 when none is given or it is 0, and for a chunked body).
// Poco::Net::MessageException, failing the attempt like a broken connection, for a framing that
// leaves the body's end in doubt: a Transfer-Encoding other than one "chunked" (the request asks
// for no other coding), Transfer-Encoding together with Content-Length, a Content-Length that is
// not a decimal number, and Content-Length fields with differing values. Header names are compared
// without regard to case: an "Accept-Ranges" without "none" sets `ranges_accepted` (never cleared);
// the first "Last-Modified" is kept in `last_modified`, and a later different one raises 5374.
std::uint64_t update_session_properties(const Poco::Net::HTTPResponse& response, bool& ranges_accepted,
                                        std::string& last_modified);

// Copies the body into the file in pieces of up to 64 KiB, whatever `block_size` (which must not
// be 0; it sets the session's time-out, not the size of a read), the deadline and the token tested
// before every piece. Each piece is written at `counter` as soon as it is read, the counter
// advancing with each write; every byte received is written before
// the function returns or fails, unless a write fails. Returns true when the body is complete:
// `expected_length` bytes received, or the end of a body of unknown length
// (`expected_length` 0). False when the token was canceled (the bytes written stay counted).
// Errors: 5235 for block size 0; 5371 for a stream that failed already; 5375 when the deadline
// passed; 5376 when the stream breaks, or ends before `expected_length` bytes (an exception the
// stream passes on, as the chunked decoder's does, goes through unchanged); "WriteFile" for a
// failed or short write, the file cut back to the counter. With `max_file_size` (information
// files) a length or a stream that would make the file larger raises internal_downloader_exception
// 5316 that skips other proxies; nothing beyond the limit is written.
// After any of these the file holds exactly `counter` bytes.
bool save_stream_to_file(std::istream& stream, const handle_holder& file, const cancellation_token& token,
                         const download_deadline& deadline, std::uint32_t block_size,
                         std::uint64_t expected_length, std::uint64_t& counter,
                         std::optional<std::uint64_t> max_file_size = std::nullopt);

}  // namespace updater::details
