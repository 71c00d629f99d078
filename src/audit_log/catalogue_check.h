// The start-up check every program of the product makes before it needs a localized text: the
// message catalogue named by the settings must exist.
#pragma once

namespace audit_log {

// When the catalogue file named by the settings does not exist, queues the critical-error alert
// "File not found: <path>" (a failure to queue it is logged, never thrown, so the missing file
// stays the reported fault) and throws localization::localization_exception with a text that names
// the path looked for, the settings TextResources and InstallDir it is made of, and the command
// that names the installed catalogue when InstallDir holds it under another name. Returns when the
// file exists.
void require_message_catalogue();

}  // namespace audit_log
