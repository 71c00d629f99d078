// Fuzz target: the release-date parser and the DER signature re-encoding, both of which read text
// and bytes from outside (the worker's report, remote information files, package signature blocks).
// The first input byte chooses the reader; the rest is its input. Property: no crash, only the
// errors the readers document, and what they accept survives a round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "diag_core/string_conversion.h"
#include "updater_lib/openssl_key.h"
#include "updater_lib/release_date.h"

namespace {

[[noreturn]] void fail() { std::abort(); }

bool is_one_of(const std::system_error& e, std::initializer_list<int> codes) {
    for (const int code : codes) {
        if (e.code().value() == code) return true;
    }
    return false;
}

void fuzz_release_date(std::string_view input) {
    const std::wstring text = string_conversion::utf8_to_wide_lenient(input);
    updater::date_time_t parsed;
    try {
        parsed = updater::date_time_t_from_updates_release_date(text);
    } catch (const std::system_error& e) {
        if (!is_one_of(e, {5388, 5390})) fail();
        return;
    }
    try {
        updater::check_date_time(parsed);
    } catch (const std::system_error& e) {
        if (!is_one_of(e, {5354})) fail();
        return;
    }
    // A date in range formats to a text that parses back to the same record.
    if (updater::date_time_t_from_updates_release_date(updater::updates_release_date_from_date_time_t(parsed)) != parsed) {
        fail();
    }
}

void fuzz_der(std::string_view input) {
    const std::vector<std::uint8_t> bytes(input.begin(), input.end());
    openssl::signature_ptr signature;
    try {
        signature = openssl::deserialize_signature(bytes);
    } catch (const std::system_error& e) {
        if (!is_one_of(e, {5331})) fail();
        return;
    }
    // The fresh encoding decodes to a signature with the same encoding again.
    std::vector<std::uint8_t> der;
    try {
        der = openssl::serialize_signature(*signature);
    } catch (const std::system_error& e) {
        if (!is_one_of(e, {5329})) fail();
        return;
    }
    if (openssl::serialize_signature(*openssl::deserialize_signature(der)) != der) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        fuzz_release_date(rest);
    } else {
        fuzz_der(rest);
    }
    return 0;
}
