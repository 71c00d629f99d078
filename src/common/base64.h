// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks) of bytes and of wide texts.
//
// Wide texts are encoded as their UTF-16LE code units, as they are stored and passed between the
// programs. All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base64 {

std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// Reading stops at the first "=" and ignores whatever follows it. Any other character outside the
// alphabet before it is application error 5449. A last group of k < 4 symbols gives k - 1 bytes.
std::vector<std::uint8_t> base64_decode(const std::string& text);

// base64_encode / base64_decode with the Base64 text as a wide string.
std::wstring base64_encode_wstring(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> base64_decode_wstring(const std::wstring& text);

// The Base64 text of the text's UTF-16LE code units (no byte-order mark, no terminator).
std::wstring encode_wstring(const std::wstring& text);
// The inverse of encode_wstring. An odd last byte is dropped; a lone surrogate is kept as a lone
// value rather than refused.
std::wstring decode_wstring(const std::wstring& text);

}  // namespace base64
