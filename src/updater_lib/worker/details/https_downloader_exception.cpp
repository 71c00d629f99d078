#include "updater_lib/worker/https_downloader_exception.h"

namespace updater::details {

internal_downloader_exception::internal_downloader_exception(common::app_error code, bool skip_other_proxies,
                                                             const std::vector<std::wstring>& arguments)
    : common::application_exception(common::make_error_code(code), arguments),
      skip_other_proxies_(skip_other_proxies) {}

internal_downloader_exception::internal_downloader_exception(common::app_error code, bool skip_other_proxies,
                                                             const std::string& text)
    : common::application_exception(common::make_error_code(code), text), skip_other_proxies_(skip_other_proxies) {}

void internal_downloader_exception::append_message(const std::string& text) { set_text(this->text() + text); }

}  // namespace updater::details
