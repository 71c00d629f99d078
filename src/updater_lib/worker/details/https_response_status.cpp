#include "updater_lib/worker/https_response_status.h"

#include <Poco/Ascii.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

namespace updater::details {
namespace {

// The library's own limits for the first two fields of the status line.
constexpr std::size_t max_version_length = 8;
constexpr std::size_t max_status_length = 3;
// The last status the library's enumeration can hold.
const std::string last_enumerated_status = "511";
// The one interim status the library skips by itself; the one interim status a client must not
// skip (the request asked for no protocol switch, so it stays an unexpected final answer).
const std::string continue_status = "100";
const std::string switching_protocols_status = "101";

// Reads the characters taken from a stream already, then the rest of that stream. A character put
// back goes where it came from (the library's header reader puts one back at the end).
class prefixed_buffer : public std::streambuf {
public:
    prefixed_buffer(std::string prefix, std::streambuf& rest) : prefix_(std::move(prefix)), rest_(rest) {
        if (!prefix_.empty()) setg(prefix_.data(), prefix_.data(), prefix_.data() + prefix_.size());
    }

private:
    // Past the prefix the get area is empty, so every call reaches the rest.
    int_type underflow() override {
        setg(nullptr, nullptr, nullptr);
        return rest_.sgetc();
    }
    int_type uflow() override {
        setg(nullptr, nullptr, nullptr);
        return rest_.sbumpc();
    }
    int_type pbackfail(int_type c) override {
        if (gptr() != nullptr || traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
        return rest_.sputbackc(traits_type::to_char_type(c));
    }

    std::string prefix_;
    std::streambuf& rest_;
};

bool is_space(int c) { return c != std::char_traits<char>::eof() && Poco::Ascii::isSpace(c); }

// Appends up to `limit` characters that are not white space, and the character after them.
int take_field(std::istream& istr, int c, std::size_t limit, std::string& taken, std::string& field) {
    while (c != std::char_traits<char>::eof() && !is_space(c) && field.size() < limit) {
        field += static_cast<char>(c);
        taken += static_cast<char>(c);
        c = istr.get();
    }
    return c;
}

bool is_known_status(const std::string& status) {
    if (status.size() != 3) return false;
    for (const char c : status) {
        if (c < '0' || c > '9') return false;
    }
    return status >= "100" && status <= "599";
}

}  // namespace

bool is_content_length(const std::string& value) {
    constexpr std::string_view largest = "9223372036854775807";
    return !value.empty() && value.size() <= largest.size() && value.find_first_not_of("0123456789") == std::string::npos &&
           (value.size() < largest.size() || value <= largest);
}

void status_checked_response::read(std::istream& istr) {
    // The stream may end early or show a byte as its end (the library's own buffers do so for
    // 0xFF), so only a whole, well-formed start of the line is handed on: anything else is
    // refused here as the library would refuse it.
    int c = istr.get();
    if (c == std::char_traits<char>::eof()) throw Poco::Net::NoMessageException();
    std::string taken;
    // One character of leading white space stands for all of it: the library skips it anyway.
    if (is_space(c)) {
        taken += static_cast<char>(c);
        while (is_space(c)) c = istr.get();
    }
    std::string version;
    c = take_field(istr, c, max_version_length, taken, version);
    if (version.empty() || !is_space(c)) throw Poco::Net::MessageException("Invalid HTTP version string");
    taken += ' ';
    while (is_space(c)) c = istr.get();
    std::string status;
    const std::size_t status_at = taken.size();
    c = take_field(istr, c, max_status_length, taken, status);
    if (!is_space(c) || !is_known_status(status)) throw Poco::Net::MessageException("Invalid HTTP status code", status);
    // HTTP has a client take a status it does not know as the x00 of its class.
    if (status > last_enumerated_status) taken.replace(status_at, status.size(), "500");
    // An interim answer (103 Early Hints, 102, any 1xx) precedes the final one: a client parses
    // and skips it. Read as 100, the library's own loop skips it, each under the header limits.
    if (status[0] == '1' && status != switching_protocols_status) {
        taken.replace(status_at, status.size(), continue_status);
    }
    taken += static_cast<char>(c);
    prefixed_buffer buffer(std::move(taken), *istr.rdbuf());
    std::istream rest(&buffer);
    Poco::Net::HTTPResponse::read(rest);
    if (rest.bad()) istr.setstate(std::ios::badbit);
    // The library converts the length as it frames the body, and a value beyond 64 bits fails
    // there as a bare "Not a valid integer"; the refusal here names the field.
    for (const auto& [name, value] : *this) {
        if (Poco::icompare(name, "Content-Length") == 0 && !is_content_length(value)) {
            throw Poco::Net::MessageException("Invalid Content-Length", value);
        }
    }
}

}  // namespace updater::details
