// One HTTP exchange without a server: the request, the status and header checks, the offset a
// response continues at, and the copy of a body into the file from streams that end, break or
// trickle, with a cancel, a deadline, a size limit and a disk that is full.
#include <sys/resource.h>
#include <signal.h>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>

#include <chrono>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync_helpers.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/https_downloader_exception.h"
#include "updater_lib/worker/https_downloader_request.h"
#include "updater_lib/worker/https_response_status.h"
#include "updater_lib/update_server_url.h"

namespace {

using Poco::Net::HTTPResponse;
using test_support::code_of;
using namespace updater::details;

// A name goes into the request line as it stands: escapes in it are not decoded into the path.
TEST(https_request, a_file_name_reaches_the_request_line_verbatim) {
    const struct {
        std::wstring name;
        std::string path;
    } cases[] = {
        {L"%2e%2e%2fetc%2fpasswd", "/update/0/%252e%252e%252fetc%252fpasswd"},
        {L"a%00b", "/update/0/a%2500b"},
        {L"two words.pkg", "/update/0/two%20words.pkg"},
        {L"a?b#c;d+e", "/update/0/a%3Fb%23c%3Bd%2Be"},
        {L"bases_1.2.3_x.bin", "/update/0/bases_1.2.3_x.bin"},
    };
    for (const auto& c : cases) {
        const std::wstring url =
            updater::concatenate_url_paths(L"https://127.0.0.1:4433/update/0", updater::encode_url_path_segment(c.name));
        EXPECT_EQ(create_http_request(url, {}, 0)->getURI(), c.path);
    }
}

TEST(https_request, get_with_cookie_no_keep_alive_and_a_range_only_when_resuming) {
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1000}}) {
        updater::https_parameters parameters;  // an empty user name still sends its cookie
        const auto request =
            create_http_request(L"https://127.0.0.1:43442/update/0/info2.txt?x=1", get_cookies_for_request(parameters), offset);
        EXPECT_EQ(request->getMethod(), "GET");
        EXPECT_EQ(request->getURI(), "/update/0/info2.txt?x=1");
        EXPECT_EQ(request->getVersion(), "HTTP/1.1");
        EXPECT_EQ(request->get("Connection"), "Close");
        EXPECT_EQ(request->get("Cookie"), "ziza_user_name=");
        EXPECT_EQ(request->get("RANGE", "none"), offset == 0 ? "none" : "bytes=1000-");
    }
}

TEST(https_request, statuses_pass_fail_or_end_the_download) {
    struct row {
        HTTPResponse::HTTPStatus status;
        int code;                 // -1: passes
        bool skip_other_proxies;  // for internal_downloader_exception
        const char* text;
    };
    const row rows[] = {
        {HTTPResponse::HTTP_OK, -1, false, ""},
        {HTTPResponse::HTTP_PARTIAL_CONTENT, -1, false, ""},
        {HTTPResponse::HTTP_NOT_FOUND, 5655, true, "File on update server is not available. URL: https://h/x"},
        {HTTPResponse::HTTP_FOUND, 5372, false, "Unexpected HTTP status: Found (302). URL: https://h/x"},
        {HTTPResponse::HTTP_FORBIDDEN, 5372, false, "Unexpected HTTP status: Forbidden (403). URL: https://h/x"},
        {HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, 5372, false,
         "Unexpected HTTP status: Internal Server Error (500). URL: https://h/x"},
    };
    for (const row& r : rows) {
        HTTPResponse response(r.status, "whatever the server says");
        try {
            check_http_response(response, L"https://h/x");
            EXPECT_EQ(r.code, -1) << r.status;
        } catch (const internal_downloader_exception& e) {
            EXPECT_EQ(e.code().value(), r.code);
            EXPECT_EQ(e.skip_other_proxies(), r.skip_other_proxies);
            EXPECT_STREQ(e.what(), r.text);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), r.code) << r.status;
            EXPECT_FALSE(r.skip_other_proxies);
            EXPECT_STREQ(e.what(), r.text);
        }
    }
}

TEST(https_request, a_status_outside_100_to_599_is_a_broken_message) {
    struct row {
        std::string head;
        int status;  // 0: refused as an invalid status
    };
    const row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 200},
        {"\r\n  HTTP/1.0   100 Continue\r\n\r\n", 100},
        // Interim answers read as the one the library's session skips; 101 is no interim answer here.
        {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", 100},
        {"HTTP/1.1 102\r\n\r\n", 100},
        {"HTTP/1.1 199 X\r\n\r\n", 100},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", 101},
        {"HTTP/1.1 511\r\n\r\n", 511},
        {"HTTP/1.1 512 Beyond the library's statuses\r\n\r\n", 500},  // unknown: the x00 of its class
        {"HTTP/1.1 599 Whatever\r\n\r\n", 500},
        {"HTTP/1.1 999 X\r\n\r\n", 0},
        {"HTTP/1.1 600 X\r\n\r\n", 0},
        {"HTTP/1.1 099 X\r\n\r\n", 0},
        {"HTTP/1.1 -12 X\r\n\r\n", 0},
        {"HTTP/1.1 2x0 X\r\n\r\n", 0},
        {"HTTP/1.1 20\r\n\r\n", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.head);
        std::istringstream in(r.head);
        status_checked_response response;
        if (r.status == 0) {
            EXPECT_THROW(response.read(in), Poco::Net::MessageException);
            continue;
        }
        response.read(in);
        EXPECT_EQ(static_cast<int>(response.getStatus()), r.status);
    }
    // The headers after the line reach the library as they came; other shapes get its own errors.
    std::istringstream in("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\n\r\nbody");
    status_checked_response partial;
    partial.read(in);
    EXPECT_EQ(partial.get("Content-Range"), "bytes 5-9/10");
    EXPECT_EQ(partial.getReason(), "Partial Content");
    std::string body;
    std::getline(in, body);
    EXPECT_EQ(body, "body");
    for (const std::string& shape : {std::string(), std::string("HTTP/1.1200 OK\r\n\r\n"),
                                     std::string("HTTP/1.1 2000 OK\r\n\r\n")}) {
        std::istringstream odd(shape);
        status_checked_response response;
        EXPECT_THROW(response.read(odd), Poco::Exception) << shape;
    }
    std::istringstream empty("");
    status_checked_response response;
    EXPECT_THROW(response.read(empty), Poco::Net::NoMessageException);
}

// A length no body can have is refused by name before the library converts it to frame the body.
TEST(https_request, a_content_length_beyond_64_bits_is_refused_by_name) {
    struct row {
        std::string value;
        bool valid;
    };
    const row rows[] = {
        {"9223372036854775807", true},
        {"0000000000000000001", true},
        {"00000000000000000001", false},
        {"0", true},
        {"9223372036854775808", false},
        {"99999999999999999999", false},
        {"-5", false},
        {"+5", false},
        {"", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(is_content_length(r.value), r.valid);
        std::istringstream in("HTTP/1.1 200 OK\r\nContent-Length: " + r.value + "\r\n\r\n");
        status_checked_response response;
        try {
            response.read(in);
            EXPECT_TRUE(r.valid);
        } catch (const Poco::Net::MessageException& e) {
            EXPECT_FALSE(r.valid);
            EXPECT_EQ(e.message(), "Invalid Content-Length" + (r.value.empty() ? "" : ": " + r.value));
        }
    }
}

TEST(https_request, header_walk_sets_ranges_keeps_the_date_and_notices_a_change) {
    struct row {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string kept_before;
        bool ranges_after;
        std::string kept_after;
        int code;
        std::uint64_t length;
    };
    const row rows[] = {
        {{{"Content-Length", "10"}, {"Accept-Ranges", "bytes"}, {"Last-Modified", "A"}}, "", true, "A", -1, 10},
        {{{"content-length", "0"}, {"accept-ranges", "bytes"}, {"last-modified", "A"}}, "A", true, "A", -1, 0},
        {{{"Accept-Ranges", "none"}}, "", false, "", -1, 0},
        {{{"Accept-Ranges", "none"}, {"Last-Modified", "B"}}, "A", false, "A", 5374, 0},
        {{{"Accept-Ranges", "bytes"}, {"last-modified", "B"}}, "A", true, "A", 5374, 0},
    };
    for (const row& r : rows) {
        HTTPResponse response;
        for (const auto& [name, value] : r.headers) response.set(name, value);
        bool ranges = false;
        std::string kept = r.kept_before;
        std::uint64_t length = 99;
        EXPECT_EQ(code_of([&] { length = update_session_properties(response, ranges, kept); }), r.code);
        EXPECT_EQ(ranges, r.ranges_after);
        EXPECT_EQ(kept, r.kept_after);
        if (r.code == -1) {
            EXPECT_EQ(length, r.length);
        }
    }
}

class file_test : public testing::Test {
protected:
    std::string contents() const { return test_support::read_bytes(path); }
    test_support::temp_dir dir;
    std::string path = dir / "file.part";
    handle_holder file = create_file_handle(dir.wide("file.part"));
};

TEST_F(file_test, a_response_continues_the_file_where_the_counter_says_or_restarts_it) {
    struct row {
        HTTPResponse::HTTPStatus status;
        const char* content_range;
        std::uint64_t counter_after;
        int code;
    };
    const row rows[] = {
        {HTTPResponse::HTTP_PARTIAL_CONTENT, "bytes 4-9/10", 4, -1},
        {HTTPResponse::HTTP_OK, nullptr, 0, -1},  // the whole file for a range request
        {HTTPResponse::HTTP_PARTIAL_CONTENT, "bytes 0-9/10", 4, 5372},
        {HTTPResponse::HTTP_PARTIAL_CONTENT, "bytes 5-9/10", 4, 5372},
        {HTTPResponse::HTTP_PARTIAL_CONTENT, nullptr, 4, 5372},
    };
    for (const row& r : rows) {
        test_support::write_bytes(path, "abcd");
        HTTPResponse response(r.status);
        if (r.content_range != nullptr) response.set("Content-Range", r.content_range);
        std::uint64_t counter = 4;
        EXPECT_EQ(code_of([&] { align_offset_with_response(response, file, counter); }), r.code);
        EXPECT_EQ(counter, r.counter_after);
        EXPECT_EQ(contents().size(), r.counter_after);
    }
}

// Delivers `data` in pieces of at most `piece` bytes, then ends cleanly or breaks (as a body
// stream does when its connection fails: the read sets badbit).
class scripted_streambuf : public std::streambuf {
public:
    enum class ending { clean, broken };
    scripted_streambuf(std::string data, ending end, std::size_t piece = 1 << 20)
        : data_(std::move(data)), end_(end), piece_(piece) {}

protected:
    int_type underflow() override {
        if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (at_ == data_.size()) {
            if (end_ == ending::broken) throw std::runtime_error("connection reset");
            return traits_type::eof();
        }
        const std::size_t size = std::min(piece_, data_.size() - at_);
        char* begin = data_.data() + at_;
        at_ += size;
        setg(begin, begin, begin + size);
        return traits_type::to_int_type(*begin);
    }

private:
    std::string data_;
    ending end_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

class save_test : public file_test {
protected:
    save_test() {
        handle_holder event = sync_helpers::create_basic_manual_reset_event();
        event_view = handle_holder(event.get(), nullptr);
        token = std::make_unique<updater::cancellation_token>(std::move(event));
    }
    bool save(std::istream& stream, std::uint32_t block, std::uint64_t length, std::uint64_t& counter,
              std::optional<std::uint64_t> limit = std::nullopt) {
        return save_stream_to_file(stream, file, *token, deadline, block, length, counter, limit);
    }

    handle_holder event_view;  // the same event, not owned: sets the token
    std::unique_ptr<updater::cancellation_token> token;
    download_deadline deadline{std::chrono::seconds(3600)};
};

TEST_F(save_test, complete_bodies_in_blocks_of_any_fit) {
    const std::string body = "0123456789abcdefghij";  // 20 bytes
    struct row {
        std::uint32_t block;
        std::uint64_t length;  // 0: unknown
        std::size_t piece;
    };
    for (const row& r : {row{5, 20, 1 << 20}, row{7, 20, 3}, row{64, 20, 1 << 20}, row{6, 0, 4}, row{20, 0, 1 << 20}}) {
        SCOPED_TRACE(std::to_string(r.block) + "/" + std::to_string(r.length));
        test_support::write_bytes(path, "");
        scripted_streambuf source(body, scripted_streambuf::ending::clean, r.piece);
        std::istream stream(&source);
        std::uint64_t counter = 0;
        EXPECT_TRUE(save(stream, r.block, r.length, counter));
        EXPECT_EQ(counter, body.size());
        EXPECT_EQ(contents(), body);
    }
}

TEST_F(save_test, a_resumed_body_lands_behind_the_counter) {
    test_support::write_bytes(path, "0123");
    scripted_streambuf source("4567", scripted_streambuf::ending::clean);
    std::istream stream(&source);
    std::uint64_t counter = 4;
    EXPECT_TRUE(save(stream, 3, 4, counter));
    EXPECT_EQ(counter, 8u);
    EXPECT_EQ(contents(), "01234567");
}

TEST_F(save_test, an_early_end_or_a_break_fails_with_the_file_equal_to_the_counter) {
    struct row {
        scripted_streambuf::ending end;
        std::uint64_t length;
    };
    for (const row& r : {row{scripted_streambuf::ending::clean, 30}, row{scripted_streambuf::ending::broken, 30},
                         row{scripted_streambuf::ending::broken, 0}}) {
        test_support::write_bytes(path, "");
        scripted_streambuf source("0123456789", r.end, 4);
        std::istream stream(&source);
        std::uint64_t counter = 0;
        EXPECT_EQ(code_of([&] { save(stream, 4, r.length, counter); }), 5376);
        EXPECT_EQ(contents().size(), counter);
        EXPECT_EQ(contents(), std::string("0123456789").substr(0, counter));
        // What arrived before a clean early end is on disk and counted, so a resume asks for none
        // of it again (a read that breaks loses its own bytes inside the stream).
        if (r.end == scripted_streambuf::ending::clean) {
            EXPECT_EQ(counter, 10u);
        }
    }
}

TEST_F(save_test, arguments_and_stream_state_are_checked_first) {
    scripted_streambuf source("x", scripted_streambuf::ending::clean);
    std::istream stream(&source);
    std::uint64_t counter = 0;
    EXPECT_EQ(code_of([&] { save(stream, 0, 0, counter); }), 5235);
    stream.setstate(std::ios::failbit);
    EXPECT_EQ(code_of([&] { save(stream, 4, 0, counter); }), 5371);
}

TEST_F(save_test, a_cancel_stops_before_the_next_block_and_answers_false) {
    sync_helpers::set_event(event_view);
    scripted_streambuf source("0123456789", scripted_streambuf::ending::clean);
    std::istream stream(&source);
    std::uint64_t counter = 0;
    test_support::log_capture log;
    EXPECT_FALSE(save(stream, 4, 10, counter));
    EXPECT_EQ(counter, 0u);
    EXPECT_TRUE(log.contains(L"token.canceled() = true"));
}

TEST_F(save_test, a_passed_deadline_fails_with_what_was_written_counted) {
    // One tick per look at the clock: the deadline of 2 ticks passes during the trickle. The
    // clock is read before each piece of 64 KiB, whatever the block size, so the body is longer.
    auto ticks = std::make_shared<int>(0);
    const download_deadline short_deadline(std::chrono::seconds(2), [ticks] {
        return download_deadline::clock::time_point(std::chrono::seconds((*ticks)++));
    });
    const std::size_t size = 4 * 65536;
    scripted_streambuf source(std::string(size, 'x'), scripted_streambuf::ending::clean, 1000);
    std::istream stream(&source);
    std::uint64_t counter = 0;
    EXPECT_EQ(code_of([&] { save_stream_to_file(stream, file, *token, short_deadline, 1, size, counter); }), 5375);
    EXPECT_GT(counter, 0u);
    EXPECT_LT(counter, size);
    EXPECT_EQ(contents().size(), counter);
}

TEST_F(save_test, information_files_stop_at_their_limit_and_skip_other_proxies) {
    struct row {
        std::uint64_t length;
        std::size_t body_size;
    };
    for (const row& r : {row{17, 17}, row{0, 17}, row{16, 16}}) {
        test_support::write_bytes(path, "");
        scripted_streambuf source(std::string(r.body_size, 'x'), scripted_streambuf::ending::clean);
        std::istream stream(&source);
        std::uint64_t counter = 0;
        try {
            EXPECT_TRUE(save(stream, 5, r.length, counter, 16));
            EXPECT_EQ(r.body_size, 16u);
        } catch (const internal_downloader_exception& e) {
            EXPECT_EQ(e.code().value(), 5316);
            EXPECT_TRUE(e.skip_other_proxies());
        }
        EXPECT_LE(contents().size(), 16u);
        EXPECT_EQ(contents().size(), counter);
    }
}

TEST_F(save_test, a_full_disk_fails_the_write_and_cuts_the_file_back_to_the_counter) {
    const int result = test_support::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Small blocks reach the disk 64 KiB at a time: the first write fits, the second does not.
        const rlimit limit{70000, 70000};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
        const std::string body = test_support::random_bytes(100000, 5);
        scripted_streambuf source(body, scripted_streambuf::ending::clean);
        std::istream stream(&source);
        std::uint64_t counter = 0;
        try {
            save(stream, 4096, body.size(), counter);
            return 91;
        } catch (const std::system_error& e) {
            if (std::string(e.code().category().name()) != "win32") return 92;
            if (std::string(e.what()).find("WriteFile") == std::string::npos) return 93;
        }
        if (counter != 65536) return 94;
        return contents() == body.substr(0, 65536) ? 0 : 95;
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
