/*
 * Computes SHA-256 and MD5 digests through OpenSSL's EVP interface. Each generic_hash_engine owns
 * one digest context, initialised in its constructor. update feeds bytes in, and final writes the
 * digest and re-initialises the context so the engine can hash again. The digest method for each
 * algorithm is fetched once per process and kept; a failed fetch is kept as well, with its error
 * text, so every later use throws the same message. OpenSSL failures become std::runtime_error
 * carrying the library's error string.
 */
#include "common/hash_file_helpers.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"

using common::app_error;

namespace hash_file_helpers {
namespace {

// The library's newest error (and the queue cleared), for the text of a failed call.
std::string take_library_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no error reported";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

[[noreturn]] void throw_library_failure(const char* call) {
    const std::string text = std::string(call) + " failed: " + take_library_error();
    ULVO_THROW(std::runtime_error(text));
}

// The digest method is fetched once per process: an implicit fetch on every start costs more
// than hashing a small buffer.
struct fetched_method {
    // On a null result the library's text is taken now, since a later caller could no longer read
    // it from the queue.
    explicit fetched_method(const char* name) : method(EVP_MD_fetch(nullptr, name, nullptr)) {
        if (method == nullptr) error = take_library_error();
    }
    ~fetched_method() { EVP_MD_free(method); }
    fetched_method(const fetched_method&) = delete;
    fetched_method& operator=(const fetched_method&) = delete;

    EVP_MD* method;
    std::string error;
};

template <hash_algorithm_t algorithm>
struct algorithm_traits;

template <>
struct algorithm_traits<sha256_algorithm> {
    static constexpr const char* name = "SHA2-256";
    static constexpr std::size_t size = 32;
};

template <>
struct algorithm_traits<md5_algorithm> {
    static constexpr const char* name = "MD5";
    static constexpr std::size_t size = 16;
};

template <hash_algorithm_t algorithm>
const EVP_MD* method_of() {
    // A function-local static, initialised once per algorithm (thread-safe since C++11) and freed
    // at process exit by ~fetched_method.
    static const fetched_method fetched(algorithm_traits<algorithm>::name);
    if (fetched.method == nullptr) {
        ULVO_THROW(std::runtime_error(std::string("Digest ") + algorithm_traits<algorithm>::name +
                                      " is not available: " + fetched.error));
    }
    return fetched.method;
}

[[noreturn]] void throw_null_data() { common::throw_application_error(app_error::null_data_block_reader); }

}  // namespace

template <hash_algorithm_t algorithm>
generic_hash_engine<algorithm>::generic_hash_engine() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) throw_library_failure("EVP_MD_CTX_new");
    // A constructor that throws never runs the destructor, so the context is freed here before
    // rethrowing.
    try {
        init();
    } catch (...) {
        EVP_MD_CTX_free(context_);
        throw;
    }
}

template <hash_algorithm_t algorithm>
generic_hash_engine<algorithm>::~generic_hash_engine() {
    EVP_MD_CTX_free(context_);
}

template <hash_algorithm_t algorithm>
void generic_hash_engine<algorithm>::init() {
    if (EVP_DigestInit_ex2(context_, method_of<algorithm>(), nullptr) != 1) {
        throw_library_failure("EVP_DigestInit_ex2");
    }
}

template <hash_algorithm_t algorithm>
void generic_hash_engine<algorithm>::update(const void* data, std::size_t size) {
    // An empty update does nothing even with null data, so (nullptr, 0) passes here, while
    // details::calculate_hash rejects null data of any size.
    if (size == 0) return;
    if (data == nullptr) throw_null_data();
    if (EVP_DigestUpdate(context_, data, size) != 1) throw_library_failure("EVP_DigestUpdate");
}

template <hash_algorithm_t algorithm>
std::vector<std::uint8_t> generic_hash_engine<algorithm>::final() {
    // Sized from the traits: 32 bytes for SHA-256 and 16 for MD5. Any other count written by the
    // library is an error.
    std::vector<std::uint8_t> digest(algorithm_traits<algorithm>::size);
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &written) != 1) {
        throw_library_failure("EVP_DigestFinal_ex");
    }
    if (written != digest.size()) {
        ULVO_THROW(std::runtime_error("EVP_DigestFinal_ex gave a digest of unexpected size " +
                                      std::to_string(written)));
    }
    // Re-initialising lets the same engine hash the next input without a new context; if this
    // throws, the computed digest is lost.
    init();
    return digest;
}

template <hash_algorithm_t algorithm>
std::size_t generic_hash_engine<algorithm>::hash_size() const {
    return algorithm_traits<algorithm>::size;
}

template class generic_hash_engine<sha256_algorithm>;
template class generic_hash_engine<md5_algorithm>;

std::unique_ptr<hash_engine_base> create_hash_engine(hash_algorithm_t algorithm) {
    switch (algorithm) {
        case sha256_algorithm:
            return std::make_unique<generic_hash_engine<sha256_algorithm>>();
        case md5_algorithm:
            return std::make_unique<generic_hash_engine<md5_algorithm>>();
        // Any value other than the two instantiated algorithms.
        default:
            // Thrown directly, as callers expect: not an application error and not logged here.
            throw std::runtime_error("No hash algorithm selected");
    }
}

std::vector<std::uint8_t> calculate_hash(const void* data, std::size_t size, hash_algorithm_t algorithm) {
    const auto engine = create_hash_engine(algorithm);
    return details::calculate_hash(data, size, *engine);
}

namespace details {
std::vector<std::uint8_t> calculate_hash(const void* data, std::size_t size, hash_engine_base& engine) {
    if (data == nullptr) throw_null_data();
    // init first discards any partial input that a reused engine still holds.
    engine.init();
    engine.update(data, size);
    return engine.final();
}
}  // namespace details

}  // namespace hash_file_helpers
