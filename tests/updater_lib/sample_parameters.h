// A start-parameter record with every field set, for the tests of the writer and the reader.
#pragma once

#include "updater_lib/updater_parameters.h"

namespace updater_test {

// Returns the record by value, so each test gets its own copy to edit without touching another's.
inline updater::fetchwright_parameters sample_record() {
    updater::fetchwright_parameters p;
    p.configs_path = L"/etc/ulvo";
    p.main_config_name = L"fetchwright.xml";
    p.logs_path = L"/var/log/ulvo";
    p.source.update_source = updater::update_source_type::directory;
    auto& https = p.source.https;
    https.host_domain_name = L"updates.example.test";
    https.host_domain_name_for_utils = L"utils.example.test";
    https.service_port = 443;
    https.ziza_user_name = L"user";
    // 4294967295u is 2^32 - 1, the largest 32-bit unsigned value, and 65535 on the next line is
    // 2^16 - 1, so the record carries the top of both ranges.
    https.block_size = 4294967295u;
    https.file_download_timeout_sec = 65535;
    https.time_between_retries_sec = 10;
    https.max_retry_count = 3;
    https.proxy.proxy_mode = updater::proxy_mode_type::custom_proxy;
    https.proxy.proxy_address = L"proxy.test";
    https.proxy.proxy_port = 3128;
    https.proxy.auth_required = true;
    https.proxy.proxy_user_name = L"proxy user";
    https.proxy.proxy_password = L"s3cret pass";
    p.source.filesystem.source_directory = L"/srv/updates";
    p.source.filesystem.source_directory_for_utils = L"/srv/utils";
    p.update_mode = updater::update_mode::server;
    p.destination_directory = L"/var/lib/ulvo/staging/7";
    p.destination_directory_for_utils = L"/var/lib/ulvo/staging/7/utils";
    p.version_of_update_compatibility = 0;
    // The date falls on a leap day and names a 60th second, and the record holds it only as text.
    p.previous_updates_release_date = L"2016-02-29T23:59:60Z";
    // The C++ literal holds one backslash between the two parts.
    p.stop_event_name = L"Local\\12345";
    // The alias starts with a hyphen.
    p.update_task_alias = L"-7";
    p.copy_info_txt = true;
    // The key octets are an arbitrary short byte sequence.
    p.public_key = {0x02, 0xff, 0x10};
    return p;
}

}  // namespace updater_test
