// The writer of the zip archives into which the logger packs its stale dump files.
//
// An archive holds each file deflated (zlib, fastest level) under its bare file name, in the plain
// layout of local headers, central directory and end record: no ZIP64 extensions, data
// descriptors, encryption or comments, so an archive and every entry stay below 4 GiB.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace zip {

// A failure of the writer; what() is UTF-8.
class compression_exception : public std::exception {
public:
    explicit compression_exception(const std::wstring& text);
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Writes a new archive at `directory` joined with `archive_name`, replacing a regular file of
// that name, holding the `files` in the order given. Every file is checked (an existing regular
// file, not a link, of a size the layout can hold, with a name of at most 260 UTF-8 bytes) before
// the output is created, so a failure there leaves nothing behind. A failure while writing may
// leave a partial archive, which the caller removes.
//
// Throws zip::compression_exception, std::out_of_range (a last write before 1980 or after 2107),
// std::ios_base::failure (the output cannot be created or written) and std::runtime_error (a
// file's attributes cannot be read). Logs nothing. Any thread may call it.
void compress_files(const std::wstring& directory, const std::vector<std::wstring>& files,
                    const std::wstring& archive_name);

}  // namespace zip
