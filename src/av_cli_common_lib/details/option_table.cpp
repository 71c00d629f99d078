/*
 * Supplies the describers of the two column options, each the localized text of one fixed message.
 */
#include "av_cli_common_lib/option_table.h"

#include "localization/message.h"

namespace av_cli::details {

std::wstring scan_results_columns_text() { return localization::get_message(0x42010469); }

std::wstring quarantine_columns_text() { return localization::get_message(0x4201046A); }

}  // namespace av_cli::details
