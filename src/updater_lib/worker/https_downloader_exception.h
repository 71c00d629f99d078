// The downloader's own exception: an application error that also says whether the download may
// go on through the next proxy variant.
//
// `skip_other_proxies` marks a failure that no other route can mend (a file the server does not
// have, an information file over its size limit): the download ends with it at once, without
// retries and without trying further variants. A plain value type; copies are independent.
#pragma once

#include <string>
#include <vector>

#include "error_lib/application_exception.h"

namespace updater::details {

class internal_downloader_exception : public common::application_exception {
public:
    internal_downloader_exception(common::app_error code, bool skip_other_proxies,
                                  const std::vector<std::wstring>& arguments = {});
    // The code with a text of its own in place of the code's (UTF-8).
    internal_downloader_exception(common::app_error code, bool skip_other_proxies, const std::string& text);

    bool skip_other_proxies() const noexcept { return skip_other_proxies_; }
    // Adds UTF-8 text at the end of the message (the error stack of the attempts before it).
    void append_message(const std::string& text);

private:
    bool skip_other_proxies_;
};

}  // namespace updater::details
