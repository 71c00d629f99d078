/*
 * Chooses the product's UI language at start-up and maps locale names to language ids through a
 * fixed table. The locale name comes from the provider given to set_product_locale_provider. The
 * application path checks that name against the message catalogue through a test message and falls
 * back to en-US, then to 0x400, while the CLI path always uses en-US. Both paths install the
 * message provider, store the list of preferred names and then write product_language_id, which
 * message lookups read. locale_name_to_lcid and lcid_to_locale_name set the last error to invalid
 * parameter when they find nothing.
 */
#include "localization/message_language.h"

#include <mutex>
#include <stdexcept>

#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "localization/message.h"
#include "localization/message_catalogue.h"
#include "logger/cpplogger.h"

namespace localization {
namespace {

// A language counts as usable only when the catalogue has a text for this id in it.
constexpr std::uint32_t test_message_id = 0x42000001;
constexpr language_id user_default_language = 0x400;
const wchar_t* const fallback_locale = L"en-US";

struct locale_entry {
    const wchar_t* name;
    language_id id;
};

// Names are matched without regard to ASCII case, ids exactly; the first matching entry wins.
constexpr locale_entry locales[] = {
    {L"en-US", 0x0409}, {L"ru-RU", 0x0419}, {L"uk-UA", 0x0422}, {L"be-BY", 0x0423}, {L"kk-KZ", 0x043F},
    {L"de-DE", 0x0407}, {L"fr-FR", 0x040C}, {L"es-ES", 0x0C0A}, {L"it-IT", 0x0410}, {L"pt-BR", 0x0416},
    {L"pt-PT", 0x0816}, {L"pl-PL", 0x0415}, {L"cs-CZ", 0x0405}, {L"hu-HU", 0x040E}, {L"ro-RO", 0x0418},
    {L"bg-BG", 0x0402}, {L"tr-TR", 0x041F}, {L"nl-NL", 0x0413}, {L"sv-SE", 0x041D}, {L"fi-FI", 0x040B},
    {L"da-DK", 0x0406}, {L"nb-NO", 0x0414}, {L"el-GR", 0x0408}, {L"he-IL", 0x040D}, {L"ar-SA", 0x0401},
    {L"ja-JP", 0x0411}, {L"ko-KR", 0x0412}, {L"zh-CN", 0x0804}, {L"zh-TW", 0x0404}, {L"vi-VN", 0x042A},
    {L"th-TH", 0x041E}, {L"id-ID", 0x0421}, {L"en-GB", 0x0809}, {L"fr-CA", 0x0C0C}, {L"es-MX", 0x080A},
};

struct language_state {
    std::mutex mutex;
    product_locale_provider locale_provider;
    std::wstring preferred;
};

language_state& state() {
    static language_state* const the_state = new language_state;  // outlives every static user
    return *the_state;
}

std::wstring hex_lower(unsigned value) {
    std::wostringstream stream;
    stream << L"0x" << std::hex << value;
    return stream.str();
}

// The names of a list of NUL-terminated names, for the log.
std::wstring describe_list(const std::wstring& list, std::size_t& count) {
    std::wstring text;
    count = 0;
    // The loop stops at an empty name, the second NUL that ends the list: "ru-RU\0en-US\0\0" gives
    // "ru-RU;en-US" and count 2.
    for (std::size_t start = 0; start < list.size() && list[start] != L'\0';) {
        const auto end = list.find(L'\0', start);
        if (count++ > 0) text += L';';
        text += list.substr(start, end - start);
        // A last name with no NUL after it runs to the end of the string.
        start = end == std::wstring::npos ? list.size() : end + 1;
    }
    return text;
}

std::wstring get_suite_product_language() {
    ULVO_TRACE_SCOPE("localization::get_suite_product_language");
    product_locale_provider provider;
    {
        std::lock_guard lock(state().mutex);
        provider = state().locale_provider;
    }
    if (!provider) ULVO_THROW(std::runtime_error("The product locale is not configured."));
    std::wstring name = provider();
    // Only five-character names such as "ru-RU" fit the five-character slots of the lists built
    // below.
    if (name.size() != 5) ULVO_THROW(std::logic_error("Size of languages mismatch."));
    return name;
}

std::wstring get_product_languages_for_application() {
    ULVO_TRACE_SCOPE("localization::get_product_languages_for_application");
    // Room for two names of five characters, each followed by a NUL, plus the final NUL:
    // "ru-RU\0en-US\0\0".
    std::wstring list(13, L'\0');
    bool with_suite = false;
    try {
        list.replace(0, 5, get_suite_product_language());
        with_suite = true;
    } catch (const std::exception& e) {
        ULVO_LOG(warn) << L"suite_product_languages faled, error : " << e.what();
    }
    // Without the suite name the list shrinks to "en-US\0\0", 7 characters.
    list.replace(with_suite ? 6 : 0, 5, fallback_locale);
    list.resize(with_suite ? 13 : 7);
    return list;
}

std::wstring get_product_languages_for_cli() {
    ULVO_TRACE_SCOPE("localization::get_product_languages_for_cli");
    // Always "en-US\0\0"; the CLI never asks the locale provider.
    std::wstring list(7, L'\0');
    list.replace(0, 5, fallback_locale);
    return list;
}

// Stands in for SetProcessPreferredUILanguages: the list is kept for the process.
bool set_product_languages_for_process_api(const std::wstring& list) {
    ULVO_TRACE_SCOPE("localization::set_product_languages_for_process_api");
    std::size_t count = 0;
    const std::wstring names = describe_list(list, count);
    {
        std::lock_guard lock(state().mutex);
        state().preferred = list;
    }
    ULVO_LOG(trace) << L"Set " << count << L" language(s) by SetProcessPreferredUILanguages for '" << names << L"'.";
    return true;
}

std::wstring get_locale(language_id language) {
    ULVO_TRACE_SCOPE("localization::get_locale");
    std::wstring name = details::lcid_to_locale_name(language);
    // On an empty name, the last error that lcid_to_locale_name set is logged.
    if (name.empty()) ULVO_LOG(warn) << L"LCIDToLocaleName failed : " << get_last_error_message();
    return name;
}

void set_languages_for_process(const std::wstring& list) {
    if (!set_product_languages_for_process_api(list)) {
        ULVO_LOG(warn) << L"set_languages_for_process failed : " << get_last_error_message();
    }
}

}  // namespace

void set_product_locale_provider(product_locale_provider provider) {
    std::lock_guard lock(state().mutex);
    state().locale_provider = std::move(provider);
}

language_id get_product_language_id_for_application() {
    ULVO_TRACE_SCOPE("localization::get_product_language_id_for_application");
    language_id id = 0;
    try {
        const std::wstring name = get_suite_product_language();
        id = details::locale_name_to_lcid(name);
        if (id == 0) {
            // locale_name_to_lcid has just set the last error, so win32::exception reports invalid
            // parameter.
            ULVO_THROW(win32::exception("LocaleNameToLCID"), L"Unable to convert LocaleName '", name, L"' to LCID.");
        }
        // test_language throws when no catalogue can be loaded; that lands in the catch below as
        // well.
        if (!details::test_language(id)) ULVO_THROW(std::runtime_error("check_lang_id failed"));
    } catch (const std::exception& e) {
        ULVO_LOG(warn) << L"Get suite_product_languages faled, error : " << e.what() << L". Use '" << fallback_locale
                       << L"' as fallback.";
        const language_id fallback = details::locale_name_to_lcid(fallback_locale);
        if (fallback == 0) {
            ULVO_LOG(warn) << L"LocaleNameToLCID for fallback_locale failed : " << get_last_error_message();
        }
        // For example, an unknown name "xx-YY" gives 0 and lands here; en-US is used when the
        // catalogue has the test message in it, else 0x400.
        id = details::test_language(fallback) ? fallback : user_default_language;
    }
    ULVO_LOG(trace) << L"Lang_id_hex = " << hex_lower(id) << L" , Lang_id = " << id << L" aka '" << get_locale(id)
                    << L"'.";
    return id;
}

language_id get_product_language_id_for_cli() {
    ULVO_TRACE_SCOPE("localization::get_product_language_id_for_cli");
    return details::locale_name_to_lcid(fallback_locale);
}

bool set_product_languages_for_process_for_application() {
    ULVO_TRACE_SCOPE("localization::set_product_languages_for_process_for_application");
    // Installed first, so error texts go through the catalogue even when choosing the language
    // fails below.
    install_message_provider();
    try {
        set_languages_for_process(get_product_languages_for_application());
        // When anything above throws, product_language_id keeps its earlier value.
        product_language_id = get_product_language_id_for_application();
        return true;
    } catch (const std::system_error& e) {
        ULVO_LOG(warn) << L"Could not install the product language: [category: " << e.code().category().name() << L"] "
                       << e.what();
    } catch (const std::exception& e) {
        ULVO_LOG(warn) << L"Could not install the product language: " << e.what();
    } catch (...) {
        ULVO_LOG(warn) << L"Could not install the product language";
    }
    return false;
}

void set_product_languages_for_process_for_cli() {
    ULVO_TRACE_SCOPE("localization::set_product_languages_for_process_for_cli");
    install_message_provider();
    set_languages_for_process(get_product_languages_for_cli());
    // No catalogue test here, unlike the application path.
    product_language_id = get_product_language_id_for_cli();
}

namespace details {

bool test_language(language_id language) {
    ULVO_TRACE_SCOPE("localization::details::test_language");
    // get_instance_hmodule throws rather than returning null, so a missing catalogue gives an
    // exception, not false.
    if (get_instance_hmodule()->find(test_message_id, language) != nullptr) return true;
    ULVO_LOG(warn) << L"Get the test message for language '" << hex_lower(language) << L"' failed";
    return false;
}

language_id locale_name_to_lcid(std::wstring_view name) {
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    for (const auto& entry : locales) {
        const std::wstring_view candidate = entry.name;
        if (candidate.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < name.size(); ++i) same = lower(candidate[i]) == lower(name[i]);
        if (same) return entry.id;
    }
    // A miss reports invalid parameter through the last error, so callers can log it.
    win32::set_last_error(win32::error_invalid_parameter);
    return 0;
}

std::wstring lcid_to_locale_name(language_id language) {
    for (const auto& entry : locales) {
        if (entry.id == language) return entry.name;
    }
    win32::set_last_error(win32::error_invalid_parameter);
    return {};
}

std::wstring preferred_ui_languages() {
    std::lock_guard lock(state().mutex);
    // A copy is returned under the lock, since set_product_languages_for_process_api can replace
    // the list at any time.
    return state().preferred;
}

}  // namespace details
}  // namespace localization
