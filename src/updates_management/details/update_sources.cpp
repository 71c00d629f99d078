/*
 * Checks, converts and stores update sources, the rows that say where updates are downloaded from.
 * A source arriving from a client is first validated. Its id is then dropped or replaced, and its
 * proxy password is encoded before storage and decoded on the way out. Create, update and delete
 * each prepare an audit event before writing and queue it only after the write succeeds. The
 * current source is the table's single row, translated into the updater's parameter types for an
 * update job.
 */
#include "updates_management/update_sources.h"

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/path_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/sqlite_storage.h"
#include "updates_management/settings_texts.h"
#include "updates_management/settings_rows.h"
#include "updater_lib/update_server_url.h"

using common::app_error;

namespace management::updates::details {
namespace {

// Passed to `filter_objects_by_field` as the column that holds the alias.
constexpr unsigned alias_column = 4;

// Whitespace-only text counts as blank, like empty text.
bool is_blank(const std::wstring& text) { return string_conversion::trim_copy(text).empty(); }

// The sentence names the value and what is allowed: the code's own text ("Invalid update_source
// parameters.") says neither.
[[noreturn]] void throw_invalid_source(const std::string& text) {
    ULVO_THROW(common::application_exception(common::make_error_code(app_error::invalid_source_parameters), text));
}

// The host goes into the worker's URLs, which take a fully qualified name or an IPv4 address
// only; a host the worker would refuse is refused here, before it is stored.
void check_host(const std::wstring& host) {
    try {
        updater::check_full_qualified_domain_name(host);
    } catch (const common::application_exception& e) {
        std::string text = "The host of the update server must be a fully qualified host name or an IPv4 address: \"";
        // Control characters in the host are escaped before the text goes into the message, so a
        // name holding line breaks stays on one line.
        string_conversion::append_escaped_controls(text, string_conversion::wide_to_utf8(host), true);
        // The updater's own error code is kept; only the text is replaced.
        ULVO_THROW(common::application_exception(e.code(), text + "\""));
    }
}

// The worker would look for a relative directory below whatever directory it was started in, and
// only at the next update: it is refused here, when it is set.
void check_source_directory(const std::wstring& directory) {
    // Relies on `validate_update_source_parameters` having already refused a blank directory, so
    // `front()` is never called on an empty string. Only a leading '/' is checked.
    if (directory.front() == L'/') return;
    // The message starts with the `relative_path` error's own text and adds which value was
    // refused.
    std::string text = common::application_error(app_error::relative_path).what() +
                       std::string(" The source directory must be an absolute path, beginning with '/': \"");
    string_conversion::append_escaped_controls(text, string_conversion::wide_to_utf8(directory), true);
    ULVO_THROW(common::application_exception(common::make_error_code(app_error::relative_path), text + "\""));
}

update_source_t kind_of(const update_source_parameters_t& row) { return field::update_source(row); }
const https_downloader_parameters_t& https_of(const update_source_parameters_t& row) { return field::https_downloader_parameters(row); }
std::wstring& password_of(update_source_parameters_t& row) { return field::proxy_password(field::https_downloader_parameters(row)); }
const std::wstring& directory_of(const update_source_parameters_t& row) { return field::updates_source_directory(field::filesystem_downloader_parameters(row)); }
const std::wstring& alias_of(const update_source_parameters_t& row) { return field::alias(row); }

// The row without its id, for texts and answers that never carry one.
update_source_parameters_t without_id(update_source_parameters_t row) {
    field::id(row) = 0;
    return row;
}

}  // namespace

void validate_update_source_parameters(const update_source_parameters_t& row) {
    ULVO_TRACE_SCOPE("management::updates::details::validate_update_source_parameters");
    // Both enumerations, whatever the kind: both parts are stored, and described in the audit_.
    translate_update_source(kind_of(row));
    translate_proxy_mode(field::proxy_mode(https_of(row)));
    if (kind_of(row) == update_source_t::directory) {
        if (is_blank(directory_of(row))) common::throw_application_error(app_error::empty_source_directory);
        check_source_directory(directory_of(row));
        // A directory source skips every HTTPS and proxy check, so those fields may hold zeros.
        return;
    }
    const https_downloader_parameters_t& https = https_of(row);
    if (is_blank(field::host(https))) common::throw_application_error(app_error::empty_source_host);
    check_host(field::host(https));
    // Example: host "updates.example.org" with port 0 is refused here, after the host check has
    // passed.
    if (field::port(https) == 0) throw_invalid_source("The port of the update server must be from 1 to 65535, not 0.");
    // A block size of 0 makes every download a loop of empty requests; the worker refuses a run
    // whose blocks are larger than it allocates.
    const std::uint32_t block_size = field::download_block_size(https);
    // Two different codes: 0 gives `zero_block_size`, and anything above `updater::max_block_size`
    // gives `buffer_too_big`.
    if (block_size == 0 || block_size > updater::max_block_size) {
        ULVO_THROW(common::application_exception(
            common::make_error_code(block_size == 0 ? app_error::zero_block_size : app_error::buffer_too_big),
            "The download block size must be from 1 to " + std::to_string(updater::max_block_size) + " bytes, not " +
                std::to_string(block_size) + "."));
    }
    // The time-out is the deadline of each download: with 0 it has passed before the first
    // connection, and the worker ends every attempt at once.
    if (field::download_timeout(https) == 0) {
        throw_invalid_source(
            "The download time-out must be from 1 to 65535 seconds, not 0: with 0 every download would end before "
            "it began.");
    }
    if (field::download_retry_count(https) == 0) {
        throw_invalid_source(
            "The download retry count must be from 1 to 65535, not 0: with 0 no download would ever be attempted.");
    }
    // With direct connection or the system proxy, the proxy address, user name and port are not
    // checked.
    if (field::proxy_mode(https) != proxy_mode_t::custom_settings) return;
    if (is_blank(field::proxy_address(https))) common::throw_application_error(app_error::empty_proxy_address);
    // A user name is required only when authentication is on; the password may stay blank.
    if (field::proxy_authentication(https) && is_blank(field::proxy_user_name(https)))
        common::throw_application_error(app_error::empty_proxy_user_name);
    // Without a custom proxy the port is not used, and 0 (the default source's) stays allowed.
    if (field::proxy_port(https) == 0) {
        throw_invalid_source("The port of the proxy server must be from 1 to 65535, not 0.");
    }
}

void transform_source_parameters_to_persistence_form(update_source_parameters_t& row) {
    ULVO_TRACE_SCOPE("management::updates::details::transform_source_parameters_to_persistence_form");
    std::wstring& password = password_of(row);
    if (kind_of(row) == update_source_t::directory) {
        // A directory source never stores a password, whatever the client sent.
        password.clear();
    } else if (!is_blank(password)) {
        // A blank password, whitespace included, is stored as given, and the decoder below also
        // leaves it untouched, so both stay unencoded.
        password = base64::encode_wstring(password);
    }
}

void transform_source_parameters_from_persistence_to_normal_form(update_source_parameters_t& row) {
    ULVO_TRACE_SCOPE("management::updates::details::transform_source_parameters_from_persistence_to_normal_form");
    std::wstring& password = password_of(row);
    // The inverse of the encoding above. It must run only on rows read from storage, or a plain
    // password would be decoded.
    if (!is_blank(password)) password = base64::decode_wstring(password);
}

updater::update_source_type translate_update_source(update_source_t source) {
    ULVO_TRACE_SCOPE("management::updates::details::translate_update_source");
    switch (source) {
        case update_source_t::https: return updater::update_source_type::https;
        case update_source_t::directory: return updater::update_source_type::directory;
    }
    // The switch has no default, so a numeric value outside the enumeration falls through to this
    // throw.
    common::throw_application_error(app_error::invalid_update_source, L"Source: ", static_cast<std::uint32_t>(source));
}

updater::proxy_mode_type translate_proxy_mode(proxy_mode_t mode) {
    ULVO_TRACE_SCOPE("management::updates::details::translate_proxy_mode");
    switch (mode) {
        case proxy_mode_t::direct_connection: return updater::proxy_mode_type::direct_connection;
        case proxy_mode_t::custom_settings: return updater::proxy_mode_type::custom_proxy;
        case proxy_mode_t::system_proxy: return updater::proxy_mode_type::system_proxy;
    }
    common::throw_application_error(app_error::invalid_proxy_mode, L"Proxy mode: ", static_cast<std::uint32_t>(mode));
}

updater::https_parameters translate_https_downloader_parameters(const https_downloader_parameters_t& parameters) {
    ULVO_TRACE_SCOPE("management::updates::details::translate_https_downloader_parameters");
    // The binding follows the field order of `https_downloader_parameters_t`, so a reordered or
    // added field there must be mirrored here.
    const auto& [host, port, ziza_user_name, block_size, timeout, time_between_retries, retry_count, proxy_mode,
                 proxy_address, proxy_port, proxy_authentication, proxy_user_name, proxy_password] = parameters;
    updater::https_parameters result;
    result.host_domain_name = host;
    // The same host is used for both the main and the utility downloads.
    result.host_domain_name_for_utils = host;
    result.service_port = port;
    result.ziza_user_name = ziza_user_name;
    result.block_size = block_size;
    result.file_download_timeout_sec = timeout;
    result.time_between_retries_sec = time_between_retries;
    result.max_retry_count = retry_count;
    result.proxy.proxy_mode = translate_proxy_mode(proxy_mode);
    result.proxy.proxy_address = proxy_address;
    result.proxy.proxy_port = proxy_port;
    result.proxy.auth_required = proxy_authentication;
    result.proxy.proxy_user_name = proxy_user_name;
    result.proxy.proxy_password = proxy_password;
    return result;
}

updater::filesystem_parameters translate_filesystem_downloader_parameters(
    const filesystem_downloader_parameters_t& parameters) {
    ULVO_TRACE_SCOPE("management::updates::details::translate_filesystem_downloader_parameters");
    const std::wstring& directory = field::updates_source_directory(parameters);
    // Utilities are read from the "utils" subdirectory of the source directory.
    return updater::filesystem_parameters{directory, path_helpers::concatenate_paths(directory, L"utils")};
}

update_source_parameters_t settings_rows::find_update_source(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::find_update_source");
    // Returns rows in stored form: the id is set and the password is still encoded.
    const std::vector<update_source_parameters_t> found = sources_.filter_objects_by_field(alias_column, alias);
    if (found.empty()) {
        common::throw_application_error(app_error::source_item_not_found, L"Item alias: ", alias);
    }
    // More than one row with one alias is reported as invalid parameters, with the count.
    if (found.size() > 1) {
        common::throw_application_error(app_error::invalid_source_parameters, L"Update source parameters ids count: ",
                                        found.size());
    }
    return found.front();
}

void settings_rows::create_source_parameters(const update_source_parameters_t& source) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::create_source_parameters");
    validate_update_source_parameters(source);
    // The id is cleared so the store assigns one.
    update_source_parameters_t stored = without_id(source);
    transform_source_parameters_to_persistence_form(stored);
    // The text keeps the alias as given: one the list generates below is not part of it.
    const prepared_audit_event event = audit_.prepare_config_change(L"", update_source_parameters_to_string(stored, 0));
    // The event is queued only if the create succeeds.
    sources_.create_item(stored);
    event.queue();
}

void settings_rows::update_source_parameters(const update_source_parameters_t& source) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::update_source_parameters");
    validate_update_source_parameters(source);
    // The alias selects the row; an unknown alias fails with `source_item_not_found` before
    // anything is written.
    const update_source_parameters_t stored = find_update_source(alias_of(source));
    update_source_parameters_t changed = source;
    // The stored row's id is used, whatever id the client sent.
    field::id(changed) = field::id(stored);
    transform_source_parameters_to_persistence_form(changed);
    // Both rows are in stored form here, so an unchanged password compares equal, and an identical
    // request writes and audits nothing.
    if (changed == stored) return;
    ULVO_LOG(trace) << L"Updating update source parameters item with alias: " << alias_of(source);
    const prepared_audit_event event =
        audit_.prepare_config_change(update_source_parameters_to_string(stored, 0),
                                    update_source_parameters_to_string(changed, was_password_changed(stored, changed)));
    sources_.update_item(changed);
    event.queue();
}

void settings_rows::delete_source_parameters(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::delete_source_parameters");
    const update_source_parameters_t stored = find_update_source(alias);
    ULVO_LOG(trace) << L"Deleting update source parameters item with alias: " << alias;
    // The event holds the old text and an empty new one, and is queued only if the removal
    // succeeds.
    const prepared_audit_event event = audit_.prepare_config_change(update_source_parameters_to_string(stored, 0), L"");
    // A schedule item that names the alias makes the store refuse the removal; nothing is audited.
    sources_.delete_item(stored);
    event.queue();
}

update_source_parameters_t settings_rows::get_update_source_parameters(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::get_update_source_parameters");
    // The id is dropped and the password decoded, so the client gets back what it sent.
    update_source_parameters_t row = without_id(find_update_source(alias));
    transform_source_parameters_from_persistence_to_normal_form(row);
    return row;
}

std::vector<std::wstring> settings_rows::list_update_source_parameters() {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::list_update_source_parameters");
    std::vector<std::wstring> aliases;
    // Aliases come in the order in which `for_each` visits the rows.
    sources_.for_each([&](const update_source_parameters_t& row) { aliases.push_back(alias_of(row)); });
    return aliases;
}

updater::update_source_parameters settings_rows::get_current_update_source_parameters() {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::get_current_update_source_parameters");
    // The only row is the current source; a schedule item's source alias does not choose it.
    const std::vector<update_source_parameters_t> rows =
        sources_.filter_objects(persistence::query_filter<update_source_parameters_t>());
    // Zero rows and two or more rows are both refused, with the count in the message.
    if (rows.size() != 1) {
        common::throw_application_error(app_error::invalid_source_parameters, L"Update source parameters ids count: ",
                                        rows.size());
    }
    update_source_parameters_t row = without_id(rows.front());
    // Decoded before translation, so the updater receives the plain password.
    transform_source_parameters_from_persistence_to_normal_form(row);
    return updater::update_source_parameters{translate_update_source(field::update_source(row)),
                                             translate_https_downloader_parameters(field::https_downloader_parameters(row)),
                                             translate_filesystem_downloader_parameters(field::filesystem_downloader_parameters(row))};
}

}  // namespace management::updates::details
