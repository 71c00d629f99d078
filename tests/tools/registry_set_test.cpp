#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry_helpers.h"
#include "support/ec_test_keys.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

using namespace registry_helpers;

const std::wstring server = L"SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell";

int run_tool(std::vector<std::string> arguments, const std::string& error_file = {}) {
    arguments.insert(arguments.begin(), ULVO_REGISTRY_SET_PATH);
    return test_support::run_quietly(arguments, error_file);
}

TEST(registry_set_tool, writes_every_type_and_refuses_bad_arguments_before_writing) {
    test_support::temp_dir dir;
    const std::string path = dir / "registry.reg";
    ::setenv("ULVO_REGISTRY", path.c_str(), 1);
    const std::vector<std::uint8_t> point = test_support::from_hex(test_support::first_test_key.compressed);
    test_support::write_bytes(dir / "key.bin", std::string(point.begin(), point.end()));

    ASSERT_EQ(run_tool({"--file", path, "server", "InstallDir=sz:/usr/lib/ulvo", "AuditLevel=dword:0x7",
                        "updates_public_key=file:" + dir / "key.bin", "OnTimeUpdateLastStartTime=time:1700000000",
                        "--force"}),
              2)
        << "options come before the key";
    ASSERT_EQ(run_tool({"--force", "--file", path, "--create", "server", "InstallDir=sz:/usr/lib/ulvo", "AuditLevel=dword:0x7",
                        "updates_public_key=file:" + dir / "key.bin", "OnTimeUpdateLastStartTime=time:1700000000",
                        "Blob=hex:00,ff 10"}),
              0);
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, server, L"InstallDir"), L"/usr/lib/ulvo");
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, server, L"AuditLevel"), 7u);
    EXPECT_EQ(get_binary_from_registry(HKEY_LOCAL_MACHINE, server, L"updates_public_key"), point);
    EXPECT_EQ(get_pod_from_registry<std::time_t>(HKEY_LOCAL_MACHINE, server, L"OnTimeUpdateLastStartTime"), 1700000000);
    EXPECT_EQ(get_binary_from_registry(HKEY_LOCAL_MACHINE, server, L"Blob"), (std::vector<std::uint8_t>{0, 0xff, 0x10}));
    ASSERT_EQ(run_tool({"suite", "ProductLocale=sz:en-US"}), 0);
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvelle\\Talvern", L"ProductLocale"), L"en-US");

    const std::string before = test_support::read_bytes(path);
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {},
             {"server"},
             {"SOFTWARE\\Other", "A=sz:ok", "B"},
             {"SOFTWARE\\Other", "A=sz:ok", "B=dword:4294967296"},
             {"SOFTWARE\\Other", "A=sz:ok", "B=dword:-1"},
             {"SOFTWARE\\Other", "A=sz:ok", "B=hex:abc"},
             {"SOFTWARE\\Other", "A=sz:ok", "B=file:" + dir / "missing"},
             {"SOFTWARE\\Other", "A=sz:ok", "B=qword:1"},
             {"Lonely", "A=sz:x"},
         }) {
        EXPECT_EQ(run_tool(bad), 2) << (bad.empty() ? "" : bad.back());
    }
    EXPECT_EQ(test_support::read_bytes(path), before) << "nothing is written when any argument is wrong";
    test_support::write_bytes(path, "REGEDIT4\n[broken\n");
    EXPECT_EQ(run_tool({"server", "AuditLevel=dword:1"}), 1);
    EXPECT_EQ(test_support::read_bytes(path), "REGEDIT4\n[broken\n");
}

// Key files as an administrator has them at hand, made by openssl.
struct key_files {
    explicit key_files(const test_support::temp_dir& dir)
        : private_pem(dir / "private.pem"), pkcs8_pem(dir / "pkcs8.pem"), public_pem(dir / "public.pem"),
          public_der(dir / "public.der"), private_der(dir / "private.der"), pkcs8_der(dir / "pkcs8.der") {
        const std::string commands = "openssl ecparam -name secp256k1 -genkey -noout -out " + private_pem +
                                     " && openssl pkcs8 -topk8 -nocrypt -in " + private_pem + " -out " + pkcs8_pem +
                                     " && openssl ec -in " + private_pem + " -pubout -out " + public_pem +
                                     " && openssl ec -in " + private_pem + " -pubout -outform DER -out " + public_der +
                                     " && openssl ec -in " + private_pem + " -outform DER -out " + private_der +
                                     " && openssl pkcs8 -topk8 -nocrypt -in " + private_pem + " -outform DER -out " +
                                     pkcs8_der;
        made = std::system(("(" + commands + ") 2>/dev/null").c_str()) == 0;
    }
    std::string private_pem, pkcs8_pem, public_pem, public_der, private_der, pkcs8_der;
    bool made = false;
};

// Under the product's keys the tool writes only the names the programs read, each in the form they
// read it; a refusal writes nothing, not even the values before it, and names the rule. Each row is
// one run of the tool.
struct tool_row {
    std::vector<std::string> arguments;  // after the key
    std::string key;
    std::string rule;       // what the refusal says; empty: written
    std::string good = "";  // the good value put first when it is refused; "" for the usual one
};

std::vector<tool_row> tool_rows(const key_files& keys) {
    const std::string compressed(test_support::first_test_key.compressed);
    const std::string uncompressed(test_support::second_test_key.uncompressed);
    const std::string below_server = "the programs read this name at the key SOFTWARE\\Orvelle\\Talvern\\Server\\"
                                     "Basewell (server), not at a key below it ";
    return {
        // Known names in their forms; a name as the registry compares it; other keys unchecked.
        {{"InstallDir=sz:/usr/lib/ulvo", "installdir=sz:/opt/ulvo", "TrustedCaFile=sz:"}, "server", ""},
        {{"updates_public_key=hex:" + compressed, "BuiltinPublicKey=hex:" + uncompressed}, "server", ""},
        {{"MaxPackageSize=sz:1048576"}, "server", ""},
        {{"MaxPackageSize=dword:1048576"}, "server", ""},
        {{"AuditLevel=dword:7", "WorkerAccount=sz:nobody"}, "client", ""},
        {{"ProductLocale=sz:en-US"}, "suite", ""},
        {{"Anything=sz:relative"}, "SOFTWARE\\Elsewhere", ""},
        {{"--force", "Blob=hex:00"}, "server", ""},
        // Names the programs do not read.
        {{"InstalDir=sz:/usr/lib/ulvo"}, "server", "did you mean InstallDir?"},
        {{"Blob=hex:00"}, "server", "--force writes it"},
        {{"ProductLocal=sz:en-US"}, "suite", "did you mean ProductLocale?"},
        {{"InstallDir=sz:/usr/lib/ulvo"}, "suite",
         "InstallDir: the programs read this name at the keys SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell (server) "
         "and SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline (client), not at a key above them "
         "SOFTWARE\\Orvelle\\Talvern (suite); give one of them, or --force writes it here all the same; nothing was "
         "written\n"},
        {{"ProductLocale=sz:en-US"}, "server",
         "ProductLocale: the programs read this name at the key SOFTWARE\\Orvelle\\Talvern (suite), not at a key "
         "below it SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell (server); give that key"},
        {{"--force", "InstallDir=sz:relative"}, "suite", ""},
        // Keys that are no raw point.
        {{"updates_public_key=file:" + keys.private_pem}, "server", "holds a private key"},
        {{"BuiltinPublicKey=file:" + keys.pkcs8_pem}, "server", "holds a private key"},
        {{"updates_public_key=file:" + keys.private_der}, "server",
         "holds a private key, which this setting must never hold: it takes the raw public point. Extract the point "
         "with 'openssl ec -inform DER -in KEY.der -pubout"},
        {{"BuiltinPublicKey=file:" + keys.pkcs8_der}, "server", "holds a private key"},
        {{"updates_public_key=file:" + keys.public_pem}, "server", "is a PEM text, not the raw public point"},
        {{"updates_public_key=file:" + keys.public_der}, "server", "must be the raw public point"},
        {{"BuiltinPublicKey=hex:04" + compressed.substr(2)}, "server", "must be the raw public point"},
        {{"updates_public_key=hex:02" + std::string(64, 'f')}, "server", "is no point of the curve secp256k1"},
        {{"--force", "BuiltinPublicKey=hex:04" + std::string(128, '1')}, "server", "is no point of the curve"},
        {{"updates_public_key=hex:06" + uncompressed.substr(2)}, "server", "must be the raw public point"},
        // Names and key paths as the registry folds them ("\u017F" is "S", "\u0131" is "I"): the
        // programs would read these values, so they are checked as the plain spelling is.
        {{"Update\xC5\xBF_publ\xC4\xB1" "c_key=hex:" + uncompressed}, "server", ""},
        {{"In\xC5\xBFtallDir=sz:relative"}, "server", "must be an absolute path"},
        {{"--force", "In\xC5\xBFtallDir=sz:relative"}, "server", "must be an absolute path"},
        {{"--force", "Aud\xC4\xB1tLevel=sz:seven"}, "server", "is read as a number"},
        {{"LogsDir=sz:relative"}, "\xC5\xBFOFTWARE\\Orvelle\\Talvern\\Server\\Ba\xC5\xBF" "ewell", "must be an absolute path"},
        {{"--force", "ProductLocale=sz:"}, "\xC5\xBFOFTWARE\\ORVELLE\\TALVERN", "must not be empty"},
        // A path with the file's root in front, as its section headers show it, is the same key;
        // no other root is in the file.
        {{"LogsDir=sz:/var/log/elsewhere"}, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell", ""},
        {{"LogsDir=sz:relative"}, "hkey_local_machine\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell",
         "must be an absolute path"},
        {{"InstallDir=sz:/usr/lib/ulvo"}, "HKEY_LOCAL_MACHINE\\", "names the root alone"},
        {{"InstallDir=sz:/usr/lib/ulvo"}, "HKEY_CURRENT_USER\\SOFTWARE\\Orvelle",
         "is below the root HKEY_CURRENT_USER, and the registry file holds only HKEY_LOCAL_MACHINE"},
        // HKLM is that root too; a root given twice would make a key that nothing reads.
        {{"ConfigsDir=sz:/etc/hklm"}, "HKLM\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell", ""},
        {{"ConfigsDir=sz:relative"}, "hklm\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell", "must be an absolute path"},
        {{"InstallDir=sz:/usr/lib/ulvo"}, "HKLM", "the key HKLM names the root alone"},
        {{"InstallDir=sz:/usr/lib/ulvo"}, "HKCU\\SOFTWARE\\Orvelle", "is below the root HKCU"},
        {{"InstallDir=sz:/usr/lib/ulvo"}, "HKEY_LOCAL_MACHINE\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern",
         "the key HKEY_LOCAL_MACHINE\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern names a root twice "
         "(HKEY_LOCAL_MACHINE, then HKEY_LOCAL_MACHINE), which would make a key that nothing reads; give it once, "
         "as in HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell"},
        {{"A=sz:x"}, "HKLM\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "names a root twice (HKLM, then HKEY_LOCAL_MACHINE)"},
        {{"A=sz:x"}, "hkey_local_machine\\HKLM\\SOFTWARE\\Other", "names a root twice (hkey_local_machine, then HKLM)"},
        // An empty key name, named with its cause.
        {{"A=sz:x"}, "SOFTWARE\\\\Other", "the key SOFTWARE\\\\Other holds two backslashes in a row, which leave"},
        {{"A=sz:x"}, "HKLM\\\\SOFTWARE\\Other", "the key HKLM\\\\SOFTWARE\\Other holds two backslashes in a row"},
        {{"A=sz:x"}, "\\SOFTWARE\\Other", "the key \\SOFTWARE\\Other begins with a backslash"},
        {{"A=sz:x"}, "SOFTWARE\\Other\\", "the key SOFTWARE\\Other\\ ends with a backslash"},
        {{"A=sz:x"}, "SOFTWARE\\Oth\ter", "holds a control character"},
        // A key close to one of the product's is most likely a slip: refused with the key it
        // stands for, as an unknown name is; --force writes it. Keys below them, or above, are
        // keys of their own.
        {{"LogsDir=sz:/var/log/ulvo"}, "SOFTWARE\\Orvelle\\Talvern\\Server\\Basewel",
         "no program reads the key SOFTWARE\\Orvelle\\Talvern\\Server\\Basewel (did you mean "
         "SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell (server)?); --force writes it all the same"},
        {{"LogsDir=sz:/var/log/ulvo"}, "HKLM\\SOFTWARE\\Orvelle\\Talvern\\Basewell",
         "(did you mean SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell (server)?)"},
        {{"LogsDir=sz:/var/log/ulvo"}, "SOFTWARE\\Wow6432Node\\Orvelle\\Talvern\\Client\\Wardline",
         "(did you mean SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline (client)?)"},
        {{"ProductLocale=sz:en-US"}, "SOFTWARE\\Orvele\\Talvren", "(did you mean SOFTWARE\\Orvelle\\Talvern (suite)?)"},
        {{"--force", "Anything=sz:x"}, "SOFTWARE\\Orvelle\\Talvern\\Server\\Basewel", ""},
        {{"Anything=sz:x"}, "SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell\\Below", ""},
        {{"Anything=sz:x"}, "SOFTWARE\\Orvelle\\Talvern\\Server", ""},
        {{"Anything=sz:x"}, "SOFTWARE\\Orvelle\\Other", ""},
        // A name the programs read at one of the product's keys, given for its parent or a key
        // below it, would be written where nothing reads it: refused with the key that reads it.
        {{"AuditLevel=dword:3"}, "HKLM\\SOFTWARE\\Orvelle\\Talvern\\Server",
         "ulvo-registry-set: AuditLevel: the programs read this name at the key "
         "SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell (server), not at its parent key "
         "HKLM\\SOFTWARE\\Orvelle\\Talvern\\Server; give that key, or --force writes it here all the same; "
         "nothing was written\n",
         "Other=sz:x"},
        {{"MaxPackageSize=dword:1048576"}, "SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell\\Sub",
         "MaxPackageSize: " + below_server + "SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell\\Sub;", "Other=sz:x"},
        {{"installdir=sz:/opt/ulvo"}, "software\\orvelle\\talvern\\server\\basewell\\deeper\\still",
         "installdir: " + below_server, "Other=sz:x"},
        {{"LogsDir=sz:/var/log/ulvo"}, "SOFTWARE\\Orvelle\\Talvern\\Client",
         "SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline (client), not at its parent key", "Other=sz:x"},
        {{"ProductLocale=sz:en-US"}, "SOFTWARE\\Orvelle\\Talvern\\Server",
         "ProductLocale: the programs read this name at the key SOFTWARE\\Orvelle\\Talvern (suite), not at a key "
         "below it",
         "Other=sz:x"},
        {{"ProductLocale=sz:en-US"}, "SOFTWARE\\Orvelle",
         "the programs read this name at the key SOFTWARE\\Orvelle\\Talvern (suite), not at its parent key",
         "Other=sz:x"},
        {{"--force", "AuditLevel=dword:3"}, "HKLM\\SOFTWARE\\Orvelle\\Talvern\\Server", ""},
        // So is one given for a key further up, where nothing reads the product's values: the
        // grandparent of the server and client keys is the suite key, the suite key's is SOFTWARE.
        {{"AuditLevel=dword:3"}, "HKLM\\SOFTWARE\\Orvelle\\Talvern",
         "AuditLevel: the programs read this name at the keys SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell (server) "
         "and SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline (client), not at a key above them "
         "HKLM\\SOFTWARE\\Orvelle\\Talvern; give one of them, or --force writes it here all the same",
         "ProductLocale=sz:de-DE"},
        {{"updates_public_key=hex:" + compressed}, "SOFTWARE\\Orvelle\\Talvern",
         "updates_public_key: the programs read this name at the keys SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell "
         "(server) and SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline (client), not at a key above them",
         "ProductLocale=sz:de-DE"},
        {{"ProductLocale=sz:en-US"}, "HKLM\\SOFTWARE",
         "ProductLocale: the programs read this name at the key SOFTWARE\\Orvelle\\Talvern (suite), not at a key "
         "above it HKLM\\SOFTWARE; give that key, or --force writes it here all the same; nothing was written\n",
         "Other=sz:x"},
        {{"AuditLevel=dword:3"}, "HKLM\\SOFTWARE\\Orvelle",
         "AuditLevel: the programs read this name at the keys SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell (server) "
         "and SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline (client), not at a key above them "
         "HKLM\\SOFTWARE\\Orvelle; give one of them",
         "Other=sz:x"},
        {{"updates_public_key=hex:" + compressed}, "HKLM\\SOFTWARE", "not at a key above them HKLM\\SOFTWARE;",
         "Other=sz:x"},
        {{"LogsDir=sz:/var/log/ulvo"}, "hklm\\software\\orvelle",
         "LogsDir: the programs read this name at the keys SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell", "Other=sz:x"},
        {{"--force", "AuditLevel=dword:3"}, "HKLM\\SOFTWARE\\Orvelle\\Talvern", ""},
        {{"--force", "AuditLevel=dword:3"}, "HKLM\\SOFTWARE\\Orvelle", ""},
        {{"--force", "updates_public_key=hex:" + compressed}, "HKLM\\SOFTWARE", ""},
        {{"--force", "ProductLocale=sz:en-US"}, "SOFTWARE\\Orvelle", ""},
        // A key name "." or ".." is a name of its own to the registry, never a step: refused
        // whatever the options.
        {{"A=sz:x"}, "SOFTWARE\\Orvelle\\..\\Talvern",
         "the key SOFTWARE\\Orvelle\\..\\Talvern holds the key name \"..\", which the registry takes as a key's name"},
        {{"A=sz:x"}, "SOFTWARE\\.\\Other", "holds the key name \".\""},
        {{"--force", "A=sz:x"}, "SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell\\..", "holds the key name \"..\""},
        // Keys and names in a refusal are escaped as the logs escape text.
        {{"LogsDir=sz:/var/log/ulvo"}, "SOFTWARE\\Orvelle\\Talvern\\Server\\Base\xE2\x80\x8Bwell",
         "no program reads the key SOFTWARE\\Orvelle\\Talvern\\Server\\Base\\u200Bwell (did you mean"},
        {{"A=sz:x"}, "SOFTWARE\\Oth\x1b[2Jer", "the key SOFTWARE\\Oth\\x1B[2Jer holds a control character"},
        {{"Instal\x1b[2JDir=sz:/x"}, "server", "Instal\\x1B[2JDir: no program reads this name"},
        // A key that is neither a path nor one of the product's.
        {{"InstallDir=sz:/usr/lib/ulvo"}, "servr", "unknown key servr (did you mean server?); KEY is server, client, suite"},
        {{"InstallDir=sz:/usr/lib/ulvo"}, "Server", "unknown key Server (did you mean server?)"},
        {{"InstallDir=sz:/usr/lib/ulvo"}, "basewell", "unknown key basewell; KEY is server"},
        {{"updates_public_key=sz:" + compressed}, "server", "is read as bytes"},
        // Paths, names and numbers.
        {{"LogsDir=sz:var/log/ulvo"}, "server", "must be an absolute path"},
        {{"--force", "TrustedCaFile=sz:ca.pem"}, "server", "must be an absolute path"},
        {{"TextResources=sz:/usr/lib/ulvo/ulvo_messages.xml"}, "server", "a file's name without '/'"},
        {{"WorkerAccount=sz:"}, "server", "must not be empty"},
        {{"MaxPackageSize=sz:lots"}, "server", "must be a number of bytes"},
        {{"MaxPackageSize=dword:0"}, "server", "must be a number of bytes"},
        {{"AuditLevel=sz:seven"}, "server", "is read as a number"},
        {{"AuditLevel=dword:seven"}, "server", "not a 32-bit number"},
        {{"InstallDir=dword:1"}, "server", "is read as text"},
        {{"OnTimeUpdateLastStartTime=dword:5"}, "server", "is read as a time"},
        // Values of the right form that the service would refuse at its start, or not use as meant:
        // refused with the range or the nearest account, and written with --force.
        {{"AuditLevel=dword:0"}, "server",
         "AuditLevel: must be from 1 to 7, the sum of the kinds of event written (1 errors, 2 warnings, 4 "
         "information; 7 all): 0 writes no event at all; --force writes it all the same; nothing was written\n"},
        {{"AuditLevel=dword:8"}, "server", "must be from 1 to 7, the sum of the kinds of event written (1 errors, 2 "
                                           "warnings, 4 information; 7 all): 8 holds bits that belong to no event"},
        {{"AuditLevel=dword:0xffffffff"}, "client", "must be from 1 to 7"},
        {{"LogsDir=sz:/var/log/ulvo "}, "server",
         "LogsDir: the path \"/var/log/ulvo \" ends with a blank, which the service would take as part of the name"},
        {{"PublisherCaFile=sz:/etc/ulvo/ca.pem\xC2\xA0"}, "server", "the path \"/etc/ulvo/ca.pem\\u00A0\" ends with a blank"},
        {{"TextResources=sz:ulvo_messages.xml\t"}, "server", "ends with a blank"},
        {{"ServiceAccount=sz:r\xD0\xBEot"}, "server",
         "ServiceAccount: names no account: \"r\\u043Eot\" is no account on this system (its name holds characters "
         "outside ASCII, shown as codes; the nearest existing account is \"root\"), and the service would refuse it "
         "at its start; --force writes it all the same"},
        {{"WorkerAccount=sz:nobodyy"}, "server", "the nearest existing account is \"nobody\""},
        {{"WorkerAccount=sz:root"}, "server",
         "WorkerAccount: the service would refuse it at its start: it names \"root\", an account with uid 0, and the "
         "worker never runs as root; name a dedicated account; --force writes it all the same"},
        {{"AdminGroup=sz:daemon", "WorkerAccount=sz:daemon"}, "server",
         "it names \"daemon\", a member of the group \"daemon\" that the setting AdminGroup names, and the worker "
         "never has administrators' rights"},
        {{"--force", "AdminGroup=sz:daemon", "WorkerAccount=sz:daemon"}, "server", ""},
        // A service that runs as another account starts its worker as itself.
        {{"AdminGroup=sz:daemon", "ServiceAccount=sz:daemon", "WorkerAccount=sz:daemon"}, "server", ""},
        {{"--force", "AuditLevel=dword:8", "IndexPath=sz:/srv/www/index.html ", "ServiceAccount=sz:r\xD0\xBEot"}, "server", ""},
        {{"AuditLevel=dword:1", "ServiceAccount=sz:root", "WorkerAccount=sz:nobody"}, "server", ""},
    };
}

// The arguments of a row's run: options, the key, the good value first when the row is refused
// (a refusal must not let it through either), then the row's values.
std::vector<std::string> arguments_of(const tool_row& r) {
    std::vector<std::string> arguments;
    for (const std::string& a : r.arguments) {
        if (a == "--force") arguments.push_back(a);
    }
    arguments.push_back(r.key);
    if (!r.rule.empty()) {
        arguments.push_back(!r.good.empty()     ? r.good
                            : r.key == "suite" ? "ProductLocale=sz:de-DE"
                                               : "AuditLevel=dword:3");
    }
    for (const std::string& a : r.arguments) {
        if (a != "--force") arguments.push_back(a);
    }
    return arguments;
}

// Runs of the tool side by side, at most `width` at a time, each with standard output discarded and
// standard error in its own file; their exit statuses in order (127: not started, 98: killed). Each
// child is made by posix_spawn, which takes no lock of this process.
std::vector<int> run_side_by_side(const std::vector<std::vector<std::string>>& runs,
                                  const std::vector<std::string>& error_files, std::size_t width) {
    std::vector<int> statuses(runs.size(), 127);
    std::vector<std::pair<pid_t, std::size_t>> running;
    const auto reap_oldest = [&] {
        int status = 0;
        if (::waitpid(running.front().first, &status, 0) == running.front().first) {
            statuses[running.front().second] = WIFEXITED(status) ? WEXITSTATUS(status) : 98;
        }
        running.erase(running.begin());
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (running.size() == width) reap_oldest();
        std::vector<std::string> argv = runs[i];
        argv.insert(argv.begin(), ULVO_REGISTRY_SET_PATH);
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, error_files[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = -1;
        if (::posix_spawn(&child, pointers[0], &actions, nullptr, pointers.data(), environ) == 0) {
            running.emplace_back(child, i);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    while (!running.empty()) reap_oldest();
    return statuses;
}

// The rows that write, one after the other into one file: later rows replace what earlier ones
// wrote, and the file shows the result.
TEST(registry_set_tool, writes_known_names_in_the_form_the_programs_read) {
    test_support::temp_dir dir;
    const std::string path = dir / "registry.reg";
    ::setenv("ULVO_REGISTRY", path.c_str(), 1);
    const key_files keys(dir);
    ASSERT_TRUE(keys.made) << "openssl could not make the key files";
    const std::string uncompressed(test_support::second_test_key.uncompressed);
    test_support::write_bytes(path, "REGEDIT4\n");
    for (const tool_row& r : tool_rows(keys)) {
        if (!r.rule.empty()) continue;
        const std::vector<std::string> arguments = arguments_of(r);
        SCOPED_TRACE(r.key + " " + arguments.back());
        const std::string before = test_support::read_bytes(path);
        const int status = run_tool(arguments, dir / "errors.txt");
        EXPECT_EQ(status, 0) << test_support::read_bytes(dir / "errors.txt");
        EXPECT_NE(test_support::read_bytes(path), before);
    }
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, server, L"InstallDir"), L"/opt/ulvo");
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, server, L"MaxPackageSize"), 1048576u)
        << "a dword replaces the text";
    EXPECT_EQ(get_binary_from_registry(HKEY_LOCAL_MACHINE, server, L"updates_public_key"),
              test_support::from_hex(uncompressed))
        << "the folded spelling replaced the value the programs read";
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, server, L"LogsDir"), L"/var/log/elsewhere");
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, server, L"ConfigsDir"), L"/etc/hklm");
    const std::string written = test_support::read_bytes(path);
    EXPECT_EQ(written.find("HKEY_LOCAL_MACHINE\\HKEY_LOCAL_MACHINE"), std::string::npos);
    EXPECT_EQ(written.find("\\HKLM"), std::string::npos);
    // The AdminGroup the file holds counts as one given beside the account does.
    EXPECT_EQ(run_tool({"server", "WorkerAccount=sz:daemon"}, dir / "errors.txt"), 2);
    EXPECT_NE(test_support::read_bytes(dir / "errors.txt").find("a member of the group \"daemon\""), std::string::npos);
    EXPECT_EQ(test_support::read_bytes(path), written);

    // The hint for a private key in DER form takes the point out of it.
    for (const std::string& key : {keys.private_der, keys.pkcs8_der}) {
        const std::string point = dir / "point.bin";
        ASSERT_EQ(std::system(("openssl ec -inform DER -in " + key +
                               " -pubout -conv_form compressed -outform DER 2>/dev/null | tail -c 33 > " + point)
                                  .c_str()),
                  0);
        EXPECT_EQ(run_tool({"server", "updates_public_key=file:" + point}), 0) << key;
    }
}

// The rows that are refused, side by side, each against a file of its own that must stay as it was.
TEST(registry_set_tool, refuses_names_keys_and_forms_the_programs_do_not_read) {
    test_support::temp_dir dir;
    ::setenv("ULVO_REGISTRY", (dir / "registry.reg").c_str(), 1);
    const key_files keys(dir);
    ASSERT_TRUE(keys.made) << "openssl could not make the key files";
    const std::string before =
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern]\n\"ProductLocale\"=\"en-US\"\n";
    std::vector<tool_row> refused;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> error_files;
    for (const tool_row& r : tool_rows(keys)) {
        if (r.rule.empty()) continue;
        const std::string file = dir / ("row" + std::to_string(refused.size()) + ".reg");
        test_support::write_bytes(file, before);
        std::vector<std::string> arguments = arguments_of(r);
        arguments.insert(arguments.begin(), {"--file", file});
        refused.push_back(r);
        runs.push_back(arguments);
        error_files.push_back(file + ".errors");
    }
    const std::vector<int> statuses = run_side_by_side(runs, error_files, 8);
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(refused[i].key + " " + runs[i].back());
        const std::string errors = test_support::read_bytes(error_files[i]);
        EXPECT_EQ(statuses[i], 2);
        EXPECT_NE(errors.find(refused[i].rule), std::string::npos) << errors;
        EXPECT_EQ(errors.find('\x1b'), std::string::npos) << errors;
        EXPECT_EQ(errors.find("\xE2\x80\x8B"), std::string::npos) << errors;
        EXPECT_EQ(test_support::read_bytes(runs[i][1]), before);
    }
}

// A registry file that does not exist is most likely a misspelt path: the tool makes one only when
// asked to, and else names the file it did not find.
TEST(registry_set_tool, a_missing_file_is_made_only_on_request) {
    test_support::temp_dir dir;
    const std::string missing = dir / "registy.reg";
    const std::string shown_missing = dir / "registy\\x1B[2J.reg";
    struct row {
        std::vector<std::string> arguments;
        std::string environment;  // ULVO_REGISTRY
        int status;
        std::string error;  // the start of standard error
        std::string made;   // the file the run made; "" for none
    };
    const row rows[] = {
        {{"--file", missing, "server", "AuditLevel=dword:3"}, "", 2,
         "ulvo-registry-set: the registry file " + missing + " does not exist (--file); name the file the programs "
         "read, or add --create to make it; nothing was written\n",
         ""},
        {{"server", "AuditLevel=dword:3"}, missing, 2,
         "ulvo-registry-set: the registry file " + missing + " does not exist (ULVO_REGISTRY);", ""},
        {{"--file", dir / "registy\x1b[2J.reg", "server", "AuditLevel=dword:3"}, "", 2,
         "ulvo-registry-set: the registry file " + shown_missing + " does not exist", ""},
        // A wrong argument is named before the file.
        {{"--file", missing, "server", "AuditLevel=sz:3"}, "", 2, "ulvo-registry-set: AuditLevel: is read as a number",
         ""},
        {{"--file", missing, "--create", "server", "AuditLevel=dword:3"}, "", 0, "", missing},
        {{"--create", "server", "AuditLevel=dword:3"}, dir / "by_environment.reg", 0, "", dir / "by_environment.reg"},
        // --create makes the file, not its directory.
        {{"--file", dir / "no/such.reg", "--create", "server", "AuditLevel=dword:3"}, "", 1, "ulvo-registry-set: ",
         ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arguments.front() + " " + r.arguments[1]);
        test_support::scoped_environment environment;
        environment.set("ULVO_REGISTRY", r.environment.empty() ? std::optional<std::string>() : r.environment);
        EXPECT_EQ(run_tool(r.arguments, dir / "errors.txt"), r.status);
        const std::string errors = test_support::read_bytes(dir / "errors.txt");
        EXPECT_EQ(errors.substr(0, r.error.size()), r.error);
        if (r.error.empty()) {
            EXPECT_EQ(errors, "");
        }
        EXPECT_EQ(errors.find('\x1b'), std::string::npos);
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            // The writers' lock is made beside the file by its first write.
            if (entry.path().filename() != "errors.txt" && entry.path().extension() != ".lock") {
                entries.push_back(entry.path());
            }
        }
        EXPECT_EQ(entries, r.made.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.made});
        if (!r.made.empty()) {
            environment.set("ULVO_REGISTRY", r.made);
            EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, server, L"AuditLevel"), 3u);
            std::filesystem::remove(r.made);
            std::filesystem::remove(r.made + ".lock");
        }
    }
}

// A file the reader refuses (edited by hand) is named with the reader's reason, as the service and
// the client name it, and stays as it was.
TEST(registry_set_tool, a_refused_file_is_named_with_the_readers_reason) {
    test_support::temp_dir dir;
    const std::string path = dir / "registry.reg";
    ::setenv("ULVO_REGISTRY", path.c_str(), 1);
    const std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"V\"=\"/run/ulvo\"\n";
    std::string utf16 = "\xFF\xFE";
    for (const char c : "REGEDIT4\n" + body) utf16 += std::string{c, '\0'};
    const struct {
        std::string text;
        std::string reason;
    } rows[] = {
        {utf16, "it is corrupt at line 1: the file is UTF-16 text; save it as UTF-8. (5177)\n"},
        {"REGEDIT4\n" + body + "\"v\"=\"/tmp\"\n",
         "it is corrupt at line 4: the value \"v\" is given a second time in the key "
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T] (as the programs compare names). (5177)\n"},
    };
    for (const auto& row : rows) {
        test_support::write_bytes(path, row.text);
        EXPECT_EQ(run_tool({"SOFTWARE\\T", "W=sz:w"}, dir / "errors.txt"), 1);
        EXPECT_EQ(test_support::read_bytes(dir / "errors.txt"),
                  "ulvo-registry-set: W: The registry file " + path + " was not changed: " + row.reason);
        EXPECT_EQ(test_support::read_bytes(path), row.text);
    }
}

// A file that names a worker account: an AdminGroup or a ServiceAccount written alone is judged
// with it, as the service's start would judge the three together after the write.
TEST(registry_set_tool, an_admin_group_or_service_account_is_judged_with_the_worker_account_the_file_names) {
    test_support::temp_dir dir;
    const std::string path = dir / "registry.reg";
    const std::string key = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n";
    const std::string daemon = "\"WorkerAccount\"=\"daemon\"\n";
    const std::string daemon_refused =
        ": the service would refuse its worker at its start: the setting WorkerAccount names \"daemon\", a member of "
        "the group \"daemon\" that the setting AdminGroup names, and the worker never has administrators' rights; "
        "name a dedicated account; --force writes it all the same; nothing was written\n";
    const struct {
        std::string values;  // the file's, below the server key
        std::vector<std::string> written;
        std::string refusal;  // standard error; empty: written
    } rows[] = {
        {daemon + "\"AdminGroup\"=\"adm\"\n", {"server", "AdminGroup=sz:daemon"}, "ulvo-registry-set: AdminGroup" + daemon_refused},
        {daemon, {"server", "adMINgroup=sz:daemon", "AuditLevel=dword:3"}, "ulvo-registry-set: adMINgroup" + daemon_refused},
        // A service that runs as another account starts its worker as itself: the rule comes back
        // with root.
        {daemon + "\"ServiceAccount\"=\"daemon\"\n", {"server", "AdminGroup=sz:daemon"}, ""},
        {daemon + "\"ServiceAccount\"=\"daemon\"\n\"AdminGroup\"=\"daemon\"\n", {"server", "ServiceAccount=sz:root"},
         "ulvo-registry-set: ServiceAccount" + daemon_refused},
        {daemon, {"--force", "server", "AdminGroup=sz:daemon"}, ""},
        {daemon, {"server", "AdminGroup=sz:staff"}, ""},
        // A worker account that does not exist is refused where WorkerAccount is written, not here.
        {"\"WorkerAccount\"=\"no-such-worker\"\n", {"server", "AdminGroup=sz:daemon"}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.values + row.written.back());
        test_support::write_bytes(path, key + row.values);
        std::vector<std::string> arguments{"--file", path};
        arguments.insert(arguments.end(), row.written.begin(), row.written.end());
        EXPECT_EQ(run_tool(arguments, dir / "errors.txt"), row.refusal.empty() ? 0 : 2);
        EXPECT_EQ(test_support::read_bytes(dir / "errors.txt"), row.refusal);
        if (!row.refusal.empty()) {
            EXPECT_EQ(test_support::read_bytes(path), key + row.values);
        }
    }
}

// --read gives a text value as the programs read it (names compared as they compare them), and
// tells a missing value, a value of another type and a file it may not take apart by its status.
TEST(registry_set_tool, reads_a_text_value_as_the_programs_read_it) {
    test_support::temp_dir dir;
    const std::string path = dir / "registry.reg";
    const std::string key = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n";
    const struct {
        std::string text;  // the file; "" for none
        std::string name;
        int status;
        std::string value;  // standard output
        std::string error;  // a part of standard error
    } rows[] = {
        {key + "\"BasesDir\"=\"/srv/w\\\"x\"\n", "BasesDir", 0, "/srv/w\"x\n", ""},
        // The dotless i and the long s, which the programs fold to I and S.
        {key + "\"Conf\xC4\xB1gsDir\"=\"/srv/config\"\n", "ConfigsDir", 0, "/srv/config\n", ""},
        {key + "\"Ba\xC5\xBF" "esDir\"=\"/srv/bases\"\n", "basesdir", 0, "/srv/bases\n", ""},
        {key, "LogsDir", 3, "", ""},
        {"", "LogsDir", 3, "", ""},
        {key + "\"LogsDir\"=dword:00000001\n", "LogsDir", 4, "", "the value LogsDir in the registry file " + path + " is no text"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\n", "LogsDir", 5, "", "is corrupt at line 2"},
        {"garbage\n", "LogsDir", 5, "", "could not be read"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text + row.name);
        std::filesystem::remove(path);
        if (!row.text.empty()) test_support::write_bytes(path, row.text);
        const std::string output = dir / "out.txt";
        const int status = test_support::run_in_child([&] {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int errors = ::open((dir / "errors.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(errors, 2);
            ::execl(ULVO_REGISTRY_SET_PATH, ULVO_REGISTRY_SET_PATH, "--file", path.c_str(), "--read", "server",
                    row.name.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(test_support::read_bytes(output), row.value);
        const std::string errors = test_support::read_bytes(dir / "errors.txt");
        EXPECT_NE(errors.find(row.error), std::string::npos) << errors;
        if (row.error.empty()) {
            EXPECT_EQ(errors, "");
        }
    }
}

}  // namespace
