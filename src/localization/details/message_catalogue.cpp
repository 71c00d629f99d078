/*
 * Loads the process's message catalogue, an XML file of localized texts, and answers lookups into
 * it by message id and language. read_whole_file reads the file within a size limit, parse checks
 * its structure strictly and refuses the whole file at its first fault, and find looks a text up
 * under a 64-bit key built from id and language. The process-wide instance loads once, on the
 * first get_instance_hmodule call, with the path from the provider given to
 * set_catalogue_path_provider, which must be set before that call. A file that cannot be read or
 * parsed is logged and leaves no catalogue, and later calls then throw without loading again.
 */
#include "localization/message_catalogue.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include <pugixml.hpp>

#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "localization/message_language.h"
#include "logger/cpplogger.h"
#include "platform/files.h"

namespace localization {
namespace {

// The id takes bits 16 to 47 and the language the low 16 bits, so each (id, language) pair has its
// own key: id 0x42000001 with language 0x409 gives 0x420000010409.
std::uint64_t key_of(std::uint32_t message_id, language_id language) noexcept {
    return (static_cast<std::uint64_t>(message_id) << 16) | language;
}

// Every fault found in a catalogue ends here, so one bad entry rejects the whole file instead of
// loading part of it.
[[noreturn]] void refuse(const std::string& origin, const std::string& fault) {
    ULVO_THROW(localization_exception("Message catalogue '" + origin + "' is refused: " + fault));
}

// "0x" and one to eight hexadecimal digits.
bool parse_message_id(std::string_view text, std::uint32_t& id) noexcept {
    // Only a lower-case 'x' is accepted; a length of 3 to 10 means one to eight digits, so the
    // value cannot pass 32 bits.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || text[1] != 'x') return false;
    id = 0;
    for (const char c : text.substr(2)) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        // Each digit shifts the value up by four bits: for "0x1A", 1 and then (1 << 4) | 10 = 26.
        id = (id << 4) | digit;
    }
    return true;
}

// Far above any real catalogue; a larger (or sparse) file would only exhaust memory.
constexpr std::uint64_t max_catalogue_size = 16u * 1024 * 1024;

std::string read_whole_file(const std::string& path) {
    const auto fail = [&path](const char* what) {
        // errno is saved before the message is built, since building it could change errno; the
        // refusals below for kind and size carry no errno.
        const int error = errno;
        ULVO_THROW(localization_exception("Message catalogue '" + path + "' " + what + ": " + std::strerror(error)));
    };
    platform::unique_fd fd = platform::open_file(path, platform::open_mode::read_only);
    if (!fd) fail("cannot be opened");
    platform::file_status status;
    if (!platform::query_status(fd.get(), status)) fail("cannot be examined");
    if (status.kind != platform::object_kind::regular) refuse(path, "it is not a regular file");
    if (status.size > max_catalogue_size) refuse(path, "it is larger than 16 MiB");
    std::string content(status.size, '\0');
    std::size_t done = 0;
    if (!platform::read_fully(fd.get(), content.data(), content.size(), done)) fail("cannot be read");
    // Keeps only the bytes that read_fully reports as read.
    content.resize(done);
    return content;
}

// The load-once state of the process's catalogue.
struct catalogue_instance {
    std::recursive_mutex load_guard;  // the first load; recursive so a nested call sees `loading`
    // True while a thread is inside load; a nested get_instance_hmodule on that thread re-enters
    // the recursive mutex, sees this flag, skips a second load and throws because no handle exists
    // yet.
    bool loading = false;
    // Set only after load returns, including a load that published no catalogue; it is read with
    // acquire outside the lock so that later calls skip locking.
    std::atomic<bool> done{false};
    // A plain mutex rather than std::atomic<std::shared_ptr>: the library's lock inside that type
    // is released too weakly after a load, and ThreadSanitizer rightly reports it.
    std::mutex handle_mutex;
    // Null until a load succeeds, and after reset_catalogue_for_tests.
    std::shared_ptr<const message_catalogue> handle;

    std::shared_ptr<const message_catalogue> current() {
        std::lock_guard lock(handle_mutex);
        return handle;
    }
    void publish(std::shared_ptr<const message_catalogue> loaded) {
        std::lock_guard lock(handle_mutex);
        handle = std::move(loaded);
    }

    std::mutex provider_mutex;
    // Guarded by provider_mutex rather than load_guard, so it can be replaced without waiting for
    // a load in progress.
    catalogue_path_provider path_provider;
};

catalogue_instance& instance() {
    static catalogue_instance* const the_instance = new catalogue_instance;  // outlives every static user
    return *the_instance;
}

void load(catalogue_instance& in) {
    catalogue_path_provider provider;
    {
        std::lock_guard lock(in.provider_mutex);
        // The provider is copied under the lock and called after the lock is released, so the lock
        // is not held while the provider runs.
        provider = in.path_provider;
    }
    // This throws out of load before done is set, so the next get_instance_hmodule tries the load
    // again.
    if (!provider) ULVO_THROW(localization_exception("The message catalogue's path is not configured."));
    const std::string path = provider();
    std::shared_ptr<const message_catalogue> loaded;
    try {
        loaded = std::make_shared<const message_catalogue>(message_catalogue::load_file(path));
    } catch (const std::exception& e) {
        // Read and parse failures are only logged; the null handle published below makes
        // get_instance_hmodule throw "Failed to load localization library".
        ULVO_LOG(warn) << L"Could not load the message catalogue: " << e.what();
    }
    in.publish(std::move(loaded));
}

}  // namespace

message_catalogue message_catalogue::parse(std::string_view utf8_xml, const std::string& origin) {
    pugi::xml_document document;
    const auto result = document.load_buffer(utf8_xml.data(), utf8_xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        refuse(origin, std::string("not well-formed XML (") + result.description() + " at offset " +
                           std::to_string(result.offset) + ")");
    }
    const pugi::xml_node root = document.document_element();
    if (std::strcmp(root.name(), "message_catalogue") != 0) refuse(origin, "the root element is not message_catalogue");

    message_catalogue catalogue;
    for (const pugi::xml_node message : root.children()) {
        if (message.type() != pugi::node_element) {
            // With pugixml's default flags, text made only of whitespace between elements is not
            // kept as a node, so only real text reaches this refusal.
            if (message.type() == pugi::node_comment) continue;
            refuse(origin, "text outside a message");
        }
        if (std::strcmp(message.name(), "message") != 0) refuse(origin, std::string("unexpected element ") + message.name());
        // A missing id attribute gives an empty value, which parse_message_id rejects.
        const std::string id_text = message.attribute("id").value();
        std::uint32_t id = 0;
        if (!parse_message_id(id_text, id)) {
            refuse(origin, "message id '" + id_text + "' is not 0x and one to eight hexadecimal digits");
        }
        bool has_text = false;
        for (const pugi::xml_node text : message.children()) {
            if (text.type() == pugi::node_comment) continue;
            if (text.type() != pugi::node_element || std::strcmp(text.name(), "text") != 0) {
                refuse(origin, "message " + id_text + " holds something other than text elements");
            }
            const std::string locale = text.attribute("lang").value();
            // locale_name_to_lcid gives 0 for a name missing from its table.
            const language_id language = details::locale_name_to_lcid(string_conversion::utf8_to_wide_lenient(locale));
            if (language == 0) refuse(origin, "message " + id_text + " has a text in the unknown language '" + locale + "'");
            std::string value;
            // PCDATA and CDATA parts are joined, so a text may be split across CDATA sections; any
            // child element counts as markup.
            for (const pugi::xml_node part : text.children()) {
                if (part.type() != pugi::node_pcdata && part.type() != pugi::node_cdata) {
                    refuse(origin, "the " + locale + " text of message " + id_text + " holds markup");
                }
                value += part.value();
            }
            if (value.empty()) refuse(origin, "the " + locale + " text of message " + id_text + " is empty");
            std::wstring wide;
            try {
                wide = string_conversion::utf8_to_wide(value);
            } catch (const std::range_error&) {
                refuse(origin, "the " + locale + " text of message " + id_text + " is not valid UTF-8");
            }
            // A duplicate key is refused, which also catches the same id given twice in separate
            // message elements with the same language.
            if (!catalogue.texts_.emplace(key_of(id, language), std::move(wide)).second) {
                refuse(origin, "message " + id_text + " has two " + locale + " texts");
            }
            has_text = true;
        }
        if (!has_text) refuse(origin, "message " + id_text + " has no text");
    }
    return catalogue;
}

message_catalogue message_catalogue::load_file(const std::string& path) {
    ULVO_TRACE_SCOPE("localization::message_catalogue::load_file");
    return parse(read_whole_file(path), path);
}

// The pointer is valid only while the catalogue lives; callers keep the shared_ptr for that time.
const std::wstring* message_catalogue::find(std::uint32_t message_id, language_id language) const noexcept {
    const auto it = texts_.find(key_of(message_id, language));
    return it == texts_.end() ? nullptr : &it->second;
}

void set_catalogue_path_provider(catalogue_path_provider provider) {
    auto& in = instance();
    std::lock_guard lock(in.provider_mutex);
    in.path_provider = std::move(provider);
}

// No scope trace: every catalogue lookup passes here.
std::shared_ptr<const message_catalogue> get_instance_hmodule() {
    auto& in = instance();
    // Fast path once a catalogue exists: one short lock and no load.
    if (auto handle = in.current()) return handle;
    if (!in.done.load(std::memory_order_acquire)) {
        std::exception_ptr failure;
        {
            std::lock_guard lock(in.load_guard);
            // Checked again under the guard, so two threads that both saw done false load only
            // once.
            if (!in.done.load(std::memory_order_relaxed) && !in.loading) {
                in.loading = true;
                try {
                    load(in);
                    in.done.store(true, std::memory_order_release);
                } catch (...) {
                    // The exception is kept and rethrown after the guard is released, so the lock
                    // is not held while it propagates.
                    failure = std::current_exception();
                }
                in.loading = false;
            }
        }
        if (failure) std::rethrow_exception(failure);
    }
    auto handle = in.current();
    if (!handle) ULVO_THROW(localization_exception("Failed to load localization library"));
    return handle;
}

namespace details {
// Clearing done and the handle makes the next get_instance_hmodule load again; the path provider
// is kept.
void reset_catalogue_for_tests() {
    auto& in = instance();
    std::lock_guard lock(in.load_guard);
    in.done.store(false);
    in.publish(nullptr);
}
}  // namespace details

}  // namespace localization
