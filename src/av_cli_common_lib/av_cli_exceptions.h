// The client's exception for a bad command line: an unknown or repeated option, a missing one, a
// value that cannot be converted, a help request for something unknown.
//
// It holds its message twice, wide for printing and UTF-8 for what(), both fixed when it is made.
// It is raised through the throw site (ULVO_THROW), which logs it at DEBUG first; the host prints
// it as any std::exception.
#pragma once

#include <exception>
#include <string>

namespace av_cli {

class invalid_cl_argument : public std::exception {
public:
    explicit invalid_cl_argument(std::wstring message);

    invalid_cl_argument(const invalid_cl_argument&) = default;
    invalid_cl_argument& operator=(const invalid_cl_argument&) = default;
    ~invalid_cl_argument() override;

    // The message in UTF-8.
    const char* what() const noexcept override;
    virtual const std::wstring& wide_what() const noexcept;

private:
    std::wstring wide_message_;
    std::string narrow_message_;
};

}  // namespace av_cli
