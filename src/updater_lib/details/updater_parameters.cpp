/*
 * Turns fetchwright_parameters into a flat list of wide strings, a name followed by its value for
 * each field, and reads such a list back. The order lives only in visit_logger_pairs and
 * visit_run_pairs. The writer passes each pair to pair_list, which picks the text form by the
 * field's type. The reader passes a position that deserialize_item checks against the expected
 * name and then advances by two. A list can be read in two steps: deserialize_logger_parameters
 * reads and removes the three logger pairs, and deserialize_fetchwright_parameters reads the rest
 * together with those logger parameters.
 */
#include "updater_lib/updater_parameters.h"

#include <sstream>

#include "common/base64.h"
#include "common/fs_utils.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "updater_lib/details/updater_parameters.h"

using common::app_error;

namespace updater {
namespace {

// The pairs in the one order the worker accepts, walked by the writer and by the reader alike, so
// that a name or a place can change only for both. `visit(name, field)` is called once per pair.
template <class Paths, class Visit>
void visit_logger_pairs(Paths& paths, Visit&& visit) {
    // Three pairs, which deserialize_logger_parameters expects as the list's first six strings.
    visit(L"configs_path", paths.configs_path);
    visit(L"main_config_name", paths.main_config_name);
    visit(L"logs_path", paths.logs_path);
}

// The pairs after the logger's three. The mode is visited first and decides the "_for_utils"
// pairs only afterwards, which lets the reader go by the mode it has just read.
template <class Parameters, class Visit>
void visit_run_pairs(Parameters& p, Visit&& visit) {
    auto& https = p.source.https;
    auto& proxy = https.proxy;
    auto& filesystem = p.source.filesystem;
    visit(L"update_mode", p.update_mode);
    const bool server = p.update_mode == update_mode::server;
    visit(L"update_source", p.source.update_source);
    visit(L"host_domain_name", https.host_domain_name);
    // Server mode adds the three "_for_utils" pairs, giving 23 pairs here for client mode and 26
    // for server mode; with the logger's three, a full list holds 52 or 58 strings.
    if (server) visit(L"host_domain_name_for_utils", https.host_domain_name_for_utils);
    visit(L"service_port", https.service_port);
    visit(L"ziza_user_name", https.ziza_user_name);
    visit(L"block_size", https.block_size);
    visit(L"file_download_timeout_sec", https.file_download_timeout_sec);
    visit(L"time_between_retries_sec", https.time_between_retries_sec);
    visit(L"max_retry_count", https.max_retry_count);
    visit(L"proxy_mode", proxy.proxy_mode);
    visit(L"proxy_address", proxy.proxy_address);
    visit(L"proxy_port", proxy.proxy_port);
    visit(L"auth_required", proxy.auth_required);
    visit(L"proxy_user_name", proxy.proxy_user_name);
    visit(secret_parameter_name, proxy.proxy_password);
    visit(L"source_directory", filesystem.source_directory);
    if (server) visit(L"source_directory_for_utils", filesystem.source_directory_for_utils);
    visit(destination_parameter_name, p.destination_directory);
    if (server) visit(utils_destination_parameter_name, p.destination_directory_for_utils);
    visit(L"version_of_update_compatibility", p.version_of_update_compatibility);
    visit(L"previous_updates_release_date", p.previous_updates_release_date);
    visit(L"stop_event_name", p.stop_event_name);
    visit(L"update_task_alias", p.update_task_alias);
    visit(L"copy_info_txt", p.copy_info_txt);
    // This is the last pair; deserialize_fetchwright_parameters refuses any strings after it.
    visit(L"public_key_txt", p.public_key);
}

// The writer's list: each name followed by its value's text.
class pair_list {
public:
    void add(const wchar_t* name, const std::wstring& value) {
        // The name is stored as a string of its own, followed by the value, which keeps the list's
        // length even.
        items_.emplace_back(name);
        items_.push_back(value);
    }
    void add(const wchar_t* name, std::uint16_t value) { add(name, std::to_wstring(value)); }
    void add(const wchar_t* name, std::uint32_t value) { add(name, std::to_wstring(value)); }
    // Written as "1" or "0", the only texts the stream reads into a bool without boolalpha.
    void add(const wchar_t* name, bool value) { add(name, std::wstring(value ? L"1" : L"0")); }
    void add(const wchar_t* name, update_mode value) { add(name, update_mode_to_wstring(value)); }
    void add(const wchar_t* name, update_source_type value) { add(name, update_source_to_wstring(value)); }
    void add(const wchar_t* name, proxy_mode_type value) { add(name, proxy_mode_to_wstring(value)); }
    // Bytes travel as base64 text, which the byte-vector overload of deserialize_item decodes.
    void add(const wchar_t* name, const std::vector<std::uint8_t>& value) { add(name, to_wstring(value)); }

    std::vector<std::wstring> take() { return std::move(items_); }

private:
    std::vector<std::wstring> items_;
};

}  // namespace

std::wstring update_mode_to_wstring(update_mode mode) {
    switch (mode) {
        // The texts must equal the words that deserialize_item accepts for update_mode; a value
        // outside both enumerators falls out of the switch and throws.
        case update_mode::client: return L"update_mode_client";
        case update_mode::server: return L"update_mode_server";
    }
    common::throw_application_error(app_error::invalid_update_source, L"update_mode = ", static_cast<unsigned>(mode));
}

std::wstring update_source_to_wstring(update_source_type source) {
    switch (source) {
        // Must match the words in the update_source_type table of deserialize_item.
        case update_source_type::https: return L"https";
        case update_source_type::directory: return L"directory";
    }
    common::throw_application_error(app_error::invalid_update_source, L"update_source = ",
                                    static_cast<std::uint32_t>(source));
}

std::wstring proxy_mode_to_wstring(proxy_mode_type mode) {
    switch (mode) {
        // Must match the words in the proxy_mode_type table of deserialize_item.
        case proxy_mode_type::direct_connection: return L"direct_connection";
        case proxy_mode_type::custom_proxy: return L"custom_proxy";
        case proxy_mode_type::system_proxy: return L"system_proxy";
    }
    common::throw_application_error(app_error::invalid_proxy_mode, L"proxy_mode = ", static_cast<std::uint32_t>(mode));
}

std::wstring to_wstring(const std::vector<std::uint8_t>& bytes) { return base64::base64_encode_wstring(bytes); }

std::vector<std::wstring> serialize_fetchwright_parameters(const fetchwright_parameters& parameters) {
    ULVO_TRACE_SCOPE("updater::serialize_fetchwright_parameters");
    pair_list list;
    // The lambda is generic, so each field picks the pair_list overload for its type; a field type
    // with no overload does not compile.
    const auto add = [&list](const wchar_t* name, const auto& value) { list.add(name, value); };
    visit_logger_pairs(parameters, add);
    visit_run_pairs(parameters, add);
    return list.take();
}

namespace {

// The blanks a wide stream skips before a number (the classic locale's white space).
constexpr const wchar_t* stream_blanks = L" \t\n\v\f\r";

// The stream's own extraction, accepted only when it consumed the whole text. A sign is refused
// first: the stream would take "-1" as the largest unsigned value.
template <class T>
bool convert_whole_text(const std::wstring& text, T& value) {
    // Leading blanks are skipped the way the stream skips them, so " -1" is refused as well as
    // "-1".
    const std::size_t first = text.find_first_not_of(stream_blanks);
    if (first != std::wstring::npos && text[first] == L'-') return false;
    std::wistringstream stream(text);
    T converted{};
    stream >> converted;
    // fail covers empty text and a value too large for T. The eof test refuses trailing text, so
    // "12x" and "12 " fail although 12 was read. On failure the field keeps its old value.
    if (stream.fail() || !stream.eof()) return false;
    value = converted;
    return true;
}

// Checks the name at `current` and returns its value, leaving `current` on the name.
const std::wstring& value_of(const wchar_t* name, const parameter_position& current, const parameter_position& end) {
    // Three failures are checked in order: no name left, a different name at this place, or a name
    // with no value after it.
    if (current == end) common::throw_application_error(app_error::not_enough_parameters);
    if (*current != name) common::throw_application_error(app_error::unexpected_parameter, L"parameter_name = ", name);
    if (std::next(current) == end) common::throw_application_error(app_error::not_enough_parameters);
    // Returns a reference into the list without moving current; each caller advances by two after
    // using it.
    return *std::next(current);
}

template <class T>
void read_number(const wchar_t* name, T& field, parameter_position& current, const parameter_position& end) {
    const std::wstring& text = value_of(name, current, end);
    // On failure the field is unchanged and current stays on the name.
    if (!convert_whole_text(text, field))
        common::throw_application_error(app_error::unexpected_parameter, L"Can't convert ", text);
    current += 2;
}

// The enumeration whose text equals the value exactly; 5382 with `detail_end` after the value.
template <class E, std::size_t N>
void read_enum(const wchar_t* name, E& field, const std::pair<const wchar_t*, E> (&words)[N],
               const wchar_t* detail_end, parameter_position& current, const parameter_position& end) {
    const std::wstring& text = value_of(name, current, end);
    for (const auto& [word, value] : words) {
        // The match is exact and case-sensitive, so "HTTPS" is refused.
        if (text == word) {
            field = value;
            current += 2;
            return;
        }
    }
    common::throw_application_error(app_error::unexpected_parameter, L"Can't convert ", text, detail_end);
}

void require_pairs(const std::vector<std::wstring>& items) {
    // Only the count is checked here: at least one pair and an even number of strings. Names are
    // checked pair by pair as they are read.
    if (items.empty() || items.size() % 2 != 0)
        common::throw_application_error(app_error::invalid_parameter_strings, L"strings count = ", items.size());
}

// The reader's visit: one pair at `current`, into the field.
auto pair_reader(parameter_position& current, parameter_position end) {
    // current is captured by reference, so each visit moves the caller's position forward.
    return [&current, end](const wchar_t* name, auto& field) { deserialize_item(name, field, current, end); };
}

}  // namespace

void deserialize_item(const wchar_t* name, std::wstring& field, parameter_position& current, parameter_position end) {
    // Any text is accepted, the empty string included.
    field = value_of(name, current, end);
    current += 2;
}

void deserialize_item(const wchar_t* name, std::uint16_t& field, parameter_position& current, parameter_position end) {
    read_number(name, field, current, end);
}

void deserialize_item(const wchar_t* name, std::uint32_t& field, parameter_position& current, parameter_position end) {
    read_number(name, field, current, end);
}

void deserialize_item(const wchar_t* name, bool& field, parameter_position& current, parameter_position end) {
    // Goes through the number path, so a bool accepts only "0" and "1".
    read_number(name, field, current, end);
}

void deserialize_item(const wchar_t* name, update_mode& field, parameter_position& current, parameter_position end) {
    static constexpr std::pair<const wchar_t*, update_mode> words[] = {{L"update_mode_client", update_mode::client},
                                                                       {L"update_mode_server", update_mode::server}};
    read_enum(name, field, words, L" to enum class 'update_mode'", current, end);
}

void deserialize_item(const wchar_t* name, update_source_type& field, parameter_position& current,
                      parameter_position end) {
    static constexpr std::pair<const wchar_t*, update_source_type> words[] = {
        {L"directory", update_source_type::directory}, {L"https", update_source_type::https}};
    read_enum(name, field, words, L"", current, end);
}

void deserialize_item(const wchar_t* name, proxy_mode_type& field, parameter_position& current,
                      parameter_position end) {
    static constexpr std::pair<const wchar_t*, proxy_mode_type> words[] = {
        {L"custom_proxy", proxy_mode_type::custom_proxy},
        {L"system_proxy", proxy_mode_type::system_proxy},
        {L"direct_connection", proxy_mode_type::direct_connection}};
    read_enum(name, field, words, L"", current, end);
}

void deserialize_item(const wchar_t* name, std::vector<std::uint8_t>& field, parameter_position& current,
                      parameter_position end) {
    // Decodes the base64 text that to_wstring writes for byte vectors.
    field = base64::base64_decode_wstring(value_of(name, current, end));
    current += 2;
}

logger_parameters deserialize_logger_parameters(std::vector<std::wstring>& items) {
    ULVO_TRACE_SCOPE("updater::deserialize_logger_parameters");
    require_pairs(items);
    logger_parameters logger;
    parameter_position current = items.cbegin();
    visit_logger_pairs(logger, pair_reader(current, items.cend()));
    // Removes the three consumed pairs, so items then starts at update_mode and can be passed with
    // the returned logger parameters to deserialize_fetchwright_parameters.
    items.erase(items.cbegin(), current);
    return logger;
}

fetchwright_parameters deserialize_fetchwright_parameters(const std::vector<std::wstring>& items,
                                                         const std::optional<logger_parameters>& logger) {
    ULVO_TRACE_SCOPE("updater::deserialize_fetchwright_parameters");
    require_pairs(items);
    parameter_position current = items.cbegin();
    const parameter_position end = items.cend();

    logger_parameters paths;
    // When logger is given, items must begin at update_mode; a list that still starts with
    // configs_path fails with unexpected_parameter.
    if (logger) {
        paths = *logger;
    } else {
        visit_logger_pairs(paths, pair_reader(current, end));
    }
    fetchwright_parameters p;
    p.configs_path = paths.configs_path;
    p.main_config_name = paths.main_config_name;
    p.logs_path = paths.logs_path;

    // The mode read first decides whether the "_for_utils" names are expected. A client list that
    // carries host_domain_name_for_utils fails at that name, since service_port is expected there.
    visit_run_pairs(p, pair_reader(current, end));
    // Any strings after public_key_txt are refused, and the error reports how many remain.
    if (current != end)
        common::throw_application_error(app_error::invalid_parameter_strings, L"items left after public_key_txt: ",
                                        end - current);
    return p;
}

void check_parameters(const fetchwright_parameters& parameters) {
    ULVO_TRACE_SCOPE("updater::check_parameters");
    // The checks stop at the first failure, in this order: stop event, destination directories,
    // block size, public key.
    if (parameters.stop_event_name.empty())
        common::throw_application_error(app_error::invalid_stop_event_name, L"Stop event name is empty");
    const auto require_directory = [](const std::wstring& directory) {
        if (!fs_utils::directory_exists(directory))
            common::throw_application_error(app_error::destination_directory_missing, L"Directory name = ", directory);
    };
    require_directory(parameters.destination_directory);
    // The utility destination must exist only in server mode, the only mode in which it was read.
    if (parameters.update_mode == update_mode::server) require_directory(parameters.destination_directory_for_utils);
    if (parameters.source.https.block_size > max_block_size) {
        common::throw_application_error(app_error::buffer_too_big, L"block size = ",
                                        parameters.source.https.block_size);
    }
    if (parameters.public_key.empty())
        common::throw_application_error(app_error::invalid_public_key, L"Public key is empty");
}

}  // namespace updater
