// ulvo-package-writer: writes a signed update package, for the demo and for tests.
//
//   ulvo-package-writer --out PATH --key1 KEY --key2 KEY [--date YYYY-MM-DDThh:mm:ssZ]
//                       [--info DIR [--utility NAME]] FILE...
//   ulvo-package-writer --public-key KEY
//   ulvo-package-writer --help
//
// --key1 and --key2 are the secp256k1 private keys that sign first and second: each the private
// scalar as 64 hex digits, or a PEM file of the key (as "openssl ecparam -genkey" writes it, or
// PKCS#8). Each FILE goes in under its base name. --info also writes the information files an
// update server offers beside the package: "DIR/info2.txt" (the product, the package's release
// date, the package's file name and the utility's, one per line) and "DIR/info.txt" (the date and
// the package's name alone). --utility only names the utility; its file must be placed in the
// "utils" directory beside the information files, where the worker fetches it. --public-key
// prints the compressed public point of a key in hex, the octets the settings updates_public_key
// and BuiltinPublicKey hold. Exit status: 0 written (or help shown), 1 failed, 2 wrong arguments.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "package_writer/package_writer.h"

namespace {

constexpr const char* usage =
    "usage: ulvo-package-writer --out PATH --key1 KEY --key2 KEY [--date YYYY-MM-DDThh:mm:ssZ]\n"
    "                           [--info DIR [--utility NAME]] FILE...\n"
    "       ulvo-package-writer --public-key KEY\n";

constexpr const char* help =
    "Writes a signed update package of the FILEs (each under its base name) to PATH.\n"
    "  --key1, --key2  the secp256k1 private keys that sign first and second: the private scalar\n"
    "                  as 64 hex digits, or a PEM file of the key\n"
    "  --date          the package's release date (default 2021-07-04T10:00:00Z)\n"
    "  --info DIR      also write DIR/info2.txt and DIR/info.txt, the information files an update\n"
    "                  server offers beside the package\n"
    "  --utility NAME  name the update utility in info2.txt; the file itself must be placed in\n"
    "                  DIR/utils/ (a directory source) or served as /update/0/utils/NAME (an HTTPS\n"
    "                  source): the worker fetches it from there\n"
    "  --public-key    print the compressed public point of a key in hex, the octets of the\n"
    "                  settings updates_public_key and BuiltinPublicKey\n";

bool is_hex_scalar(const std::string& text) {
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A key as 64 hex digits, or else the PEM file it names (whose failures throw).
package_tools::byte_vector parse_key(const std::string& text) {
    if (!is_hex_scalar(text)) return package_tools::scalar_from_pem_file(text);
    package_tools::byte_vector out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bool parse_date(const std::string& text, package_tools::package_layout& layout) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char end = 0;
    if (text.size() != 20 || std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c", &year, &month, &day, &hour,
                                         &minute, &second, &end) != 7 || end != 'Z' || month == 0 || day == 0) {
        return false;
    }
    layout.year = static_cast<std::uint16_t>(year);
    layout.month = static_cast<std::uint8_t>(month - 1);
    layout.day = static_cast<std::uint8_t>(day - 1);
    layout.hour = static_cast<std::uint8_t>(hour);
    layout.minute = static_cast<std::uint8_t>(minute);
    layout.second = static_cast<std::uint8_t>(second);
    return true;
}

// The release date of the layout as information files write it.
std::string date_text(const package_tools::package_layout& layout) {
    char text[64];  // room for any value the fields can hold
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned{layout.year}, layout.month + 1u,
                  layout.day + 1u, unsigned{layout.hour}, unsigned{layout.minute}, unsigned{layout.second});
    return text;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (out.flush()) return true;
    std::cerr << "cannot write " << path << '\n';
    return false;
}

// The worker reads a four-line file as (product, date, package, utility) and skips empty lines,
// so the product line must be there for the utility to count.
bool write_information_files(const std::string& directory, const std::string& package_name, const std::string& utility,
                             const package_tools::package_layout& layout) {
    const std::string date = date_text(layout);
    return write_text(directory + "/info2.txt", "antimalware\n" + date + "\n" + package_name + "\n" + utility) &&
           write_text(directory + "/info.txt", "\n" + date + "\n" + package_name + "\n");
}

std::string to_hex(const package_tools::byte_vector& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out_path, info_directory, utility;
    package_tools::byte_vector key1, key2;
    package_tools::package_layout layout;
    std::vector<std::string> inputs;
    bool understood = true;
    try {
        for (int i = 1; understood && i < argc; ++i) {
            const std::string arg = argv[i];
            const bool has_value = i + 1 < argc;
            if (arg == "--help") {
                std::cout << usage << help;
                return 0;
            } else if (arg == "--public-key" && has_value) {
                std::cout << to_hex(package_tools::ec_signer(parse_key(argv[++i])).public_octets()) << '\n';
                return 0;
            } else if (arg == "--out" && has_value) {
                out_path = argv[++i];
            } else if (arg == "--key1" && has_value) {
                key1 = parse_key(argv[++i]);
            } else if (arg == "--key2" && has_value) {
                key2 = parse_key(argv[++i]);
            } else if (arg == "--info" && has_value) {
                info_directory = argv[++i];
            } else if (arg == "--utility" && has_value) {
                utility = argv[++i];
                understood = !utility.empty() && utility.find('/') == std::string::npos;
            } else if (arg == "--date" && has_value) {
                understood = parse_date(argv[++i], layout);
            } else if (!arg.starts_with("--")) {
                inputs.push_back(arg);
            } else {
                understood = false;
            }
        }
        if (!understood || out_path.empty() || key1.empty() || key2.empty() ||
            (!utility.empty() && info_directory.empty())) {
            std::cerr << usage;
            return 2;
        }
        for (const std::string& input : inputs) {
            std::ifstream in(input, std::ios::binary);
            if (!in) {
                std::cerr << "cannot read " << input << '\n';
                return 1;
            }
            package_tools::file_entry entry;
            entry.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            const std::string base = input.substr(input.find_last_of('/') + 1);
            entry.name = package_tools::utf16_name(std::u16string(base.begin(), base.end()));
            layout.files.push_back(std::move(entry));
        }
        const package_tools::written_package written =
            package_tools::write_package(layout, package_tools::ec_signer(key1), package_tools::ec_signer(key2));
        std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(written.bytes.data()), static_cast<std::streamsize>(written.bytes.size()));
        if (!out.flush()) {
            std::cerr << "cannot write " << out_path << '\n';
            return 1;
        }
        const std::string package_name = out_path.substr(out_path.find_last_of('/') + 1);
        if (!info_directory.empty() && !write_information_files(info_directory, package_name, utility, layout)) return 1;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
