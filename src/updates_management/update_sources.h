// The rules of an update source row: what a valid row is, the two forms of its proxy password, and
// its translation into the source record the worker is started with.
//
// The normal form (what administrators send and get back) holds the password in clear. The
// stored form (what the database holds) holds the Base64 text of its UTF-16LE units; a directory
// source stores none, and a password of blanks only is stored as it is. Existing databases carry
// this form, so it stays even though Base64 hides nothing: the database file is what protects it.
//
// Pure functions; any thread. Failures are application errors.
#pragma once

#include "common/updates_management_types.h"
#include "updater_lib/updater_parameters.h"

namespace management::updates::details {

// In this order: a kind outside update_source_t (5366) or a proxy mode outside proxy_mode_t
// (5379), for either kind, since both parts are stored and described; a directory source with a
// blank directory (5423) or one that does not begin with '/' (5031, the directory named; nothing
// else checked); a blank host (5424) or one the worker cannot put in a URL (5352); port 0 (5402);
// a block size of 0 (5180) or above updater::max_block_size (5139); a download time-out of 0 and a
// retry count of 0 (5402); with custom proxy settings, a blank proxy address (5425), with
// authentication a blank proxy user name (5426), and proxy port 0 (5402). Each refusal names the
// value and the range the worker takes.
void validate_update_source_parameters(const update_source_parameters_t& row);

// Normal to stored form, in place.
void transform_source_parameters_to_persistence_form(update_source_parameters_t& row);
// Stored to normal form, in place, whatever the kind; 5449 for a password that is not Base64.
void transform_source_parameters_from_persistence_to_normal_form(update_source_parameters_t& row);

// The worker's form of a source, value for value: a kind outside update_source_t is 5366
// ("Source: " N), a proxy mode outside proxy_mode_t 5379 ("Proxy mode: " N). The HTTPS host serves
// the utilities too; the utilities directory is the source directory's "utils" subdirectory.
// The password passes in the form it is given (the normal form, for the worker).
updater::update_source_type translate_update_source(update_source_t source);
updater::proxy_mode_type translate_proxy_mode(proxy_mode_t mode);
updater::https_parameters translate_https_downloader_parameters(const https_downloader_parameters_t& parameters);
updater::filesystem_parameters translate_filesystem_downloader_parameters(
    const filesystem_downloader_parameters_t& parameters);

}  // namespace management::updates::details
