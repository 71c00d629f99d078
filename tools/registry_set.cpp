// ulvo-registry-set: writes values into the registry file, for installation, the demo and tests.
//
//   ulvo-registry-set [--file PATH] KEY NAME=TYPE:VALUE...
//
// KEY is a key path below HKEY_LOCAL_MACHINE, or "server", "client" or "suite" for the product's
// own keys. TYPE is one of
//   sz     text
//   dword  a number, decimal or hexadecimal with 0x
//   hex    bytes as pairs of hex digits (commas, blanks and colons between them are ignored)
//   file   the bytes of a file, stored as a binary value
//   time   seconds since 1970, stored as an 8-byte binary value
// Every value is checked before the first is written. The file is ULVO_REGISTRY, else
// /etc/ulvo/registry.reg, unless --file names another. Exit status: 0 written, 1 a write failed,
// 2 wrong arguments.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/product_names.h"
#include "common/registry_helpers.h"
#include "diag_core/string_conversion.h"

namespace {

constexpr const char* usage =
    "usage: ulvo-registry-set [--file PATH] KEY NAME=TYPE:VALUE...\n"
    "  KEY   a key path below HKEY_LOCAL_MACHINE, or server, client or suite\n"
    "  TYPE  sz (text), dword (number), hex (bytes), file (bytes of a file), time (seconds)\n";

struct assignment {
    std::wstring name;
    std::string type;
    std::wstring text;
    std::uint32_t number = 0;
    std::vector<std::uint8_t> bytes;
    std::time_t seconds = 0;
};

std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t max) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, text.starts_with("0x") ? 16 : 10);
    if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
    return value;
}

std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c == ',' || c == ' ' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The assignment, or a complaint.
std::optional<assignment> parse_assignment(const std::string& argument, std::string& complaint) {
    const std::size_t equals = argument.find('=');
    const std::size_t colon = equals == std::string::npos ? std::string::npos : argument.find(':', equals);
    if (equals == std::string::npos || colon == std::string::npos) {
        complaint = "expected NAME=TYPE:VALUE";
        return std::nullopt;
    }
    assignment a;
    a.type = argument.substr(equals + 1, colon - equals - 1);
    const std::string value = argument.substr(colon + 1);
    try {
        a.name = string_conversion::utf8_to_wide(argument.substr(0, equals));
        if (a.type == "sz") {
            a.text = string_conversion::utf8_to_wide(value);
        } else if (a.type == "dword") {
            const auto number = parse_number(value, 0xFFFFFFFFu);
            if (!number) complaint = "not a 32-bit number";
            a.number = static_cast<std::uint32_t>(number.value_or(0));
        } else if (a.type == "hex") {
            const auto bytes = parse_hex(value);
            if (!bytes) complaint = "not pairs of hex digits";
            a.bytes = bytes.value_or(std::vector<std::uint8_t>{});
        } else if (a.type == "file") {
            std::ifstream in(value, std::ios::binary);
            if (!in) complaint = "cannot read " + value;
            a.bytes.assign(std::istreambuf_iterator<char>(in), {});
        } else if (a.type == "time") {
            const auto seconds = parse_number(value, 0x7FFFFFFFFFFFFFFFull);
            if (!seconds) complaint = "not a number of seconds";
            a.seconds = static_cast<std::time_t>(seconds.value_or(0));
        } else {
            complaint = "unknown type " + a.type;
        }
    } catch (const std::range_error&) {
        complaint = "not UTF-8 text";
    }
    if (!complaint.empty()) return std::nullopt;
    return a;
}

std::wstring key_path(const std::string& key) {
    if (key == "server") return product_names::get_server_registry_key_path();
    if (key == "client") return product_names::get_client_registry_key_path();
    if (key == "suite") return product_names::get_suite_registry_key_path();
    return string_conversion::utf8_to_wide(key);
}

void write(const std::wstring& key, const assignment& a) {
    using namespace registry_helpers;
    if (a.type == "sz") {
        set_string_to_registry(HKEY_LOCAL_MACHINE, key, a.name, a.text);
    } else if (a.type == "dword") {
        set_dword_to_registry(HKEY_LOCAL_MACHINE, key.c_str(), a.name.c_str(), a.number);
    } else if (a.type == "time") {
        set_time_t_to_registry(HKEY_LOCAL_MACHINE, key, a.name, a.seconds);
    } else {
        set_binary_to_registry(HKEY_LOCAL_MACHINE, key, a.name, a.bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() >= 2 && arguments[0] == "--file") {
        ::setenv("ULVO_REGISTRY", arguments[1].c_str(), 1);
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.size() < 2) {
        std::cerr << usage;
        return 2;
    }
    std::wstring key;
    try {
        key = key_path(arguments[0]);
    } catch (const std::range_error&) {
        std::cerr << "ulvo-registry-set: the key is not UTF-8 text\n";
        return 2;
    }
    std::vector<assignment> assignments;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string complaint;
        auto a = parse_assignment(arguments[i], complaint);
        if (!a) {
            std::cerr << "ulvo-registry-set: " << arguments[i] << ": " << complaint << "\n" << usage;
            return 2;
        }
        assignments.push_back(std::move(*a));
    }
    for (const assignment& a : assignments) {
        try {
            write(key, a);
        } catch (const std::system_error& e) {
            std::cerr << "ulvo-registry-set: " << string_conversion::wide_to_utf8(a.name) << ": " << e.what() << " ("
                      << e.code().value() << ")\n";
            return 1;
        }
    }
    return 0;
}
