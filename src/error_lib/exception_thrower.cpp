/*
 * Implements the non-template helpers of the exception thrower: demangling of type names, and the
 * single "EXCEPTION" log line written before each throw.
 */
#include "error_lib/exception_thrower.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "diag_core/string_conversion.h"
#include "logger/cpplogger.h"
#include "logger/debug_output.h"

namespace common::details {

std::string demangled_type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    // A failed demangle, with a nonzero status or a null result, falls back to the mangled name;
    // std::free releases the buffer that __cxa_demangle allocates.
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::wstring what_as_wide(const char* what) {
    return string_conversion::utf8_to_wide(what == nullptr ? "" : what);
}

void write_exception_line(const std::wstring& what_text, std::wostringstream& details,
                          const std::string& type_name, const char* file, int line, int level) noexcept {
    try {
        // Separators depend on which parts exist. Details "abc" and text "W" give "abc; W; T;
        // file: f.cpp(12)", text alone gives "W; T; ...", and neither gives "T; file: f.cpp(12)".
        const bool has_details = details.tellp() > 0;
        if (!what_text.empty()) {
            if (has_details) details << L"; ";
            details << what_text << L"; ";
        } else if (has_details) {
            details << L"; ";
        }
        for (const char c : type_name) details << details.widen(c);
        details << L"; file: ";
        for (const char* p = file; p != nullptr && *p != '\0'; ++p) details << details.widen(*p);
        details << L"(" << line << L")";
        // The text may come from another process or the network: it must stay on its own line.
        cpplogger::write(level, L"EXCEPTION " + string_conversion::escape_controls(details.str()));
    } catch (const std::exception& e) {
        debug_output::write(std::string_view(e.what()));
        // The function is noexcept, so a failure here is reported on the debug output and ends the
        // process instead of letting a second exception escape.
        std::terminate();
    } catch (...) {
        debug_output::write(std::string_view("An unknown exception was caught"));
        std::terminate();
    }
}

}  // namespace common::details
