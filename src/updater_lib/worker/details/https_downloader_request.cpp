#include "updater_lib/worker/https_downloader_request.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <memory>
#include <vector>

#include "common/fs_utils.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "error_lib/application_exception.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/https_downloader_exception.h"
#include "updater_lib/worker/https_response_status.h"

using common::app_error;

namespace updater::details {
namespace {

// The body is read and written in pieces of this size whatever the block size: a read and a write
// per 1 KiB block (the service's default) cost more than the block's decryption.
constexpr std::size_t piece_size = 64 * 1024;

std::wstring wide(const std::string& utf8) { return string_conversion::utf8_to_wide_lenient(utf8); }

// HTTP header names are case-insensitive; a server may well send "accept-ranges".
bool name_starts_with(const std::string& name, const std::string& prefix) {
    return name.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::wstring reason_for(Poco::Net::HTTPResponse::HTTPStatus status) {
    return wide(Poco::Net::HTTPResponse::getReasonForStatus(status));
}

// The phrase alone says neither the status nor what was asked for: the text adds both, the URL as
// the text of a missing file (5655) gives it.
[[noreturn]] void throw_unexpected_status(Poco::Net::HTTPResponse::HTTPStatus status, const std::wstring& url,
                                          const std::wstring& detail = {}) {
    const std::wstring reason = reason_for(status);
    std::string text = common::application_error(app_error::unexpected_http_status, {reason}).what() + std::string(" (") +
                       std::to_string(static_cast<int>(status)) + ")";
    if (!url.empty()) text += ". URL: " + string_conversion::wide_to_utf8(url);
    ULVO_THROW(common::application_exception(app_error::unexpected_http_status, text), L"status: ",
               static_cast<int>(status), L"; reason: ", reason, detail);
}

// The first byte of "bytes <first>-<last>/<length>"; nullopt for anything else.
std::optional<std::uint64_t> first_byte_of_content_range(const std::string& value) {
    const std::string unit = "bytes ";
    if (!name_starts_with(value, unit)) return std::nullopt;
    std::size_t at = unit.size();
    while (at < value.size() && value[at] == ' ') ++at;
    const std::size_t digits_begin = at;
    std::uint64_t first = 0;
    for (; at < value.size() && std::isdigit(static_cast<unsigned char>(value[at])); ++at) {
        const std::uint64_t digit = static_cast<std::uint64_t>(value[at] - '0');
        if (first > (UINT64_MAX - digit) / 10) return std::nullopt;
        first = first * 10 + digit;
    }
    if (at == digits_begin || at >= value.size() || value[at] != '-') return std::nullopt;
    return first;
}

// Writes one block at the counter. A failed write may have left part of the block on the disk:
// it is cut off, so the file never holds more than the counter says.
void write_block(const handle_holder& file, std::uint64_t counter, const char* data, std::size_t size) {
    try {
        fs_utils::write_file_at(file, counter, data, size);
    } catch (...) {
        try {
            fs_utils::set_end_of_file(file, counter);
        } catch (const std::exception& e) {
            ULVO_LOG(error) << L"Can't cut the file back to " << counter << L" bytes: " << wide(e.what());
        }
        throw;
    }
}

std::string joined(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += (text.empty() ? "" : ", ") + value;
    return text;
}

// The length of the body as its framing gives it; 0 for a chunked body or one that ends with the
// connection. A framing that leaves the body's end in doubt fails the attempt like a broken
// connection: read some other way, a coded or misframed body would be stored as the file.
std::uint64_t framed_length(const Poco::Net::HTTPResponse& response) {
    std::vector<std::string> encodings;
    std::vector<std::string> lengths;
    for (const auto& [name, value] : response) {
        if (Poco::icompare(name, "Transfer-Encoding") == 0) encodings.push_back(value);
        if (Poco::icompare(name, "Content-Length") == 0) lengths.push_back(value);
    }
    if (!encodings.empty()) {
        // The request names no coding it accepts, so "chunked" alone is what a server may send.
        if (encodings.size() != 1 || Poco::icompare(encodings.front(), "chunked") != 0) {
            throw Poco::Net::MessageException("Unsupported Transfer-Encoding", joined(encodings));
        }
        if (!lengths.empty()) {
            throw Poco::Net::MessageException("Transfer-Encoding together with Content-Length", joined(lengths));
        }
        return 0;
    }
    if (lengths.empty()) return 0;
    for (const std::string& value : lengths) {
        // A length that is not a plain decimal number frames nothing: read as "no length", it
        // would end the body at once as a complete empty file.
        if (!is_content_length(value)) throw Poco::Net::MessageException("Invalid Content-Length", value);
        // The library reads the first field; any other value would have framed another body.
        if (value != lengths.front()) throw Poco::Net::MessageException("Differing Content-Length values", joined(lengths));
    }
    return static_cast<std::uint64_t>(response.getContentLength64());
}

}  // namespace

Poco::Net::NameValueCollection get_cookies_for_request(const https_parameters& parameters) {
    ULVO_TRACE_SCOPE("get_cookies_for_request");
    Poco::Net::NameValueCollection cookies;
    cookies.add("ziza_user_name", string_conversion::wide_to_utf8(parameters.ziza_user_name));
    return cookies;
}

std::unique_ptr<Poco::Net::HTTPRequest> create_http_request(const std::wstring& url,
                                                            const Poco::Net::NameValueCollection& cookies,
                                                            std::uint64_t offset) {
    ULVO_TRACE_SCOPE("create_http_request");
    const std::string text = string_conversion::wide_to_utf8(url);
    // The path is sent as the URL spells it: decoding and encoding it again would turn a name's
    // "%2f" into a separator, or send its ";" and "+" raw.
    const Poco::URI checked(text);
    const std::size_t authority = text.find("://");
    const std::size_t path_start = authority == std::string::npos ? std::string::npos : text.find('/', authority + 3);
    const std::string path = path_start == std::string::npos ? checked.getPathEtc() : text.substr(path_start);
    auto request = std::make_unique<Poco::Net::HTTPRequest>(Poco::Net::HTTPRequest::HTTP_GET,
                                                            path.empty() ? std::string("/") : path,
                                                            Poco::Net::HTTPMessage::HTTP_1_1);
    request->setCookies(cookies);
    request->setKeepAlive(false);
    if (offset != 0) {
        ULVO_LOG(trace) << L"Restarting download from " << offset;
        request->set("RANGE", "bytes=" + std::to_string(offset) + "-");
    }
    return request;
}

handle_holder create_file_handle(const std::wstring& path) {
    ULVO_TRACE_SCOPE("create_file_handle");
    return fs_utils::create_file_for_writing(path);
}

void check_http_response(const Poco::Net::HTTPResponse& response, const std::wstring& url) {
    ULVO_TRACE_SCOPE("check_http_response");
    const auto status = response.getStatus();
    if (status == Poco::Net::HTTPResponse::HTTP_OK || status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT) return;
    if (status == Poco::Net::HTTPResponse::HTTP_NOT_FOUND) {
        ULVO_THROW(internal_downloader_exception(app_error::file_not_on_server, true, {url}));
    }
    throw_unexpected_status(status, url);
}

void align_offset_with_response(const Poco::Net::HTTPResponse& response, const handle_holder& file,
                                std::uint64_t& counter) {
    ULVO_TRACE_SCOPE("align_offset_with_response");
    const auto status = response.getStatus();
    if (status == Poco::Net::HTTPResponse::HTTP_OK && counter != 0) {
        // Appending a whole file behind the part already there would corrupt it.
        ULVO_LOG(trace) << L"The server sent the whole file instead of the range from " << counter
                        << L"; starting from byte 0";
        fs_utils::set_end_of_file(file, 0);
        counter = 0;
    } else if (status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT) {
        const std::string range = response.get("Content-Range", "");
        if (first_byte_of_content_range(range) != counter) {
            throw_unexpected_status(status, {}, L"; Content-Range: " + wide(range) + L"; expected first byte: " +
                                                std::to_wstring(counter));
        }
    }
}

std::uint64_t update_session_properties(const Poco::Net::HTTPResponse& response, bool& ranges_accepted,
                                        std::string& last_modified) {
    ULVO_TRACE_SCOPE("update_session_properties");
    const std::uint64_t length = framed_length(response);
    if (length != 0) ULVO_LOG(trace) << L"Content-Length = " << length;
    // Every response is compared for a changed file, also one that accepts ranges: resuming a
    // changed file would splice two versions together.
    for (const auto& [name, value] : response) {
        if (name_starts_with(name, "Accept-Ranges")) {
            if (value.find("none") == std::string::npos) {
                ranges_accepted = true;
                ULVO_LOG(trace) << wide(name) << L" " << wide(value);
            }
        } else if (name_starts_with(name, "Last-Modified")) {
            ULVO_LOG(trace) << wide(name) << L" " << wide(value);
            if (last_modified.empty()) {
                last_modified = value;
            } else if (last_modified != value) {
                common::throw_application_error(app_error::modification_date_changed, L"old = ", wide(last_modified),
                                                L"; new = ", wide(value));
            }
        }
    }
    return length;
}

// "File is larger than allowed." with what was seen of the file's size and the limit.
std::string too_large_text(const std::string& seen, std::uint64_t limit) {
    return common::application_error(app_error::file_too_large).what() + std::string(" The download stopped: ") +
           seen + ", and at most " + std::to_string(limit) + " are allowed.";
}

bool save_stream_to_file(std::istream& stream, const handle_holder& file, const cancellation_token& token,
                         const download_deadline& deadline, std::uint32_t block_size,
                         std::uint64_t expected_length, std::uint64_t& counter,
                         std::optional<std::uint64_t> max_file_size) {
    ULVO_TRACE_SCOPE("save_stream_to_file");
    if (block_size == 0) common::throw_application_error(app_error::zero_buffer_size);
    if (stream.fail()) common::throw_application_error(app_error::invalid_http_stream_state);
    if (max_file_size && expected_length > *max_file_size - std::min(counter, *max_file_size)) {
        ULVO_THROW(internal_downloader_exception(app_error::file_too_large, true,
                                                 too_large_text("the server announces " +
                                                                    std::to_string(counter + expected_length) + " bytes",
                                                                *max_file_size)),
                   L"Content-Length = ", expected_length, L"; file size: ", counter, L"; max file size: ",
                   *max_file_size);
    }

    // Each piece read is written before the next read, so the counter moves only with what
    // reached the file and a break re-asks for nothing that arrived. A body of known length needs
    // no more room than its bytes (an information file has a few dozen), and the room is left
    // unfilled: the reads write it.
    const std::size_t room =
        expected_length != 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, expected_length)) : piece_size;
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(room);
    std::uint64_t received = 0;
    bool complete = false;
    bool broken = false;
    while (stream.good()) {
        if (deadline.expired() || token.canceled()) break;
        std::uint64_t wanted = room;
        if (expected_length != 0) wanted = std::min<std::uint64_t>(wanted, expected_length - received);
        stream.read(buffer.get(), static_cast<std::streamsize>(wanted));
        const auto read = static_cast<std::uint64_t>(stream.gcount());
        const bool at_end = stream.eof();
        if (read == 0 && !at_end) {
            common::throw_application_error(app_error::unexpected_https_read_amount, L"read = ", read,
                                            L"; buffer_size = ", block_size);
        }
        if (read != 0) {
            if (max_file_size && read > *max_file_size - std::min(counter, *max_file_size)) {
                ULVO_THROW(internal_downloader_exception(
                               app_error::file_too_large, true,
                               too_large_text("more than " + std::to_string(*max_file_size) + " bytes arrived",
                                              *max_file_size)),
                           L"file size: more than ", counter + read - 1, L"; max file size: ", *max_file_size);
            }
            write_block(file, counter, buffer.get(), static_cast<std::size_t>(read));
            counter += read;
            received += read;
            ULVO_LOG(trace) << L"Downloaded " << counter << L" bytes";
        }
        if ((expected_length != 0 && received == expected_length) || at_end) {
            // A clean end before the announced length is a cut connection too (a peer's TLS close
            // in the middle of a body looks like an ordinary end).
            if (expected_length != 0 && received < expected_length) {
                common::throw_application_error(app_error::unexpected_https_read_amount, L"read = ", read,
                                                L"; buffer_size = ", block_size, L"; received = ", received,
                                                L"; Content-Length = ", expected_length);
            }
            ULVO_LOG(trace) << L"File was successfully downloaded";
            complete = true;
            break;
        }
        if (!stream.good()) broken = true;
    }
    ULVO_LOG(trace) << L"\nstream.good()    = " << (stream.good() ? L"true" : L"false")
                    << L"\ntoken.canceled() = " << (token.canceled() ? L"true" : L"false") << L"\n\n";
    if (deadline.expired()) common::throw_application_error(app_error::download_timeout);
    ULVO_LOG(trace) << L"Content-Length = " << expected_length << L"; file size = " << fs_utils::get_file_size(file);
    // A body that broke after some bytes has no known end, whatever its length header said.
    if (broken) {
        common::throw_application_error(app_error::unexpected_https_read_amount, L"received = ", received,
                                        L"; Content-Length = ", expected_length);
    }
    return complete && !token.canceled();
}

}  // namespace updater::details
