// The exceptions of the object store.
#pragma once

#include <stdexcept>
#include <string>

namespace persistence {

// An SQLite failure with its result code (0 when it reports a schema mismatch, not a call).
class storage_exception : public std::runtime_error {
public:
    storage_exception(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// A row that an operation needs is missing.
class not_exist_value_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A primary-key value matched more than one row.
class duplicate_value_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace persistence
