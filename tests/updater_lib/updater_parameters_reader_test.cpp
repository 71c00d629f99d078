// The worker's reader of its start parameters, against the service's writer.
#include "updater_lib/details/updater_parameters.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_management.h"
#include "diag_core/string_conversion.h"
#include "support/error_code.h"
#include "support/temp_dir.h"
#include "updater_lib/details/fetchwright_launch.h"
#include "sample_parameters.h"

namespace {

using test_support::code_of;
using items_t = std::vector<std::wstring>;

// The sample record with values that test the text between writer and reader: blanks, quotes, a
// tab, a trailing backslash, a character beyond U+FFFF, empty texts and the largest numbers.
updater::fetchwright_parameters server_record() {
    // Starts from the shared sample, then each assignment swaps in a value the text round trip
    // must keep as it is: blanks, quotes, a tab, a trailing backslash, empty texts and type
    // maxima.
    updater::fetchwright_parameters p = updater_test::sample_record();
    auto& https = p.source.https;
    // 65535 is the largest port the reader accepts; the values test below refuses 65536.
    https.service_port = 65535;
    https.ziza_user_name = L"a \"quoted\" user\t";
    https.max_retry_count = 5000;
    https.proxy.proxy_mode = updater::proxy_mode_type::system_proxy;
    https.proxy.proxy_address = L"";
    // U+1F600 needs a surrogate pair in UTF-16LE, so this value checks that the pipe encoding
    // keeps both halves together.
    https.proxy.proxy_password = L"pass \U0001F600 word\\";
    p.source.filesystem.source_directory = L"/srv/update files\\";
    // 4294967295 is the largest 32-bit unsigned value, so it also checks that the reader converts
    // at full width.
    p.version_of_update_compatibility = 4294967295u;
    p.previous_updates_release_date = L"";
    p.update_task_alias = L"tab\there";
    // The key holds both 0x00 and 0xff, so a text form that stopped at a zero byte or
    // sign-extended a byte would not compare equal.
    p.public_key = {0x02, 0xff, 0x10, 0x00};
    return p;
}

// Client mode drops the three _for_utils pairs from the writer's list, so these fields are cleared
// here; the record read back gets no such pairs and can then compare equal.
updater::fetchwright_parameters client_record() {
    updater::fetchwright_parameters p = server_record();
    p.update_mode = updater::update_mode::client;
    p.source.https.host_domain_name_for_utils.clear();
    p.source.filesystem.source_directory_for_utils.clear();
    p.destination_directory_for_utils.clear();
    // A false flag checks that the value 0 is read back; the server record keeps the sample's
    // true.
    p.copy_info_txt = false;
    return p;
}

// The writer's list, joined as the manager joins it, as UTF-16LE bytes and back, split.
items_t through_the_pipe_text(const updater::fetchwright_parameters& p) {
    // Joins the items into one command-line text, turns it into UTF-16LE bytes and back, then
    // splits it as the worker does; any loss in quoting or encoding shows up as a changed item.
    const std::wstring text = updater::details::join_parameters(updater::serialize_fetchwright_parameters(p)).text;
    return process_management::split_command_line(string_conversion::utf16le_to_wide(string_conversion::wide_to_utf16le(text)));
}

TEST(updater_parameters_reader, records_of_both_modes_survive_writer_text_and_reader) {
    for (const updater::fetchwright_parameters& original : {server_record(), client_record()}) {
        items_t items = through_the_pipe_text(original);
        // Reading the logger record removes its three leading pairs from items in place; the front
        // check below confirms that the rest of the list starts at update_mode.
        const updater::logger_parameters logger = updater::deserialize_logger_parameters(items);
        EXPECT_EQ(logger.configs_path, original.configs_path);
        EXPECT_EQ(logger.main_config_name, original.main_config_name);
        EXPECT_EQ(logger.logs_path, original.logs_path);
        EXPECT_EQ(items.front(), L"update_mode");
        // Given the logger record, the reader takes the logger values from it and reads only the
        // shortened list; equality with the original shows that this path and the full-list path
        // agree.
        EXPECT_TRUE(updater::deserialize_fetchwright_parameters(items, logger) == original);
        // Without the logger record, the whole list is read.
        EXPECT_TRUE(updater::deserialize_fetchwright_parameters(through_the_pipe_text(original), std::nullopt) ==
                    original);
    }
}

// Changes to the writer's list of a record, and the code the reader answers.
TEST(updater_parameters_reader, malformed_lists_are_refused) {
    using change = std::function<void(items_t&)>;
    // Returns the first item equal to name; the edits dereference it and step past it without an
    // end check, so every name used must be in that mode's list.
    const auto at = [](items_t& items, const wchar_t* name) {
        return std::find(items.begin(), items.end(), name);
    };
    struct row {
        const char* what;
        bool server;
        change edit;
        int code;
    };
    // Each edit keeps the rest of the list intact. Count problems (empty, odd, an extra pair)
    // answer 5380, a list cut short answers 5381, and a wrong name, order, case or value answers
    // 5382.
    const row rows[] = {
        {"empty", true, [](items_t& i) { i.clear(); }, 5380},
        {"odd count", true, [](items_t& i) { i.pop_back(); }, 5380},
        {"trailing pair", true, [](items_t& i) { i.insert(i.end(), {L"extra", L"1"}); }, 5380},
        {"two pairs swapped", true,
         [&](items_t& i) {
             // Exchanges the service_port pair with the pair after it, ziza_user_name, so the
             // count stays even and only the order is wrong; 5382 shows that names are checked in
             // a fixed order.
             auto port = at(i, L"service_port");
             std::swap_ranges(port, port + 2, port + 2);
         }, 5382},
        {"name in another case", true, [&](items_t& i) { *at(i, L"block_size") = L"Block_size"; }, 5382},
        {"a _for_utils pair in client mode", false,
         [&](items_t& i) { i.insert(at(i, L"service_port"), {L"host_domain_name_for_utils", L"h.example"}); }, 5382},
        {"a _for_utils pair missing in server mode", true,
         [&](items_t& i) { i.erase(at(i, L"source_directory_for_utils"), at(i, L"source_directory_for_utils") + 2); },
         5382},
        {"list ends early", true, [&](items_t& i) { i.erase(at(i, L"copy_info_txt"), i.end()); }, 5381},
        {"update mode in another case", true, [&](items_t& i) { *(at(i, L"update_mode") + 1) = L"Update_mode_server"; },
         5382},
        {"unknown source", true, [&](items_t& i) { *(at(i, L"update_source") + 1) = L"ftp"; }, 5382},
        {"unknown proxy mode", true, [&](items_t& i) { *(at(i, L"proxy_mode") + 1) = L"auto"; }, 5382},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row edits a fresh serialized list, not joined text, so the edit works on exact
        // items.
        items_t items = updater::serialize_fetchwright_parameters(r.server ? server_record() : client_record());
        r.edit(items);
        EXPECT_EQ(code_of([&] { updater::deserialize_fetchwright_parameters(items, std::nullopt); }), r.code);
    }
    // Three items cannot form pairs, and the logger reader answers 5380; the size check after it
    // shows that a failed read leaves the list untouched.
    items_t odd = {L"configs_path", L"/etc", L"main_config_name"};
    EXPECT_EQ(code_of([&] { updater::deserialize_logger_parameters(odd); }), 5380);
    EXPECT_EQ(odd.size(), 3u);
}

TEST(updater_parameters_reader, values_convert_only_as_a_whole) {
    struct row {
        const wchar_t* name;
        const wchar_t* value;
        bool accepted;
    };
    // A leading blank is accepted but a trailing one is not, and hex, signs and overflow are
    // refused. For example, 65536 is one past the port maximum and 4294967296 one past 32 bits; a
    // flag takes only 0 or 1.
    const row rows[] = {
        {L"service_port", L"65535", true},  {L"service_port", L" 1", true},   {L"service_port", L"1 ", false},
        {L"service_port", L"", false},      {L"service_port", L"0x10", false}, {L"service_port", L"65536", false},
        {L"service_port", L"-1", false},    {L"service_port", L" -1", false},  {L"service_port", L"1a", false},
        {L"block_size", L"4294967295", true}, {L"block_size", L"4294967296", false}, {L"block_size", L"-1", false},
        {L"auth_required", L"1", true},     {L"auth_required", L"0", true},    {L"auth_required", L"true", false},
        {L"auth_required", L"2", false},    {L"auth_required", L"-0", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(std::wstring(r.name) + L"=" + r.value));
        // Accepted rows expect -1, the value code_of gives when nothing is thrown; the value is
        // written over the item just after the name.
        items_t items = updater::serialize_fetchwright_parameters(server_record());
        *(std::find(items.begin(), items.end(), r.name) + 1) = r.value;
        EXPECT_EQ(code_of([&] { updater::deserialize_fetchwright_parameters(items, std::nullopt); }),
                  r.accepted ? -1 : 5382);
    }
}

TEST(updater_parameters_reader, checks_in_their_order) {
    // The temporary directory holds a regular file and a utils subdirectory, so a row can point a
    // destination at a directory, a file or a missing path.
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "file", "x");
    ::mkdir((dir / "utils").c_str(), 0700);
    using change = std::function<void(updater::fetchwright_parameters&)>;
    struct row {
        const char* what;
        change edit;
        int code;
    };
    // The last rows show the order of checks. An empty stop event name wins over an empty
    // destination and key, and a bad block size wins over an empty key. An empty destination
    // answers 5367, while a file or a missing path answers 5384.
    const row rows[] = {
        {"valid", [](auto&) {}, -1},
        {"block size at the limit", [](auto& p) { p.source.https.block_size = 268435456; }, -1},
        {"block size over the limit", [](auto& p) { p.source.https.block_size = 268435457; }, 5139},
        {"no stop event, then everything else wrong too",
         [&](auto& p) {
             p.stop_event_name.clear();
             p.destination_directory.clear();
             p.public_key.clear();
         }, 5383},
        {"destination is a file", [&](auto& p) { p.destination_directory = dir.wide("file"); }, 5384},
        {"destination missing", [&](auto& p) { p.destination_directory = dir.wide("missing"); }, 5384},
        {"destination empty", [](auto& p) { p.destination_directory.clear(); }, 5367},
        {"utilities destination is a file", [&](auto& p) { p.destination_directory_for_utils = dir.wide("file"); }, 5384},
        {"utilities destination empty", [](auto& p) { p.destination_directory_for_utils.clear(); }, 5367},
        {"client mode ignores the utilities destination",
         [](auto& p) {
             // In client mode the utilities destination is not checked, so clearing it still
             // passes.
             p.update_mode = updater::update_mode::client;
             p.destination_directory_for_utils.clear();
         }, -1},
        {"empty key", [](auto& p) { p.public_key.clear(); }, 5448},
        {"empty key after a bad block size", [](auto& p) {
             p.public_key.clear();
             p.source.https.block_size = 268435457;
         }, 5139},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        updater::fetchwright_parameters p = server_record();
        // The base record must pass: both destinations exist as directories, and block_size is set
        // to 1024 because the sample's 4294967295 is over the 268435457 limit shown to fail.
        p.destination_directory = dir.wide();
        p.destination_directory_for_utils = dir.wide("utils");
        p.source.https.block_size = 1024;
        r.edit(p);
        EXPECT_EQ(code_of([&] { updater::check_parameters(p); }), r.code);
    }
}

}  // namespace
