/*
 * Provides registry-style reads and writes over a single registry file, which platform::registry
 * loads, parses and updates. Each read loads the parsed document, looks a value up by key path and
 * name, and converts its bytes by type: UTF-16 text, a little-endian dword, raw binary, or an
 * 8-byte plain value. Each write hands store::update a callback that edits the document. An HKEY
 * here points to a key_object holding a path, and only HKEY_LOCAL_MACHINE, the address of a static
 * root object, is taken as a root. Load failures carry file_failure_flag, so error texts can tell
 * an unreadable file from a missing or unreadable value; get_ functions throw on a missing value,
 * while find_ functions return nullopt.
 */
#include "common/registry_helpers.h"

#include <cstring>
#include <limits>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/registry_store.h"

using common::app_error;

namespace registry_helpers {

// The object an HKEY points to in this code; set_value uses its path as the key's location inside
// the document.
struct key_object {
    std::wstring path;  // below the root; empty for the root itself
};

namespace {

// HKEY_LOCAL_MACHINE is this object's address, so roots are compared by address, never by their
// (empty) path.
key_object local_machine_root;

namespace store = platform::registry;

// Marks a query result that comes from reading the registry file, not from looking the value up.
constexpr std::uint32_t file_failure_flag = 0x80000000u;

// The text buffer of a read: 32767 UTF-16 units.
constexpr std::size_t max_text_bytes = 65534;

// Only warns: the corrupt file is not rewritten, and the caller still gets the corrupt result. The
// lenient conversion lets a path or reason that is not valid UTF-8 still reach the log.
void log_corrupt(const std::string& path, const store::parse_failure& failure) {
    ULVO_LOG(warn) << "The registry file " << string_conversion::utf8_to_wide_lenient(path)
                   << " is corrupt and is left as it is (line " << failure.line << ": "
                   << string_conversion::utf8_to_wide_lenient(failure.reason) << ")";
}

// Written for a write that store::update refused because the file is a symbolic link.
void log_refused_link(const std::string& path) {
    ULVO_LOG(warn) << "The registry file " << string_conversion::utf8_to_wide_lenient(path)
                   << " is a symbolic link and is not written through it; name the file itself in ULVO_REGISTRY";
}

// Logs why a write result is not success, where the result alone does not say it.
void log_write_failure(std::uint32_t result, const std::string& path, const store::parse_failure& failure) {
    // Only these two results get a log line; every other write failure is described by the
    // exception alone.
    if (result == store::result_corrupt) log_corrupt(path, failure);
    if (result == store::result_symbolic_link) log_refused_link(path);
}

// The parsed registry file, or the Win32 result of reading it (marked as a failure of the file);
// `failure` says why a file is corrupt.
std::uint32_t load_document(const HKEY& root, std::shared_ptr<const store::document>& doc,
                            store::parse_failure& failure) {
    // Any handle other than the local-machine root gives result_invalid_handle without touching
    // the file, and unmarked, so throw_read_error reports it as an unreadable value.
    if (root != HKEY_LOCAL_MACHINE) return store::result_invalid_handle;
    const std::string path = store::registry_file_path();
    // The document is shared, so several reads can hold the same parsed file; `failure` is filled
    // only when the reader finds the file corrupt.
    const std::uint32_t result = store::load_shared(path, doc, &failure);
    if (result == store::result_corrupt) log_corrupt(path, failure);
    // For example a missing file gives result_not_found | 0x80000000; result_code still compares
    // it equal to result_not_found, while the raw value differs from a value missing in a file
    // that was read.
    if (result != store::result_success) return result | file_failure_flag;
    return store::result_success;
}

// Returns success with `out` filled, a marked file failure, or an unmarked result_not_found when
// the file was read but lacks the key or the value.
std::uint32_t query(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                    store::value& out, store::parse_failure& failure) {
    std::shared_ptr<const store::document> doc;
    if (const std::uint32_t result = load_document(root, doc, failure); result != store::result_success) return result;
    const store::value* found = doc->find_value(key_path, value_name);
    if (found == nullptr) return store::result_not_found;
    // Copied out because the shared document may be released once `doc` leaves scope.
    out = *found;
    return store::result_success;
}

// The Win32 result of a query without the mark of a failure of the file itself.
std::uint32_t result_code(std::uint32_t result) { return result & ~file_failure_flag; }

// Why the file is no registry file, as its reader found it: "it is corrupt at line 3: ...".
std::string corrupt_text(const store::parse_failure& failure) {
    const std::string where = failure.line == 0 ? "" : " at line " + std::to_string(failure.line);
    return "it is corrupt" + where + ": " + failure.reason + ".";
}

// Why the registry file cannot be read, as a sentence's end: "it does not exist.", "this account
// may not read it.", "it is corrupt at line 3: ...". `result` is a load result without its mark.
std::string file_failure_cause(std::uint32_t result, const store::parse_failure* failure) {
    // Switches on the unmarked code; codes not listed here get the general Win32 cause text.
    switch (result) {
        case store::result_not_found: return "it does not exist.";
        case 3: return "a directory on its path does not exist.";  // ERROR_PATH_NOT_FOUND: ENOTDIR
        case 5: return "this account may not read it.";
        case store::result_untrusted:
            return "an account other than root and the service's own may change it, so no setting is taken from it.";
        case store::result_corrupt:
            // A corrupt result with no reason is the reader refusing the file as a whole, so the
            // text names those two causes instead of a line.
            if (failure != nullptr && !failure->reason.empty()) return corrupt_text(*failure);
            return "it is not a regular file, or is larger than a registry file may be.";
        default: return win32::cause_text(win32::make_error_code(static_cast<int>(result)));
    }
}

// The registry file's path, and that ULVO_REGISTRY named it when it did: a typo there is the
// likeliest cause of a missing file.
std::string named_registry_file() {
    // The default path is shown bare; any other path can only have come from ULVO_REGISTRY, so it
    // is tagged as such.
    const std::string path = store::registry_file_path();
    return path == store::default_registry_file ? path : path + " (named by ULVO_REGISTRY)";
}

// A write that failed. A file that its reader refuses, or a link the writer does not write
// through, is named with the reason, as a read names it, so that the installer, the registry tool
// and the service say the same; the code stays the write's own (5177, 5178), with `details` in the
// log.
[[noreturn]] void throw_write_error(app_error error, std::uint32_t result, const store::parse_failure& failure,
                                    const std::wstring& details) {
    // Only a corrupt file with a reason, a symbolic link or an untrusted file get a sentence
    // naming the file.
    std::string why;
    if (result == store::result_corrupt && !failure.reason.empty()) {
        why = corrupt_text(failure);
    } else if (result == store::result_symbolic_link) {
        why = "it is a symbolic link, and is not written through it; name the file itself in ULVO_REGISTRY.";
    } else if (result == store::result_untrusted) {
        why = "an account other than root and the service's own may change it, so the service does not write it.";
    } else {
        // Every other result goes to throw_application_error with the error and `details` only,
        // with no text naming the file.
        common::throw_application_error(error, details);
    }
    // For a link the message reads "The registry file <path> was not changed: it is a symbolic
    // link, ...", under the write's own error code.
    ULVO_THROW(common::application_exception(common::make_error_code(error), "The registry file " +
                                                                                 store::registry_file_path() +
                                                                                 " was not changed: " + why),
               details);
}

// The text names the file and the value, since the administrator has to mend one of them, and
// for a file that is no registry file the line and the cause; the code stays 5174.
[[noreturn]] void throw_read_error(std::uint32_t result, const std::wstring& key_path, const std::wstring& value_name,
                                   const store::parse_failure* failure = nullptr) {
    const std::string file = store::registry_file_path();
    const std::string value = "\"" + string_conversion::wide_to_utf8(value_name) + "\"";
    // The general cause text is used only by the last branch below.
    const std::string reason = win32::cause_text(win32::make_error_code(static_cast<int>(result_code(result))));
    std::string text;
    // A marked result is a failure of the file itself, so the text gives the file's cause
    // (missing, no access, corrupt) from the load failure.
    if ((result & file_failure_flag) != 0) {
        text = "The registry file " + file + " could not be read for the value " + value + ": " +
               file_failure_cause(result_code(result), failure);
    } else if (result == store::result_not_found) {
        text = "The registry file " + file + " has no value " + value + " in the key " +
                string_conversion::wide_to_utf8(key_path) + ".";
    } else {
        // Reached by unmarked codes such as result_more_data from the size checks, or
        // result_invalid_handle from a root other than the file's.
        text = "The value " + value + " in the registry file " + file + " could not be read: " + reason;
    }
    // The log details carry the unmarked code, so the flag never shows in the logged number.
    ULVO_THROW(common::application_exception(common::make_error_code(app_error::registry_read_failed), text),
               L"error code: ", result_code(result), L" subkey: ", key_path, L" value: ", value_name);
}

// Both types are logged as numbers; the caller passes the one type it wanted, even where a second
// type would also do.
[[noreturn]] void throw_type_error(std::uint32_t type, std::uint32_t expected, const std::wstring& key_path,
                                   const std::wstring& value_name) {
    common::throw_application_error(app_error::registry_value_type_invalid, L"Invalid value type ", type,
                                    L" of the key ", key_path, L"'", value_name, L". Expected type: ", expected);
}

// Throws on any result other than success, so callers always get a value found in the file.
store::value read_value(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) {
    store::value v;
    store::parse_failure failure;
    if (const std::uint32_t result = query(root, key_path, value_name, v, failure); result != store::result_success) {
        throw_read_error(result, key_path, value_name, &failure);
    }
    return v;
}

// The text of REG_SZ data up to its first null unit (a stray odd byte is dropped).
std::wstring text_of(const store::value& v) {
    // Pairs bytes as little-endian UTF-16 units: 7 bytes give 3 units, and the seventh byte is
    // ignored.
    std::u16string units(v.data.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
    }
    // Bytes 61 00 00 00 62 00 give units 'a', 0, 'b' and so the text "a"; data with no null unit
    // is kept whole.
    if (const std::size_t end = units.find(u'\0'); end != std::u16string::npos) units.resize(end);
    return string_conversion::utf16_to_wide(units);
}

// An expandable text is returned as stored; no environment variables are expanded.
std::wstring checked_text(const store::value& v, const std::wstring& key_path, const std::wstring& value_name) {
    // A number or a block read as a directory would be garbage: only texts are texts.
    if (v.type != store::type_sz && v.type != store::type_expand_sz) {
        throw_type_error(v.type, store::type_sz, key_path, value_name);
    }
    return text_of(v);
}

// A text value of a registry file read by load_document (`loaded` its result): nullopt when the file
// or the value is not there.
std::optional<std::wstring> string_in(std::uint32_t loaded, const store::parse_failure& failure,
                                      const store::document* doc, const std::wstring& key_path,
                                      const std::wstring& value_name) {
    // result_code lets a missing file count as absent like a missing value; any other load failure
    // throws, with the file's cause.
    if (result_code(loaded) == store::result_not_found) return std::nullopt;
    if (loaded != store::result_success) throw_read_error(loaded, key_path, value_name, &failure);
    // `doc` is set here, since a load that gave anything but success has already returned or
    // thrown.
    const store::value* v = doc->find_value(key_path, value_name);
    if (v == nullptr) return std::nullopt;
    // The limit is checked before the type, so a non-text value over 65534 bytes is reported as
    // too much data rather than a wrong type.
    if (v->data.size() > max_text_bytes) throw_read_error(store::result_more_data, key_path, value_name);
    return checked_text(*v, key_path, value_name);
}

// Opens or creates the key first so its path exists in the file, then writes the value through the
// key object's path.
void set_value(const HKEY& root, const wchar_t* key_path, const std::wstring& value_name, std::uint32_t type,
               std::vector<std::uint8_t> data) {
    const key_holder key = open_or_create_key(root, key_path);
    const std::string path = store::registry_file_path();
    if (!store::is_valid_value_name(value_name)) {
        common::throw_application_error(app_error::registry_value_set_failed, L"value: ", value_name, L" call result: ",
                                        store::result_invalid_parameter);
    }
    store::parse_failure failure;
    const std::uint32_t result = store::update(
        path,
        [&](store::document& doc) {
            // For the root itself the path is empty, and the value is placed at the top of the
            // document.
            const store::value* old = doc.find_value(key.get()->path, value_name);
            // Returning false tells update that the same type and bytes are already stored, so
            // there is no change to make.
            if (old != nullptr && old->type == type && old->data == data) return false;
            // `data` is moved only after the comparison above, which still reads it.
            doc.set_value(key.get()->path, store::value{value_name, type, std::move(data)});
            return true;
        },
        &failure);
    // Logs before throwing, since the exception text gives the reason but not every detail the log
    // adds.
    log_write_failure(result, path, failure);
    if (result != store::result_success) {
        throw_write_error(app_error::registry_value_set_failed, result, failure,
                          L"value: " + value_name + L" call result: " + std::to_wstring(result));
    }
}

// Registry data lengths are 32-bit, so anything over 4294967295 bytes is refused before a write is
// tried.
void check_size(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::uint32_t>::max()) {
        common::throw_application_error(app_error::registry_value_set_failed, L"data is too long");
    }
}

// Creates one key level. A root other than the file's, or a path no file can hold, gives 5177
// naming the key; a file that refuses the write, 5177 with its reason (throw_write_error).
void create_key(const HKEY& root, const std::wstring& key_path) {
    // A non-root handle or a path the file cannot hold is refused here, before update ever opens
    // the file.
    if (root != HKEY_LOCAL_MACHINE || !store::is_valid_key_path(key_path)) {
        common::throw_application_error(app_error::registry_key_create_failed, L"key: ", key_path);
    }
    const std::string path = store::registry_file_path();
    store::parse_failure failure;
    // add_key's answer tells update whether the document changed.
    const std::uint32_t result =
        store::update(path, [&](store::document& doc) { return doc.add_key(key_path); }, &failure);
    log_write_failure(result, path, failure);
    if (result != store::result_success) {
        throw_write_error(app_error::registry_key_create_failed, result, failure, L"key: " + key_path);
    }
}

// An empty path, a non-root handle or any failure to load the file all answer false here, without
// an error.
bool key_exists(const HKEY& root, const std::wstring& key_path) {
    if (root != HKEY_LOCAL_MACHINE || key_path.empty()) return false;
    std::shared_ptr<const store::document> doc;
    return store::load_shared(store::registry_file_path(), doc) == store::result_success && doc->key_exists(key_path);
}

// The deleter frees the heap key_object through the HKEY the holder keeps.
key_holder make_key_holder(const std::wstring& key_path) {
    return key_holder(new key_object{key_path}, [](HKEY key) { delete key; });
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &local_machine_root;

// The size limit is checked before the type, so checked_text only converts data up to 32767 units.
std::wstring get_string_from_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) {
    ULVO_TRACE_SCOPE("registry_helpers::get_string_from_registry");
    const store::value v = read_value(root, key_path, value_name);
    if (v.data.size() > max_text_bytes) throw_read_error(store::result_more_data, key_path, value_name);
    return checked_text(v, key_path, value_name);
}

// Reads the same file and value as get_string_from_registry, but applies no 65534-byte limit
// before converting.
std::wstring get_string_from_registry_WOW64(const HKEY& root, const std::wstring& key_path,
                                            const std::wstring& value_name) {
    ULVO_TRACE_SCOPE("registry_helpers::get_string_from_registry_WOW64");
    return checked_text(read_value(root, key_path, value_name), key_path, value_name);
}

void set_string_to_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                            const std::wstring& value) {
    ULVO_TRACE_SCOPE("registry_helpers::set_string_to_registry");
    // Counts UTF-16 units plus a terminating null, two bytes each: "abc" gives (3 + 1) * 2 = 8
    // bytes.
    check_size((string_conversion::utf16_length(value) + 1) * 2);
    set_value(root, key_path.c_str(), value_name, store::type_sz, store::text_data(value));
}

// Data longer than 4 bytes is reported as too much data even before its type is checked.
std::uint32_t get_dword_from_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) {
    ULVO_TRACE_SCOPE("registry_helpers::get_dword_from_registry");
    const store::value v = read_value(root, key_path, value_name);
    if (v.data.size() > 4) throw_read_error(store::result_more_data, key_path, value_name);
    if (v.type != store::type_dword) throw_type_error(v.type, store::type_dword, key_path, value_name);
    std::uint32_t number = 0;
    // Shorter data is taken as given, little-endian: bytes 01 02 give 0x0201 = 513.
    for (std::size_t i = 0; i < v.data.size(); ++i) number |= static_cast<std::uint32_t>(v.data[i]) << (8 * i);
    return number;
}

void set_value_to_registry(const HKEY& root, const wchar_t* key_path, const wchar_t* value_name,
                           const std::uint32_t* value) {
    ULVO_TRACE_SCOPE("registry_helpers::set_value_to_registry");
    // `value` must point to a number; a null `value_name` writes the value under the empty name.
    const std::uint32_t number = *value;
    // Little-endian bytes: 0x12345678 is stored as 78 56 34 12.
    set_value(root, key_path, value_name != nullptr ? value_name : L"", store::type_dword,
              {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
               static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)});
}

void set_dword_to_registry(const HKEY& root, const wchar_t* key_path, const wchar_t* value_name, std::uint32_t value) {
    ULVO_TRACE_SCOPE("registry_helpers::set_dword_to_registry");
    set_value_to_registry(root, key_path, value_name, &value);
}

std::vector<std::uint8_t> get_binary_from_registry(const HKEY& root, const std::wstring& key_path,
                                                   const std::wstring& value_name) {
    ULVO_TRACE_SCOPE("registry_helpers::get_binary_from_registry");
    store::value v = read_value(root, key_path, value_name);
    // Only REG_BINARY data is returned; a text or dword of the same name is a type error.
    if (v.type != store::type_binary) throw_type_error(v.type, store::type_binary, key_path, value_name);
    return std::move(v.data);
}

void set_binary_to_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                            const std::vector<std::uint8_t>& value) {
    ULVO_TRACE_SCOPE("registry_helpers::set_binary_to_registry");
    check_size(value.size());
    set_value(root, key_path.c_str(), value_name, store::type_binary, value);
}

template <class T>
T get_pod_from_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) {
    // Limits T to 8 bytes; the explicit instantiations below provide only std::time_t and
    // std::uint64_t.
    static_assert(sizeof(T) == 8);
    ULVO_TRACE_SCOPE("registry_helpers::get_pod_from_registry");
    const std::vector<std::uint8_t> data = get_binary_from_registry(root, key_path, value_name);
    // The size must match exactly; shorter or longer binary data is refused rather than padded or
    // cut.
    if (data.size() != sizeof(T)) {
        common::throw_application_error(app_error::registry_value_size_invalid, L"Invalid size of value of the key ",
                                        key_path, L"'", value_name, L". Expected size: ", sizeof(T));
    }
    T value;
    // memcpy keeps the host's byte order and needs no alignment from the vector's buffer.
    std::memcpy(&value, data.data(), sizeof(T));
    return value;
}

template <class T>
void set_pod_to_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                         const T& value) {
    static_assert(sizeof(T) == 8);
    ULVO_TRACE_SCOPE("registry_helpers::set_pod_to_registry");
    std::vector<std::uint8_t> data(sizeof(T));
    // Written in host byte order, the same order get_pod_from_registry reads back.
    std::memcpy(data.data(), &value, sizeof(T));
    set_binary_to_registry(root, key_path, value_name, data);
}

// The templates are defined only in this file, so these are the only types other files can link
// against.
template std::time_t get_pod_from_registry<std::time_t>(const HKEY&, const std::wstring&, const std::wstring&);
template std::uint64_t get_pod_from_registry<std::uint64_t>(const HKEY&, const std::wstring&, const std::wstring&);
template void set_pod_to_registry<std::time_t>(const HKEY&, const std::wstring&, const std::wstring&,
                                               const std::time_t&);
template void set_pod_to_registry<std::uint64_t>(const HKEY&, const std::wstring&, const std::wstring&,
                                                 const std::uint64_t&);

void set_time_t_to_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                            const std::time_t& value) {
    ULVO_TRACE_SCOPE("registry_helpers::set_time_t_to_registry");
    set_pod_to_registry(root, key_path, value_name, value);
}

void set_filetime_to_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                              const std::uint64_t& value) {
    ULVO_TRACE_SCOPE("registry_helpers::set_filetime_to_registry");
    set_pod_to_registry(root, key_path, value_name, value);
}

std::uint64_t get_filetime_from_registry(const HKEY& root, const std::wstring& key_path,
                                         const std::wstring& value_name) {
    ULVO_TRACE_SCOPE("registry_helpers::get_filetime_from_registry");
    return get_pod_from_registry<std::uint64_t>(root, key_path, value_name);
}

// A null path or an empty path that is not an existing key is refused as an invalid key name.
key_holder open_or_create_key(const HKEY& root, const wchar_t* key_path) {
    ULVO_TRACE_SCOPE("registry_helpers::open_or_create_key");
    if (key_path == nullptr) common::throw_application_error(app_error::registry_key_name_invalid);
    const std::wstring path = key_path;
    // An existing key is handed out without writing to the file.
    if (key_exists(root, path)) return make_key_holder(path);
    if (path.empty()) common::throw_application_error(app_error::registry_key_name_invalid);
    // A key that does not exist yet can only be created below an existing first level.
    std::size_t separator = path.find(L'\\', 1);
    if (separator == std::wstring::npos) common::throw_application_error(app_error::registry_key_name_invalid);
    // For "A\B\C": separator 1 creates "A", then 3 creates "A\B", then npos makes substr take
    // "A\B\C", which is created before the loop ends. Each level is its own file update.
    for (;;) {
        const std::wstring prefix = path.substr(0, separator);
        create_key(root, prefix);
        if (separator == std::wstring::npos) break;
        separator = path.find(L'\\', prefix.size() + 1);
    }
    return make_key_holder(path);
}

// A missing file or a missing value gives nullopt; other load failures and wrong types throw.
std::optional<std::wstring> find_string_in_registry(const HKEY& root, const std::wstring& key_path,
                                                    const std::wstring& value_name) {
    ULVO_TRACE_SCOPE("registry_helpers::find_string_in_registry");
    std::shared_ptr<const store::document> doc;
    store::parse_failure failure;
    const std::uint32_t loaded = load_document(root, doc, failure);
    return string_in(loaded, failure, doc.get(), key_path, value_name);
}

// One load serves every name, so all values come from the same document; an empty list returns
// before the file is read.
std::vector<std::optional<std::wstring>> find_strings_in_registry(const HKEY& root, const std::wstring& key_path,
                                                                  const std::vector<std::wstring>& value_names) {
    ULVO_TRACE_SCOPE("registry_helpers::find_strings_in_registry");
    std::vector<std::optional<std::wstring>> found;
    found.reserve(value_names.size());
    if (value_names.empty()) return found;
    std::shared_ptr<const store::document> doc;
    store::parse_failure failure;
    const std::uint32_t loaded = load_document(root, doc, failure);
    // A failed load, other than a missing file, throws on the first name, so no partial results
    // are returned.
    for (const std::wstring& value_name : value_names)
        found.push_back(string_in(loaded, failure, doc.get(), key_path, value_name));
    return found;
}

std::optional<std::uint64_t> find_number_in_registry(const HKEY& root, const std::wstring& key_path,
                                                     const std::wstring& value_name) {
    ULVO_TRACE_SCOPE("registry_helpers::find_number_in_registry");
    store::value v;
    store::parse_failure failure;
    const std::uint32_t result = query(root, key_path, value_name, v, failure);
    if (result_code(result) == store::result_not_found) return std::nullopt;
    if (result != store::result_success) throw_read_error(result, key_path, value_name, &failure);
    std::optional<std::uint64_t> number;
    std::string held;
    // A dword counts as a number only when it is exactly 4 bytes; any other size is reported as
    // held data.
    if (v.type == store::type_dword) {
        if (v.data.size() == 4) {
            number = 0;
            for (std::size_t i = 0; i < 4; ++i) *number |= static_cast<std::uint64_t>(v.data[i]) << (8 * i);
        }
        held = "a dword of " + std::to_string(v.data.size()) + " bytes";
    } else if ((v.type == store::type_sz || v.type == store::type_expand_sz) && v.data.size() > max_text_bytes) {
        held = "a text of " + std::to_string(v.data.size()) + " bytes";
    } else if (v.type == store::type_sz || v.type == store::type_expand_sz) {
        const std::wstring text = text_of(v);
        // Accepts 1 to 20 decimal digits; a sign, a space or an empty text is refused.
        bool valid = !text.empty() && text.size() <= 20;
        std::uint64_t value = 0;
        for (const wchar_t c : text) {
            if (!valid) break;
            const auto digit = static_cast<std::uint64_t>(c - L'0');
            // Each step checks that value * 10 + digit fits: "18446744073709551615" passes, but
            // for "...616" the last step has 1844674407370955161 > (max - 6) / 10 =
            // 1844674407370955160 and fails.
            valid = c >= L'0' && c <= L'9' && value <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
            value = value * 10 + digit;
        }
        if (valid) number = value;
        // `held` is built even for a valid number, but it is used only when no number came out.
        held = "the text \"" + string_conversion::wide_to_utf8(string_conversion::escape_controls(text)) + "\"";
    } else {
        held = "a value of type " + std::to_string(v.type);
    }
    // Anything that held no number, whatever its type, ends in the error below.
    if (number) return number;
    const std::string text = "The value \"" + string_conversion::wide_to_utf8(value_name) + "\" in the registry file " +
                             store::registry_file_path() + " holds " + held +
                             "; expected a whole number, as a dword or as decimal text.";
    ULVO_THROW(common::application_exception(common::make_error_code(app_error::registry_value_type_invalid), text),
               L"subkey: ", key_path, L" value: ", value_name);
}

std::optional<std::vector<std::uint8_t>> find_binary_in_registry(const HKEY& root, const std::wstring& key_path,
                                                                 const std::wstring& value_name) {
    ULVO_TRACE_SCOPE("registry_helpers::find_binary_in_registry");
    store::value v;
    store::parse_failure failure;
    const std::uint32_t result = query(root, key_path, value_name, v, failure);
    // result_code makes a missing file count as absent, like a missing value.
    if (result_code(result) == store::result_not_found) return std::nullopt;
    if (result != store::result_success) throw_read_error(result, key_path, value_name, &failure);
    if (v.type != store::type_binary) throw_type_error(v.type, store::type_binary, key_path, value_name);
    return std::move(v.data);
}

// A missing file gives an empty list; the key path itself is not checked here.
std::vector<std::wstring> find_value_names_in_registry(const HKEY& root, const std::wstring& key_path) {
    ULVO_TRACE_SCOPE("registry_helpers::find_value_names_in_registry");
    std::shared_ptr<const store::document> doc;
    store::parse_failure failure;
    const std::uint32_t loaded = load_document(root, doc, failure);
    if (result_code(loaded) == store::result_not_found) return {};
    // The value name is empty, so the error text names only the file and its cause.
    if (loaded != store::result_success) throw_read_error(loaded, key_path, L"", &failure);
    return doc->value_names(key_path);
}

// Throws when the registry file cannot be loaded, naming the file and whether ULVO_REGISTRY chose
// it.
void require_registry_file() {
    ULVO_TRACE_SCOPE("registry_helpers::require_registry_file");
    std::shared_ptr<const store::document> doc;
    store::parse_failure failure;
    const std::uint32_t loaded = load_document(HKEY_LOCAL_MACHINE, doc, failure);
    if (loaded == store::result_success) return;
    const std::uint32_t code = result_code(loaded);
    std::string text = "The registry file " + named_registry_file() + " could not be read: " +
                       file_failure_cause(code, &failure);
    // Code 3 is the one file_failure_cause describes as a missing directory; both missing cases
    // get advice on where the file should be.
    if (code == store::result_not_found || code == 3) {
        text += store::registry_file_path() == store::default_registry_file
                    ? " Every setting is read from it: install it, or name the registry file in ULVO_REGISTRY."
                    : std::string(" Every setting is read from it: correct ULVO_REGISTRY, or unset it to read ") +
                          store::default_registry_file + ".";
    }
    // The log details carry the unmarked code.
    ULVO_THROW(common::application_exception(common::make_error_code(app_error::registry_read_failed), text),
               L"error code: ", code);
}

namespace details {
// Gives the value's type and its data length in bytes, read through read_value, so a missing value
// throws instead of returning zeros.
std::pair<std::uint32_t, std::uint32_t> query_value_info(const HKEY& root, const std::wstring& key_path,
                                                         const std::wstring& value_name) {
    ULVO_TRACE_SCOPE("registry_helpers::details::query_value_info");
    const store::value v = read_value(root, key_path, value_name);
    return {v.type, static_cast<std::uint32_t>(v.data.size())};
}
}  // namespace details

}  // namespace registry_helpers
