// The throw site behind every exception of the system: it logs one "EXCEPTION" line at DEBUG with
// the exception's text, the details streamed into it, its type name and the source position, and
// then throws a copy of the exception made as the thrower's static type.
//
//   ULVO_THROW(common::application_error(common::app_error::invalid_result_code),
//              L"Invalid result code: ", code);
//
// The details go to the log only; they never change the exception's text. A failure while writing
// the line ends the process after one line on the debug output.
#pragma once

#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>

namespace common {

namespace details {
// The demangled name of a type as run-time type information gives it.
std::string demangled_type_name(const std::type_info& type);
std::wstring what_as_wide(const char* what);
// Writes the "EXCEPTION" line (or ends the process if that fails).
void write_exception_line(const std::wstring& what_text, std::wostringstream& details,
                          const std::string& type_name, const char* file, int line, int level) noexcept;
}  // namespace details

template <class E>
class exception_thrower {
public:
    exception_thrower(const E& exception, const char* file, int line)
        : exception_(std::make_exception_ptr<E>(exception)),
          what_text_(details::what_as_wide(exception.what())),
          file_(file),
          line_(line) {}

    exception_thrower(const exception_thrower&) = delete;
    exception_thrower& operator=(const exception_thrower&) = delete;

    template <class T>
    exception_thrower& operator<<(const T& value) {
        details_ << value;
        return *this;
    }
    // A narrow string is widened character by character, as a wide stream does with a char*.
    exception_thrower& operator<<(const std::string& text) { return *this << std::string_view(text); }
    exception_thrower& operator<<(std::string_view text) {
        for (const char c : text) details_ << details_.widen(c);
        return *this;
    }

    // Writes the "EXCEPTION" line and throws the stored exception.
    [[noreturn]] void raise() {
        details::write_exception_line(what_text_, details_, type_name(), file_, line_, level_);
        std::rethrow_exception(exception_);
    }

    static const std::string& type_name() {
        static const std::string name = details::demangled_type_name(typeid(E));
        return name;
    }

private:
    std::exception_ptr exception_;
    std::wstring what_text_;
    std::wostringstream details_;
    const char* file_;
    int line_;
    int level_ = 1;  // DEBUG
};

namespace details {
template <class E, class... Details>
[[noreturn]] void throw_with_details(const E& exception, const char* file, int line, const Details&... details) {
    exception_thrower<E> thrower(exception, file, line);
    ((thrower << details), ...);
    thrower.raise();
}
}  // namespace details

}  // namespace common

// Throws `exception` (as its static type) through the throw-site object; further arguments are
// streamed into the details of the "EXCEPTION" line.
#define ULVO_THROW(exception, ...) \
    ::common::details::throw_with_details((exception), __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The same, throwing the exception as the stated type E (a copy sliced to E).
#define ULVO_THROW_AS(E, exception, ...)                                                  \
    ::common::details::throw_with_details<E>((exception), __FILE__, __LINE__ __VA_OPT__(, ) \
                                                 __VA_ARGS__)
