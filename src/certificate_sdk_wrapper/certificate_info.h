// Who signed a file, in the form the publisher check compares: the signer certificate's subject
// and issuer display names and its serial number, and the comparison of such descriptions.
//
// Two infos with names compare field by field, exactly (letter case counts); otherwise they
// compare by their full hashes, so an info without a name equals only another one without a name.
// An info caches its full hash on first use, so one object must not be compared from two threads
// at once; separate objects may be used freely.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace certificate {

struct certificate_info {
    certificate_info() = default;
    // `issuer` and `serial_number` are kept only when `name` is not empty.
    certificate_info(std::wstring name, std::wstring issuer, std::vector<std::uint8_t> serial_number);

    // True when `name` and `full_hash` are both empty: no signer is known.
    bool empty() const noexcept;
    // MD5 over the UTF-16LE `name`, the UTF-16LE `issuer` and the serial bytes, made on first use
    // and kept in `full_hash`; empty for an info without a name. Throws std::runtime_error when the
    // digest library fails.
    const std::vector<std::uint8_t>& get_full_hash() const;

    std::wstring name;                       // the subject's simple display name
    std::wstring issuer;                     // the issuer's simple display name
    std::vector<std::uint8_t> serial_number;  // most significant byte first
    mutable std::vector<std::uint8_t> full_hash;
};

bool operator==(const certificate_info& a, const certificate_info& b);

using certificate_list = std::list<certificate_info>;

// True when both lists hold something and some element of `a` equals some element of `b`.
bool has_intersected_certificates(const certificate_list& a, const certificate_list& b);

// "cert-name: N, cert-issuer-name: I, cert-serial-number: HEX" (upper-case, two digits a byte);
// an empty field reads "<none>".
std::wstring describe_certificate_info(const certificate_info& info);

}  // namespace certificate
