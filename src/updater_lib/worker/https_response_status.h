// The status line of a server's response, checked before the HTTP library reads it.
//
// The library keeps the status number in an enumeration whose values end at 511: a peer that
// answers with a larger number would leave a value there that no enumerator stands for. The
// response below refuses, as a broken message, every status that is not three digits from 100 to
// 599; one from 512 to 599 reaches the library as 500, the x00 of its class, as HTTP asks of a
// client that does not know a status. Every interim status (1xx) other than 101 reaches it as 100,
// so the session skips any number of them before the final response, each read under the same
// limits of line and header fields; 101 stays an answer of its own, which no request here asks
// for. The rest of the line and the headers go to the library unchanged; a Content-Length field
// that is no length a body can have is refused once they are read. Used on the download thread
// only.
#pragma once

#include <Poco/Net/HTTPResponse.h>

#include <iosfwd>
#include <string>

namespace updater::details {

// Whether `value` is a Content-Length: 1 to 19 decimal digits, at most the largest signed 64-bit
// value.
bool is_content_length(const std::string& value);

class status_checked_response : public Poco::Net::HTTPResponse {
public:
    // Poco::Net::MessageException "Invalid HTTP status code" for a status outside 100-599 and
    // "Invalid HTTP version string" for a line that does not start with a version of up to 8
    // characters; Poco::Net::NoMessageException when the stream holds nothing; "Invalid
    // Content-Length" with the value for a Content-Length field that is_content_length refuses. The
    // reason phrase stays the server's.
    void read(std::istream& istr) override;
};

}  // namespace updater::details
