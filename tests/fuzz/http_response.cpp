// Fuzz target: the worker's handling of an update server's responses, attempt after attempt as a
// download makes them: the status line and headers, the status and Content-Range checks, the
// session properties (ranges, Last-Modified, Content-Length), and the body copied into the file
// through the HTTP library's framing (a length, chunks, or up to the close). Whatever the peer
// sends, after each attempt the file holds exactly as many bytes as the byte counter says, and
// never more than the size bound of an information file.
//
// Input: byte 0 picks the block size, whether the file is bounded, and the bound (in bytes 0-1);
// then up to four responses, each a two-byte big-endian length and that many bytes, each sent by
// its own peer that closes its side once it has sent them.
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/fs_utils.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/https_downloader_exception.h"
#include "updater_lib/worker/https_downloader_request.h"
#include "work_directory.h"
#include "updater_lib/worker/https_response_status.h"

namespace {

using namespace updater::details;

constexpr std::size_t max_response_size = 32768;  // well inside a socket pair's buffer
const std::wstring url = L"https://127.0.0.1:43443/update/0/package.bin";

// A session whose peer has already sent `response` and closed its side for writing. The peer's
// end stays open while the session lives, so the request can be written into it.
class peer_session {
public:
    explicit peer_session(const std::string& response) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        peer_ = fds[1];
        const ssize_t sent = ::send(peer_, response.data(), response.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(response.size())) std::abort();
        ::shutdown(peer_, SHUT_WR);
        session_ = std::make_unique<Poco::Net::HTTPClientSession>(
            Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(fds[0])));
        session_->setTimeout(Poco::Timespan(10, 0));
    }
    ~peer_session() {
        session_.reset();
        ::close(peer_);
    }
    peer_session(const peer_session&) = delete;
    peer_session& operator=(const peer_session&) = delete;

    Poco::Net::HTTPClientSession& operator*() { return *session_; }
    Poco::Net::HTTPClientSession* operator->() { return session_.get(); }

private:
    int peer_ = -1;
    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
};

std::uint64_t file_size(const std::wstring& path) {
    return static_cast<std::uint64_t>(std::filesystem::file_size(string_conversion::wide_to_utf8(path)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const std::wstring path = string_conversion::utf8_to_wide_lenient(
        (fuzz_support::work_directory("http_response") / "package.bin").string());
    static constexpr std::uint32_t block_sizes[] = {1, 7, 4096, 65536};
    const std::uint32_t block_size = block_sizes[data[0] & 3];
    std::optional<std::uint64_t> max_file_size;
    if (data[0] & 4) max_file_size = static_cast<std::uint64_t>(data[1]) * 8;

    const updater::cancellation_token token(sync_helpers::create_basic_manual_reset_event());
    const download_deadline deadline(std::chrono::seconds(60));
    const Poco::Net::NameValueCollection cookies;
    bool ranges_accepted = false;
    std::string last_modified;
    bool restart = true;
    std::uint64_t counter = 0;
    handle_holder file;

    std::size_t at = 2;
    for (int attempt = 0; attempt < 4 && at + 2 <= size; ++attempt) {
        const std::size_t length = std::min<std::size_t>({static_cast<std::size_t>(data[at] << 8 | data[at + 1]),
                                                          size - at - 2, max_response_size});
        const std::string response(reinterpret_cast<const char*>(data) + at + 2, length);
        at += 2 + length;
        if (restart) {
            file.reset();
            file = create_file_handle(path);
            counter = 0;
            last_modified.clear();
        }
        bool skips_other_proxies = false;
        try {
            peer_session session(response);
            const auto request = create_http_request(url, cookies, counter);
            session->sendRequest(*request);
            status_checked_response head;
            std::istream& body = session->receiveResponse(head);
            check_http_response(head, url);
            align_offset_with_response(head, file, counter);
            const std::uint64_t expected = update_session_properties(head, ranges_accepted, last_modified);
            restart = !(ranges_accepted && expected != 0);
            save_stream_to_file(body, file, token, deadline, block_size, expected, counter, max_file_size);
        } catch (const internal_downloader_exception& e) {
            skips_other_proxies = e.skip_other_proxies();
        } catch (const common::application_exception& e) {
            const int code = e.code().value();
            if (code == 5374 || code == 5372) restart = true;
        } catch (const Poco::Exception&) {
        } catch (const std::system_error&) {  // a failed write of the file
        }
        if (file_size(path) != counter) std::abort();
        if (max_file_size && counter > *max_file_size) std::abort();
        if (skips_other_proxies) break;
    }
    return 0;
}
