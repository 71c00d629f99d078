// ulvo-registry-set: writes values into the registry file, for installation, the demo and tests.
//
//   ulvo-registry-set [--file PATH] [--create] [--force] KEY NAME=TYPE:VALUE...
//
// KEY is a key path below HKEY_LOCAL_MACHINE (with or without that root in front, as the file's
// section headers show it or as HKLM), or "server", "client" or "suite" for the product's own keys.
// TYPE is one of
//   sz     text
//   dword  a number, decimal or hexadecimal with 0x
//   hex    bytes as pairs of hex digits (commas, blanks and colons between them are ignored)
//   file   the bytes of a file, stored as a binary value
//   time   seconds since 1970, stored as an 8-byte binary value
// Under the product's keys (named either way) only the names the programs read are written, each
// in the form they read it (product_registry_values.h), names and key paths compared as the
// registry compares them; --force writes an unknown name all the same, never a known one in the
// wrong form. A key name that is no path and none of the three is refused, and so is a path close
// to one of the product's keys (a name misspelt, one left out or added), unless --force writes it
// as it stands. A name the programs read at one of the product's keys, given for a key above it
// (its parent, or further up to SOFTWARE) or for a key below it, is refused with the key where they
// read it, unless --force writes it where it was given; a key name "." or ".." is refused always (the
// registry takes it as a name, not as a step up). Keys, names and values in a refusal are escaped
// as the logs escape text.
// Every value is checked before the first is written.
// A WorkerAccount the service would refuse at its start is refused, and so is an AdminGroup or
// ServiceAccount that would have the service refuse the WorkerAccount the file names (or the
// default), judged with the values as they stand after the write.
// The file is ULVO_REGISTRY, else /etc/ulvo/registry.reg, unless --file names another; a file that
// does not exist is refused, naming it, unless --create asks for it to be made. Exit status: 0
// written, 1 a write failed, 2 wrong arguments, a refused value or a missing file.
//
// The installer's reads and checks, each through the programs' own code:
//   ulvo-registry-set [--file PATH] --check             who may write the registry file, judged as
//                                                        the service's start judges it
//   ulvo-registry-set [--file PATH] --check-accounts    the WorkerAccount the file names, judged by
//                                                        the service's rule with its AdminGroup and
//                                                        ServiceAccount
//   ulvo-registry-set --check-path PATH                 a directory to make or take as root
//   ulvo-registry-set [--file PATH] --read KEY NAME     prints the text value NAME, found as the
//                                                        programs find it
// --check-path refuses a symbolic link anywhere on the path, a component that is no directory, and
// any existing component that an account other than root and this process's own owns or may write
// (a sticky directory of root's excepted), as the service refuses such a RuntimeDir; and, sticky or
// not, a directory another account may make names in where the installer makes one (the directory
// itself, or, where it does not exist yet, the last directory on its path), or whose default access
// list passes on to what is made in it write access for another account. A check exits 0 when it
// passes and 3, saying why, when it does not. --read reads only a file that no other
// account may write, and exits 0 with the value, 3 when there is no such value or no file, 4 for a
// value that is no text, 5 for a file that cannot be read (corrupt, or open to another account).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/nearest_name.h"
#include "common/product_names.h"
#include "common/product_registry_values.h"
#include "common/registry_helpers.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/win32_error_codes.h"
#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/registry_store.h"
#include "platform/registry_text.h"

namespace {

namespace values = product_registry_values;
using values::value_form;

constexpr const char* usage =
    "usage: ulvo-registry-set [--file PATH] [--create] [--force] KEY NAME=TYPE:VALUE...\n"
    "  KEY       a key path below HKEY_LOCAL_MACHINE (the root may stand in front), or server, client or suite\n"
    "  TYPE      sz (text), dword (number), hex (bytes), file (bytes of a file), time (seconds)\n"
    "  --file    the registry file (else ULVO_REGISTRY, else /etc/ulvo/registry.reg)\n"
    "  --create  make the registry file when it does not exist\n"
    "  --force   write a name the programs do not read under the product's keys, one they read at a key\n"
    "            above or below the given one, a key close to one of them, or a value the service would refuse\n"
    "       ulvo-registry-set [--file PATH] --check | --check-accounts | --read KEY NAME\n"
    "       ulvo-registry-set --check-path PATH\n";

// Text from the command line as the logs show it: a control or format character (an escape
// sequence, a bidirectional override, a zero-width space) as its escape, so that a refusal shows
// what was given and cannot rewrite the terminal.
std::string shown(std::string_view text) {
    std::string out;
    string_conversion::append_escaped_controls(out, text, false);
    return out;
}
std::string shown(std::wstring_view text) { return shown(string_conversion::wide_to_utf8(text)); }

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
            if (!in) complaint = "cannot read " + shown(value);
            a.bytes.assign(std::istreambuf_iterator<char>(in), {});
        } else if (a.type == "time") {
            const auto seconds = parse_number(value, 0x7FFFFFFFFFFFFFFFull);
            if (!seconds) complaint = "not a number of seconds";
            a.seconds = static_cast<std::time_t>(seconds.value_or(0));
        } else {
            complaint = "unknown type " + shown(a.type);
        }
    } catch (const std::range_error&) {
        complaint = "not UTF-8 text";
    }
    if (!complaint.empty()) return std::nullopt;
    return a;
}

// Whether a key path's first name is the file's one root, as its section headers write it or
// abbreviated (HKLM), or the root of another hive, which the file never holds.
bool is_file_root(std::wstring_view name) {
    return platform::registry::same_name(name, string_conversion::utf8_to_wide(platform::registry::root_name)) ||
           platform::registry::same_name(name, L"HKLM");
}
bool is_other_root(std::wstring_view name) {
    using platform::registry::same_name;
    return same_name(name.substr(0, 5), L"HKEY_") || same_name(name, L"HKCU") || same_name(name, L"HKCR") ||
           same_name(name, L"HKU") || same_name(name, L"HKCC");
}

std::wstring first_name(std::wstring_view path) { return std::wstring(path.substr(0, path.find(L'\\'))); }

// The key names of a path, in order.
std::vector<std::wstring> names_of(std::wstring_view path) {
    std::vector<std::wstring> names;
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find(L'\\', start);
        names.emplace_back(path.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start));
        if (end == std::wstring_view::npos) return names;
        start = end + 1;
    }
}

// Why the key, as given, makes no key path the file can hold; empty when it makes one.
std::string key_fault(std::wstring_view key) {
    if (key.front() == L'\\') return "begins with a backslash, which leaves the key name before it empty";
    if (key.back() == L'\\') return "ends with a backslash, which leaves the key name after it empty";
    if (key.find(L"\\\\") != std::wstring_view::npos) {
        return "holds two backslashes in a row, which leave the key name between them empty";
    }
    if (!platform::registry::is_valid_key_path(key)) return "holds a control character, which no key name may hold";
    for (const std::wstring& name : names_of(key)) {
        if (name == L"." || name == L"..") {
            return "holds the key name \"" + string_conversion::wide_to_utf8(name) +
                   "\", which the registry takes as a key's name, not as a step to another key, and no program "
                   "reads a key so named; give the path without it";
        }
    }
    return {};
}

// The key path KEY names; nullopt, with a complaint, for a name that is neither one of the
// product's keys nor a path (a key of one level cannot be created, so a name without '\\' is a
// mistyped product key). A path may begin with the file's one root, as its section headers show
// keys ("HKEY_LOCAL_MACHINE\\SOFTWARE\\...") or abbreviated ("HKLM\\SOFTWARE\\..."): that names the
// same key, and is taken without it, since written as it stands it would make a key below
// SOFTWARE's level that nothing reads; for the same reason a root given twice is refused. Any
// other root is refused: the file holds none. So is an empty key name, which the file cannot hold.
std::optional<std::wstring> key_path(const std::string& key, std::string& complaint) {
    if (key == "server") return product_names::get_server_registry_key_path();
    if (key == "client") return product_names::get_client_registry_key_path();
    if (key == "suite") return product_names::get_suite_registry_key_path();
    const std::string example = "HKEY_LOCAL_MACHINE\\" +
                                string_conversion::wide_to_utf8(product_names::get_server_registry_key_path());
    const std::wstring given = string_conversion::utf8_to_wide(key);
    std::wstring path = given;
    const std::wstring first = first_name(path);
    if (is_file_root(first)) {
        if (first.size() + 1 >= path.size()) {
            complaint = "the key " + shown(key) + " names the root alone; name a key below it, such as " + example;
            return std::nullopt;
        }
        path.erase(0, first.size() + 1);
        const std::wstring second = first_name(path);
        if (is_file_root(second) || is_other_root(second)) {
            complaint = "the key " + shown(key) + " names a root twice (" + shown(first) + ", then " + shown(second) +
                        "), which would make a key that nothing reads; give it once, as in " + example;
            return std::nullopt;
        }
    } else if (is_other_root(first)) {
        complaint = "the key " + shown(key) + " is below the root " + shown(first) +
                    ", and the registry file holds only " + std::string(platform::registry::root_name);
        return std::nullopt;
    } else if (path.find(L'\\') == std::wstring::npos) {
        complaint = "unknown key " + shown(key);
        const std::wstring nearest = nearest_name::find_nearest(path, {L"server", L"client", L"suite"});
        if (!nearest.empty()) complaint += " (did you mean " + string_conversion::wide_to_utf8(nearest) + "?)";
        complaint += "; KEY is server, client, suite, or a key path below HKEY_LOCAL_MACHINE such as " +
                     string_conversion::wide_to_utf8(product_names::get_server_registry_key_path());
        return std::nullopt;
    }
    if (const std::string fault = key_fault(given); !fault.empty()) {
        complaint = "the key " + shown(key) + " " + fault;
        return std::nullopt;
    }
    return path;
}

// Which of the product's keys the path names, as the registry compares key paths; nullopt for
// any other key, whose values are not checked.
std::optional<values::key_kind> product_key_kind(const std::wstring& path) {
    using platform::registry::same_name;
    if (same_name(path, product_names::get_server_registry_key_path()) ||
        same_name(path, product_names::get_client_registry_key_path())) {
        return values::key_kind::product;
    }
    if (same_name(path, product_names::get_suite_registry_key_path())) return values::key_kind::suite;
    return std::nullopt;
}

// The product's key that a path naming none of them most likely meant, with the word for it (a
// name misspelt, one left out or added on the way to it); empty when none is close.
std::string nearest_product_key(const std::wstring& path) {
    const std::wstring server = product_names::get_server_registry_key_path();
    const std::wstring client = product_names::get_client_registry_key_path();
    const std::wstring suite = product_names::get_suite_registry_key_path();
    const std::wstring nearest = nearest_name::find_nearest_path(path, {server, client, suite}, L'\\');
    if (nearest.empty()) return {};
    const char* word = nearest == server ? "server" : nearest == client ? "client" : "suite";
    return string_conversion::wide_to_utf8(nearest) + " (" + word + ")";
}

// Where the programs read a name that was given for a key other than theirs: every product's key
// below the path that reads the name (the path being its parent, or any key further up to
// SOFTWARE, where nothing reads the product's values), or else the product's key the path lies
// below (the nearest such key, so a server name below the server key names the server key, not
// the suite's above it); with where the path lies and the advice to give the key, empty when
// there is none.
std::string key_that_reads(const std::wstring& path, const std::string& shown_path, const std::wstring& name) {
    using platform::registry::same_name;
    const struct {
        std::wstring key;
        values::key_kind kind;
        const char* word;
    } keys[] = {{product_names::get_server_registry_key_path(), values::key_kind::product, "server"},
                {product_names::get_client_registry_key_path(), values::key_kind::product, "client"},
                {product_names::get_suite_registry_key_path(), values::key_kind::suite, "suite"}};
    const std::vector<std::wstring> given = names_of(path);
    // Whether the shorter of two paths is where the longer begins.
    const auto on_the_way = [&given](const std::vector<std::wstring>& product) {
        for (std::size_t i = 0; i < std::min(given.size(), product.size()); ++i) {
            if (!same_name(given[i], product[i])) return false;
        }
        return true;
    };
    std::vector<std::string> below_the_path;
    bool parent = false;
    for (const auto& k : keys) {
        if (values::find_value(k.kind, name) == nullptr) continue;
        const std::vector<std::wstring> product = names_of(k.key);
        if (given.size() == product.size() || !on_the_way(product)) continue;
        const std::string shown_key = string_conversion::wide_to_utf8(k.key) + " (" + k.word + ")";
        if (given.size() > product.size()) {
            return "the key " + shown_key + ", not at a key below it " + shown_path + "; give that key";
        }
        below_the_path.push_back(shown_key);
        parent = parent || given.size() + 1 == product.size();
    }
    if (below_the_path.empty()) return {};
    if (below_the_path.size() == 1) {
        return "the key " + below_the_path[0] + (parent ? ", not at its parent key " : ", not at a key above it ") +
               shown_path + "; give that key";
    }
    std::string keys_shown;
    for (std::size_t i = 0; i < below_the_path.size(); ++i) {
        keys_shown += (i == 0 ? "" : i + 1 == below_the_path.size() ? " and " : ", ") + below_the_path[i];
    }
    return "the keys " + keys_shown + ", not at a key above them " + shown_path + "; give one of them";
}

const std::string extract_point =
    " -pubout -conv_form compressed -outform DER | tail -c 33 > key.bin'";

// Why bytes are no raw public point of the curve; empty when they are one. A key file is the
// likely mistake, so the complaint says how to take the point out of it.
std::string public_key_refusal(const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string private_key = "holds a private key, which this setting must never hold: it takes the raw public "
                                    "point. Extract the point with 'openssl ec ";
    const std::string keep_off = " and keep the private key off this machine";
    if (text.find("PRIVATE KEY") != std::string_view::npos) {
        return private_key + "-in KEY.pem" + extract_point + keep_off;
    }
    if (values::is_der_private_key(bytes)) return private_key + "-inform DER -in KEY.der" + extract_point + keep_off;
    if (text.find("-----BEGIN") != std::string_view::npos) {
        return "is a PEM text, not the raw public point. Extract the point with 'openssl ec -pubin -in KEY.pem" +
               extract_point;
    }
    if (values::is_public_point(bytes)) return {};
    const bool compressed = bytes.size() == 33 && (bytes[0] == 0x02 || bytes[0] == 0x03);
    const bool uncompressed = bytes.size() == 65 && bytes[0] == 0x04;
    if (compressed || uncompressed) {
        return "is no point of the curve secp256k1: these " + std::to_string(bytes.size()) +
               " bytes have the form of a raw public point but name no point on the curve, and the service would "
               "refuse them. Take the point from the key itself: 'openssl ec -pubin -in KEY.pem" + extract_point;
    }
    return "must be the raw public point, 33 bytes beginning with 02 or 03 or 65 beginning with 04, not these " +
           std::to_string(bytes.size()) + " bytes. A DER public key ends with the point: 'openssl ec -pubin " +
           "-inform DER -in KEY.der" + extract_point;
}

bool is_decimal_byte_count(const std::wstring& text) {
    if (text.empty() || text.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
    const auto number = parse_number(string_conversion::wide_to_utf8(text), UINT64_MAX);
    return number && *number != 0;
}

// Why the value may not be written under its known name; empty when it may.
std::string form_refusal(const values::value_description& known, const assignment& a) {
    const bool is_text = a.type == "sz";
    const bool is_binary = a.type == "hex" || a.type == "file";
    const auto absolute = [&] { return !a.text.empty() && a.text.front() == L'/'; };
    switch (known.form) {
        case value_form::directory:
        case value_form::file:
        case value_form::optional_file:
        case value_form::file_name:
        case value_form::text:
        case value_form::user_name:
            if (!is_text) return "is read as text: write it as sz:";
            break;
        default: break;
    }
    switch (known.form) {
        case value_form::directory:
        case value_form::file:
            if (!absolute()) return "must be an absolute path (beginning with '/')";
            return {};
        case value_form::optional_file:
            if (!a.text.empty() && !absolute()) return "must be an absolute path (beginning with '/'), or empty for none";
            return {};
        case value_form::file_name:
            if (a.text.empty() || a.text.find(L'/') != std::wstring::npos) {
                return "must be a file's name without '/' (the file lies in InstallDir)";
            }
            return {};
        case value_form::text:
        case value_form::user_name:
            if (a.text.empty()) return "must not be empty";
            return {};
        case value_form::number:
        case value_form::audit_bits:
            if (a.type != "dword") return "is read as a number: write it as dword:";
            return {};
        case value_form::byte_count:
            if (a.type == "dword" && a.number != 0) return {};
            if (is_text && is_decimal_byte_count(a.text)) return {};
            return "must be a number of bytes from 1 up: dword:N, or sz: with decimal digits alone";
        case value_form::seconds:
            if (a.type != "time") return "is read as a time: write it as time: with seconds since 1970";
            return {};
        case value_form::public_key:
            if (!is_binary) return "is read as bytes: write it as file: or hex:";
            return public_key_refusal(a.bytes);
    }
    return {};
}

// Whether `c` is a blank (a space, a tab, a no-break or other Unicode space, a zero-width one): at
// either end of a path or name it is most likely a slip that the eye does not see.
bool is_blank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == 0x00A0 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0xFEFF;
}

// Why the service would refuse a value of the right form at its start, or not use it as meant (the
// checks the service makes of the same settings, with their words; `admin_group` is the AdminGroup
// it would read with it, empty where no AdminGroup rule applies); empty when it would use it.
// --force writes it all the same.
std::string use_refusal(const values::value_description& known, const assignment& a, const std::string& admin_group) {
    const std::string quoted = string_conversion::wide_to_utf8(string_conversion::quote_with_codes(a.text));
    switch (known.form) {
        case value_form::directory:
        case value_form::file:
        case value_form::optional_file:
        case value_form::file_name:
            if (!a.text.empty() && is_blank(a.text.back())) {
                return "the path " + quoted +
                       " ends with a blank, which the service would take as part of the name, so it would use "
                       "another file or directory than meant; give it without the blank";
            }
            return {};
        case value_form::user_name: {
            // As the service's start refuses them (security::resolve_worker_account and the check of
            // ServiceAccount), with the same account texts.
            const std::string name = string_conversion::wide_to_utf8(a.text);
            if (platform::registry::same_name(known.name, values::worker_account.name)) {
                const security::worker_account_verdict verdict = security::judge_worker_account(name, admin_group);
                if (verdict.refusal.empty()) return {};
                return "the service would refuse it at its start: it names " + security::quote_account_name(name) +
                       ", " + verdict.refusal;
            }
            platform::user_account account;
            if (!platform::find_user(name, account)) {
                const std::string hint = security::describe_missing_account(name);
                return "names no account: " + security::quote_account_name(name) + " is no account on this system" +
                       (hint.empty() ? "" : " (" + hint + ")") + ", and the service would refuse it at its start";
            }
            return {};
        }
        case value_form::audit_bits:
            if (a.number >= 1 && a.number <= values::audit_level_all) return {};
            return "must be from 1 to " + std::to_string(values::audit_level_all) +
                   ", the sum of the kinds of event written (1 errors, 2 warnings, 4 information; 7 all): " +
                   std::to_string(a.number) +
                   (a.number == 0 ? " writes no event at all" : " holds bits that belong to no event");
        default: return {};
    }
}

// Why the assignment may not be written under a product key; empty when it may.
std::string refusal(values::key_kind key, const assignment& a, bool force, const std::string& admin_group) {
    const values::value_description* known = values::find_value(key, a.name);
    if (known != nullptr) {
        if (std::string form = form_refusal(*known, a); !form.empty()) return form;
        if (force) return {};
        const std::string use = use_refusal(*known, a, admin_group);
        return use.empty() ? use : use + "; --force writes it all the same";
    }
    if (force) return {};
    std::string complaint = "no program reads this name under this key";
    const std::wstring nearest = values::nearest_known_name(key, a.name);
    if (!nearest.empty()) complaint += " (did you mean " + string_conversion::wide_to_utf8(nearest) + "?)";
    return complaint + "; --force writes it all the same";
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

// The text value `name` the service would read beside the values written at `key`: the one given
// with them, else the file's at that key, else `fallback` (also for a file that cannot be read,
// which the write then names).
std::string text_read_with(const std::wstring& key, const std::vector<assignment>& assignments,
                           const std::wstring& name, const std::wstring& fallback) {
    for (auto a = assignments.rbegin(); a != assignments.rend(); ++a) {
        if (a->type == "sz" && platform::registry::same_name(a->name, name)) {
            return string_conversion::wide_to_utf8(a->text);
        }
    }
    try {
        if (const std::optional<std::wstring> found =
                registry_helpers::find_string_in_registry(registry_helpers::HKEY_LOCAL_MACHINE, key, name)) {
            return string_conversion::wide_to_utf8(*found);
        }
    } catch (const std::exception&) {
    }
    return string_conversion::wide_to_utf8(fallback);
}

// The AdminGroup whose members the service refuses as its worker account: only a service running as
// root starts its worker under WorkerAccount; one that ServiceAccount says runs as another account
// starts it as itself, and takes no AdminGroup rule for it (empty then).
std::string admin_group_read_with(const std::wstring& key, const std::vector<assignment>& assignments) {
    const security::identity_settings defaults;
    const std::string service =
        text_read_with(key, assignments, product_names::get_service_account_value_name(), defaults.service_account);
    platform::user_account account;
    if (platform::find_user(service, account) && account.who.uid != 0) return {};
    return text_read_with(key, assignments, product_names::get_admin_group_value_name(), defaults.admin_group);
}

// Whether the registry file may be written: a missing one only when the command asks for it, since
// a misspelt path would otherwise make a file that no program reads. Anything at the path that
// exists is left to the writer, which names what it refuses.
bool may_write_file(const std::string& path, bool named_by_option, bool create) {
    platform::file_status status;
    if (create || platform::query_status(path, status, false) || errno != ENOENT) return true;
    std::cerr << "ulvo-registry-set: the registry file " << shown(path) << " does not exist"
              << (named_by_option ? " (--file)"
                                  : std::getenv("ULVO_REGISTRY") != nullptr && *std::getenv("ULVO_REGISTRY") != '\0'
                                        ? " (ULVO_REGISTRY)"
                                        : "")
              << "; name the file the programs read, or add --create to make it; nothing was written\n";
    return false;
}

// The AdminGroup or ServiceAccount among `assignments` that has the service refuse the WorkerAccount
// the file names (or its default) at its start, as the values stand after the write: why, or empty.
// A WorkerAccount that names no account is that setting's own fault, refused where it is written.
std::string worker_refused_after(const std::wstring& key, const std::vector<assignment>& assignments,
                                 const std::string& admin_group) {
    const std::string worker = text_read_with(key, assignments, values::worker_account.name,
                                              security::identity_settings{}.worker_account);
    const security::worker_account_verdict verdict = security::judge_worker_account(worker, admin_group);
    if (verdict.refusal.empty() || verdict.code == win32::error_none_mapped) return {};
    return "the service would refuse its worker at its start: the setting WorkerAccount names " +
           security::quote_account_name(worker) + ", " + verdict.refusal + "; --force writes it all the same";
}

// --check: the registry file as the service's start judges it, with its text.
int check_registry_file() {
    try {
        security::require_trusted_registry_file();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ulvo-registry-set: " << e.what() << "\n";
        return 3;
    }
}

// --check-accounts: the WorkerAccount the file names by the rule of the service's start.
int check_accounts() {
    const std::wstring key = product_names::get_server_registry_key_path();
    const std::string worker =
        text_read_with(key, {}, values::worker_account.name, security::identity_settings{}.worker_account);
    const security::worker_account_verdict verdict =
        security::judge_worker_account(worker, admin_group_read_with(key, {}));
    if (verdict.refusal.empty()) return 0;
    std::cerr << "ulvo-registry-set: the setting WorkerAccount names " << security::quote_account_name(worker) << ", "
              << verdict.refusal << ", and the service would refuse to start\n";
    return 3;
}

// Who `writer`, as check_inherited_writers found it, lets write what is made in its directory, and
// by which entry.
std::string inherited_writer_text(const platform::directory_owner& writer) {
    const auto named = [](bool user, std::uint32_t id) {
        std::string name;
        if (!(user ? platform::find_user_name(id, name) : platform::find_group_name(id, name))) {
            name = (user ? "uid " : "gid ") + std::to_string(id);
        }
        return shown(name);
    };
    switch (writer.writer) {
        case platform::other_writer::others: return "every account (the entry for others)";
        case platform::other_writer::group:
            return "the group " + named(false, writer.group) +
                   " (the owning group's entry; setgid, the directory gives what is made in it that group), "
                   "a group other than root's,";
        case platform::other_writer::listed:
            if (writer.listed_writer) {
                const bool user = writer.listed_writer->what == platform::acl_entry::kind::user;
                const std::string name = named(user, writer.listed_writer->id);
                const std::uint32_t rights = writer.listed_writer->permissions;
                return std::string("the ") + (user ? "user " : "group ") + name + " (" + (user ? "user:" : "group:") +
                       name + ":" + ((rights & 4) != 0 ? "r" : "-") + "w" + ((rights & 1) != 0 ? "x" : "-") + "), " +
                       (user ? "an account other than root," : "a group other than root's,");
            }
            break;
        case platform::other_writer::owner:
        case platform::other_writer::none: break;
    }
    return "an account other than root,";
}

// What the installer makes in `holder` gets the entries of its default access list: mkdir -p gives
// each directory it makes all of them, so an account that such an entry lets write could rename
// the new directory away the moment it is made and put a link in its place, before root gives it
// its owner and mode. So an entry that lets another account write counts as that account's write.
int check_inherited_writers(const std::string& holder, const std::string& missing, const std::string& refusing) {
    platform::directory_owner writer;
    switch (platform::check_inherited_writers(holder, writer)) {
        case platform::trusted_path::trusted: return 0;
        case platform::trusted_path::open_writer: break;
        case platform::trusted_path::missing:
        case platform::trusted_path::failed:
            std::cerr << refusing << "the default access list of " << shown(holder)
                      << " could not be read: " << std::strerror(errno) << "\n";
            return 3;
    }
    const std::string lets =
        " has a default access list that lets " + inherited_writer_text(writer) + " write what is made in it, ";
    if (missing.empty()) {
        std::cerr << refusing << "it" << lets
                  << "so one could change what the installer makes there or put a link in a directory it makes; "
                     "narrow that entry (setfacl -d), or name a directory whose default access list lets only root "
                     "write\n";
    } else {
        std::cerr << refusing << missing << " does not exist, and " << shown(holder) << ", where it would be made,"
                  << lets
                  << "so one could put another directory or a link in its place; narrow that entry (setfacl -d), or "
                     "name a directory below one whose default access list lets only root write\n";
    }
    return 3;
}

// The installer makes names in `holder` (its files in the directory, or the directory's missing
// part in the last directory on its path), which the writers' check passed. A sticky directory of
// root's passes that check, since no other account may replace root's entries there; yet any
// account that may write it can make a name first, a link or a directory of its own, where root
// makes one seconds later, and lead root's next steps there. So a sticky directory passes here only
// where no account but root may write it: a group's write bit counts whatever the group (root's
// included). `missing` describes the first missing component, empty when the directory exists.
int check_names_made_in(const std::string& holder, const std::string& missing, const std::string& refusing) {
    platform::file_status status;
    if (!platform::query_status(holder, status, false)) {
        std::cerr << refusing << shown(holder) << " could not be looked at: " << std::strerror(errno) << "\n";
        return 3;
    }
    if (!platform::lets_others_make_names(status.mode)) return check_inherited_writers(holder, missing, refusing);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.mode & 07777));
    const std::string open = " is sticky, and other accounts may make names in it (mode " + std::string(mode) + ")";
    if (missing.empty()) {
        std::cerr << refusing << "it" << open
                  << ", so one could put a link or a file of its own first where the installer makes its files; "
                     "name a directory that only root may write\n";
    } else {
        std::cerr << refusing << missing << " does not exist, and " << shown(holder) << ", where it would be made,"
                  << open << ", so one could put a link or a directory of its own at that name first; "
                     "name a directory below one that only root may write\n";
    }
    return 3;
}

// --check-path: whether root may make or take the directory `given` without being led elsewhere.
// The links are looked for first, since the writers' check follows them.
int check_directory_path(const std::string& given) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path.front() != '/') {
        std::cerr << "ulvo-registry-set: " << shown(given) << " is no absolute path\n";
        return 2;
    }
    const std::string refusing = "ulvo-registry-set: refusing the directory " + shown(path) + ": ";
    std::string walked;
    // Where root makes names: in the directory, or, where it is missing, in the last directory on
    // its path, which gets the first missing component.
    std::string holder = path;
    std::string missing;
    for (std::size_t at = 1; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            const std::string above = walked.empty() ? "/" : walked;
            // In steps: GCC 12 at -O3 warns falsely (-Wrestrict) of a concatenation here.
            walked += '/';
            walked.append(path, at, end - at);
            const std::string what = walked == path ? "it" : shown(walked) + " on its path";
            platform::file_status status;
            if (!platform::query_status(walked, status, false)) {
                if (errno == ENOENT) {
                    holder = above;
                    missing = what;
                    break;
                }
                std::cerr << refusing << what << " could not be looked at: " << std::strerror(errno) << "\n";
                return 3;
            }
            if (status.kind == platform::object_kind::symlink) {
                std::error_code failure;
                const std::string target = std::filesystem::read_symlink(walked, failure).string();
                std::cerr << refusing << what << " is a symbolic link" << (target.empty() ? "" : " (to " + shown(target) + ")")
                          << ", and the installer follows none; name the directory it leads to\n";
                return 3;
            }
            if (status.kind != platform::object_kind::directory) {
                std::cerr << refusing << what << " is not a directory\n";
                return 3;
            }
        }
        at = end + 1;
    }
    platform::directory_owner writer;
    switch (platform::check_path_writers(path, writer)) {
        case platform::trusted_path::trusted:
        case platform::trusted_path::missing: return check_names_made_in(holder, missing, refusing);
        case platform::trusted_path::open_writer:
            std::cerr << refusing << security::describe_registry_file_writer(path, writer)
                      << ", an account other than root, which could put another directory or a link in its place; "
                         "let only root write it and every directory above it (a sticky directory of root's "
                         "excepted), or name another directory\n";
            return 3;
        case platform::trusted_path::failed: break;
    }
    std::cerr << refusing << "who may write it could not be checked: " << std::strerror(errno) << "\n";
    return 3;
}

// --read: the text value as the programs read it, from a file no other account may write.
int read_text(const std::wstring& key, const std::string& name) {
    platform::registry::judge_every_read([](const std::string&, const platform::directory_owner*) {});
    try {
        const std::optional<std::wstring> found = registry_helpers::find_string_in_registry(
            registry_helpers::HKEY_LOCAL_MACHINE, key, string_conversion::utf8_to_wide(name));
        if (!found) return 3;
        std::cout << string_conversion::wide_to_utf8(*found) << "\n";
        return 0;
    } catch (const std::range_error&) {
        std::cerr << "ulvo-registry-set: the value name is not UTF-8 text\n";
        return 2;
    } catch (const std::system_error& e) {
        if (e.code() == common::make_error_code(common::app_error::registry_value_type_invalid)) {
            std::cerr << "ulvo-registry-set: the value " << shown(name) << " in the registry file "
                      << shown(platform::registry::registry_file_path()) << " is no text\n";
            return 4;
        }
        std::cerr << "ulvo-registry-set: " << e.what() << "\n";
        return 5;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool force = false;
    bool create = false;
    bool file_option = false;
    for (bool option = true; option && !arguments.empty();) {
        if (arguments.size() >= 2 && arguments[0] == "--file") {
            ::setenv("ULVO_REGISTRY", arguments[1].c_str(), 1);
            file_option = true;
            arguments.erase(arguments.begin(), arguments.begin() + 2);
        } else if (arguments[0] == "--force") {
            force = true;
            arguments.erase(arguments.begin());
        } else if (arguments[0] == "--create") {
            create = true;
            arguments.erase(arguments.begin());
        } else {
            option = false;
        }
    }
    if (arguments.size() == 1 && arguments[0] == "--check") return check_registry_file();
    if (arguments.size() == 1 && arguments[0] == "--check-accounts") return check_accounts();
    if (arguments.size() == 2 && arguments[0] == "--check-path") return check_directory_path(arguments[1]);
    const bool read = !arguments.empty() && arguments[0] == "--read";
    if (read && arguments.size() != 3) {
        std::cerr << usage;
        return 2;
    }
    if (read) arguments.erase(arguments.begin());
    if (arguments.size() < 2) {
        std::cerr << usage;
        return 2;
    }
    std::wstring key;
    try {
        std::string complaint;
        const auto path = key_path(arguments[0], complaint);
        if (!path) {
            std::cerr << "ulvo-registry-set: " << complaint << "; nothing was written\n";
            return 2;
        }
        key = *path;
    } catch (const std::range_error&) {
        std::cerr << "ulvo-registry-set: the key is not UTF-8 text\n";
        return 2;
    }
    if (read) return read_text(key, arguments[1]);
    const std::optional<values::key_kind> product_key = product_key_kind(key);
    // Values under a slip of the product's keys would be written where no program looks.
    if (const std::string nearest = product_key ? "" : nearest_product_key(key); !nearest.empty() && !force) {
        std::cerr << "ulvo-registry-set: no program reads the key " << shown(arguments[0]) << " (did you mean "
                  << nearest << "?); --force writes it all the same; nothing was written\n";
        return 2;
    }
    // The key as a refusal shows it: a product's key named by its word with its path too.
    const std::string shown_key = arguments[0] == "server" || arguments[0] == "client" || arguments[0] == "suite"
                                      ? string_conversion::wide_to_utf8(key) + " (" + arguments[0] + ")"
                                      : shown(arguments[0]);
    std::vector<assignment> assignments;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string complaint;
        auto a = parse_assignment(arguments[i], complaint);
        if (!a) {
            std::cerr << "ulvo-registry-set: " << shown(arguments[i]) << ": " << complaint << "\n" << usage;
            return 2;
        }
        assignments.push_back(std::move(*a));
    }
    const auto names = [&assignments](const values::value_description& setting) {
        return std::find_if(assignments.begin(), assignments.end(), [&setting](const assignment& a) {
            return platform::registry::same_name(a.name, setting.name);
        });
    };
    const bool names_worker = names(values::worker_account) != assignments.end();
    // The setting whose change alone may have the service refuse the worker it keeps.
    auto worker_rule = names(values::admin_group);
    if (worker_rule == assignments.end()) worker_rule = names(values::service_account);
    const std::string admin_group = product_key && (names_worker || worker_rule != assignments.end())
                                        ? admin_group_read_with(key, assignments)
                                        : std::string();
    for (const assignment& a : assignments) {
        std::string complaint;
        // A name of another of the product's keys (the suite key lies above the other two) is
        // refused with that key; any other is checked against the key's own names.
        const bool known_here = product_key && values::find_value(*product_key, a.name) != nullptr;
        if (const std::string reader = force || known_here ? "" : key_that_reads(key, shown_key, a.name);
            !reader.empty()) {
            complaint = "the programs read this name at " + reader + ", or --force writes it here all the same";
        } else if (product_key) {
            complaint = refusal(*product_key, a, force, admin_group);
        }
        if (!complaint.empty()) {
            std::cerr << "ulvo-registry-set: " << shown(a.name) << ": " << complaint << "; nothing was written\n";
            return 2;
        }
    }
    if (product_key && !force && !names_worker && worker_rule != assignments.end()) {
        if (const std::string refused = worker_refused_after(key, assignments, admin_group); !refused.empty()) {
            std::cerr << "ulvo-registry-set: " << shown(worker_rule->name) << ": " << refused
                      << "; nothing was written\n";
            return 2;
        }
    }
    if (!may_write_file(platform::registry::registry_file_path(), file_option, create)) return 2;
    for (const assignment& a : assignments) {
        try {
            write(key, a);
        } catch (const std::system_error& e) {
            std::cerr << "ulvo-registry-set: " << shown(a.name) << ": " << e.what() << " (" << e.code().value()
                      << ")\n";
            return 1;
        }
    }
    return 0;
}
