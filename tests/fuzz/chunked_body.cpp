// Fuzz target: the worker's strict decoder of a chunked body, fed from memory, copied into a file
// as a download copies a body (the expected length and the size bound of an information file),
// and checked against a small reference reading of the same bytes. A whole body ends complete
// with exactly its bytes in the file; a broken one fails; the file never holds a byte the body
// does not carry at that place, and always as many as the byte counter says.
//
// Input: byte 0 picks how many bytes the source hands out per read (bits 0-1), whether the file is
// bounded (bit 2, the bound 8 × byte 1) and whether an expected length is given (bit 3, byte 2 + 1);
// the rest is the body as it comes after the response's headers.
#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/https_chunked_body.h"
#include "updater_lib/worker/https_downloader_exception.h"
#include "updater_lib/worker/https_downloader_request.h"
#include "work_directory.h"

namespace {

using namespace updater::details;

class memory_source final : public chunked_byte_source {
public:
    memory_source(std::string_view bytes, std::size_t per_read) : bytes_(bytes), per_read_(per_read) {}
    int next_byte() override {
        if (at_ == bytes_.size()) return std::char_traits<char>::eof();
        return static_cast<unsigned char>(bytes_[at_++]);
    }
    int read_some(char* buffer, std::streamsize size) override {
        const std::size_t count = std::min({static_cast<std::size_t>(size), per_read_, bytes_.size() - at_});
        std::memcpy(buffer, bytes_.data() + at_, count);
        at_ += count;
        return static_cast<int>(count);
    }

private:
    std::string_view bytes_;
    std::size_t per_read_;
    std::size_t at_ = 0;
};

// The reference: the chunk bytes a reader gets before the body ends or breaks, and whether it
// ended whole.
struct reading {
    bool whole = false;
    std::string body;
};

constexpr std::size_t npos = std::string_view::npos;

// The line at `at` without its LF and one CR before it, `at` moved past it; nullopt when no LF
// follows within `limit` characters (CR included).
std::optional<std::string_view> line_at(std::string_view in, std::size_t& at, std::size_t limit) {
    const std::size_t end = in.find('\n', at);
    if (end == npos || end - at > limit) return std::nullopt;
    std::string_view line = in.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::optional<std::uint64_t> chunk_size(std::string_view line) {
    line = line.substr(0, line.find(';'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.size() > 16) return std::nullopt;
    std::uint64_t size = 0;
    for (const char c : line) {
        const char* digits = "0123456789abcdef";
        const char* digit = std::strchr(digits, c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        if (c == '\0' || digit == nullptr) return std::nullopt;
        size = size << 4 | static_cast<std::uint64_t>(digit - digits);
    }
    return size;
}

reading reference_reading(std::string_view in) {
    reading r;
    std::size_t at = 0;
    for (;;) {
        const auto line = line_at(in, at, 1024);
        if (!line) return r;
        const auto size = chunk_size(*line);
        if (!size) return r;
        if (*size == 0) break;
        if (in.size() - at < *size) {
            r.body.append(in.substr(at));
            return r;
        }
        r.body.append(in.substr(at, *size));
        at += *size;
        if (in.substr(at, 1) == "\n") {
            at += 1;
        } else if (in.substr(at, 2) == "\r\n") {
            at += 2;
        } else {
            return r;
        }
    }
    // The trailer: up to 100 lines, ended by an empty line or by the end of the input.
    for (int lines = 0;; ++lines) {
        const std::size_t start = at;
        const auto line = line_at(in, at, 8192);
        if (!line) {
            r.whole = in.find('\n', start) == npos && in.size() - start <= 8192;
            return r;
        }
        if (line->empty()) break;
        if (lines == 100) return r;
    }
    r.whole = true;
    return r;
}

enum class outcome { complete, too_large, short_body, broken };

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static const std::filesystem::path path = fuzz_support::work_directory("chunked_body") / "file.part";
    static const updater::cancellation_token token(sync_helpers::create_basic_manual_reset_event());

    static constexpr std::size_t per_read[] = {1, 2, 7, 65536};
    std::optional<std::uint64_t> bound;
    if (data[0] & 4) bound = static_cast<std::uint64_t>(data[1]) * 8;
    const std::uint64_t expected = (data[0] & 8) ? static_cast<std::uint64_t>(data[2]) + 1 : 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);

    memory_source source(bytes, per_read[data[0] & 3]);
    strict_chunked_body body(source);
    const handle_holder file = create_file_handle(string_conversion::utf8_to_wide_lenient(path.string()));
    const download_deadline deadline(std::chrono::seconds(60));
    std::uint64_t counter = 0;
    outcome got = outcome::complete;
    try {
        if (!save_stream_to_file(body, file, token, deadline, 4096, expected, counter, bound)) std::abort();
    } catch (const internal_downloader_exception& e) {
        if (e.code().value() != 5316) std::abort();
        got = outcome::too_large;
    } catch (const common::application_exception& e) {
        if (e.code().value() != 5376) std::abort();
        got = outcome::short_body;
    } catch (const Poco::Exception&) {
        got = outcome::broken;
    }

    const std::string stored = contents(path);
    if (stored.size() != counter) std::abort();
    const reading want = reference_reading(bytes);
    if (want.body.compare(0, stored.size(), stored) != 0) std::abort();
    if (bound && stored.size() > *bound) std::abort();

    const std::uint64_t delivered = want.body.size();
    if (expected != 0) {
        if (bound && expected > *bound) {
            if (got != outcome::too_large || !stored.empty()) std::abort();
        } else if (delivered >= expected) {
            if (got != outcome::complete || stored.size() != expected) std::abort();
        } else if (got != (want.whole ? outcome::short_body : outcome::broken)) {
            std::abort();
        }
    } else if (want.whole && (!bound || delivered <= *bound)) {
        if (got != outcome::complete || stored.size() != delivered) std::abort();
    } else if (want.whole) {
        if (got != outcome::too_large) std::abort();
    } else if (got != outcome::broken && !(got == outcome::too_large && bound && delivered > *bound)) {
        std::abort();
    }
    return 0;
}
