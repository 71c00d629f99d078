// Product languages: which language every message lookup tries first.
//
// The service takes the product suite's locale (the registry value ProductLocale) when the
// catalogue has the test message 0x42000001 in it, else English (United States); the client always
// uses English (United States). Each program calls its set-up once, early in its start and before
// the threads that look texts up exist. The list of preferred user-interface languages is kept
// in-process: Linux has no per-process setting for the system's own texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error_lib/message_format.h"

namespace localization {

// Where ProductLocale comes from (the suite key of the registry); throws when it cannot be read.
using product_locale_provider = std::function<std::wstring()>;
void set_product_locale_provider(product_locale_provider provider);

// Sets the preferred languages from the service's list and product_language_id from
// get_product_language_id_for_application; installs the message provider. False (logged at WARN,
// language id unchanged) when an exception stopped it.
bool set_product_languages_for_process_for_application();
// The same for the client's list and language; throws what fails.
void set_product_languages_for_process_for_cli();

// The tested id of the suite locale, else of en-US, else 0x400 (the user's default).
language_id get_product_language_id_for_application();
// The id of en-US.
language_id get_product_language_id_for_cli();

namespace details {

// Whether the catalogue has the test message in exactly that language. Throws when the catalogue
// cannot be loaded.
bool test_language(language_id language);

// The locale table. Names compare without regard to case; an unknown name gives 0 and an unknown
// id an empty name, both with last error 87 (invalid parameter).
language_id locale_name_to_lcid(std::wstring_view name);
std::wstring lcid_to_locale_name(language_id language);

// The preferred-language list last set, as NUL-terminated names followed by one more NUL.
std::wstring preferred_ui_languages();

}  // namespace details
}  // namespace localization
