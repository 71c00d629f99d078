/*
 * Implements the signer descriptions: the constructor keeps issuer and serial only with a name,
 * get_full_hash builds and caches an MD5 of the three fields on first call, equality compares
 * fields when both sides are named and cached hashes otherwise, and the list check and describer
 * build on that equality.
 */
#include "certificate_sdk_wrapper/certificate_info.h"

#include <algorithm>

#include "common/hash_file_helpers.h"
#include "diag_core/string_conversion.h"
#include "logger/cpplogger.h"

namespace certificate {

certificate_info::certificate_info(std::wstring name_value, std::wstring issuer_value,
                                   std::vector<std::uint8_t> serial_value)
    : name(std::move(name_value)) {
    // Dropping issuer and serial here leaves a nameless info with nothing for get_full_hash to
    // digest.
    if (name.empty()) return;
    issuer = std::move(issuer_value);
    serial_number = std::move(serial_value);
}

bool certificate_info::empty() const noexcept { return name.empty() && full_hash.empty(); }

const std::vector<std::uint8_t>& certificate_info::get_full_hash() const {
    // A nameless info is never hashed here; its hash is whatever full_hash already holds.
    if (full_hash.empty() && !name.empty()) {
        std::string bytes = string_conversion::wide_to_utf16le(name);
        bytes += string_conversion::wide_to_utf16le(issuer);
        bytes.append(serial_number.begin(), serial_number.end());
        full_hash = hash_file_helpers::calculate_hash(bytes.data(), bytes.size(), hash_file_helpers::md5_algorithm);
    }
    return full_hash;
}

bool operator==(const certificate_info& a, const certificate_info& b) {
    if (!a.name.empty() && !b.name.empty()) {
        return a.name == b.name && a.issuer == b.issuer && a.serial_number == b.serial_number;
    }
    // With a name on one side only, a non-empty MD5 meets the nameless side's stored hash.
    return a.get_full_hash() == b.get_full_hash();
}

bool has_intersected_certificates(const certificate_list& a, const certificate_list& b) {
    ULVO_TRACE_SCOPE("certificate::has_intersected_certificates");
    if (a.empty() || b.empty()) return false;
    return std::any_of(a.begin(), a.end(), [&](const certificate_info& item) {
        return std::find(b.begin(), b.end(), item) != b.end();
    });
}

std::wstring describe_certificate_info(const certificate_info& info) {
    ULVO_TRACE_SCOPE("certificate::describe_certificate_info");
    static constexpr wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring serial;
    for (const std::uint8_t byte : info.serial_number) {
        // High nibble first: byte 0x0A gives "0A", 0xFF gives "FF".
        serial += digits[byte >> 4];
        serial += digits[byte & 15];
    }
    const auto field = [](const std::wstring& value) { return value.empty() ? std::wstring(L"<none>") : value; };
    return L"cert-name: " + field(info.name) + L", cert-issuer-name: " + field(info.issuer) +
           L", cert-serial-number: " + field(serial);
}

}  // namespace certificate
