// SHA-256 and MD5 digests of byte buffers, in one call or fed piece by piece through an engine.
//
// Digests are raw bytes (32 for SHA-256, 16 for MD5), never text. Engines are separate objects:
// one engine must not be fed from two threads at once, different engines may be used freely.
// A failure of the digest library (for example MD5 under a FIPS-only provider) is thrown as
// std::runtime_error naming the failed call, never handed on as a wrong digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct evp_md_ctx_st;

namespace hash_file_helpers {

using hash_algorithm_t = std::uint16_t;
inline constexpr hash_algorithm_t sha256_algorithm = 0;
inline constexpr hash_algorithm_t md5_algorithm = 1;

class hash_engine_base {
public:
    virtual ~hash_engine_base() = default;
    // Starts a new digest, dropping whatever was fed since the last start.
    virtual void init() = 0;
    // Adds `size` bytes. A null pointer is allowed only with a size of 0.
    virtual void update(const void* data, std::size_t size) = 0;
    // The digest of everything fed since the last start; the engine is then ready for a new one.
    virtual std::vector<std::uint8_t> final() = 0;
    virtual std::size_t hash_size() const = 0;
};

// An engine of one algorithm. It is ready to be fed as soon as it is made.
template <hash_algorithm_t algorithm>
class generic_hash_engine final : public hash_engine_base {
public:
    generic_hash_engine();
    ~generic_hash_engine() override;
    generic_hash_engine(const generic_hash_engine&) = delete;
    generic_hash_engine& operator=(const generic_hash_engine&) = delete;

    void init() override;
    void update(const void* data, std::size_t size) override;
    std::vector<std::uint8_t> final() override;
    std::size_t hash_size() const override;

private:
    evp_md_ctx_st* context_;
};

extern template class generic_hash_engine<sha256_algorithm>;
extern template class generic_hash_engine<md5_algorithm>;

// A new engine for 0 (SHA-256) or 1 (MD5); any other id throws std::runtime_error
// "No hash algorithm selected".
std::unique_ptr<hash_engine_base> create_hash_engine(hash_algorithm_t algorithm);

// The digest of `size` bytes at `data`. The algorithm is checked first; then a null `data` is
// application error 5182, whatever the size.
std::vector<std::uint8_t> calculate_hash(const void* data, std::size_t size, hash_algorithm_t algorithm);

namespace details {
std::vector<std::uint8_t> calculate_hash(const void* data, std::size_t size, hash_engine_base& engine);
}  // namespace details

}  // namespace hash_file_helpers
