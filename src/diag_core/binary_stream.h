// The tagged little-endian value stream of every RPC call, result and exception.
//
// Each value is one tag byte (value_tag) followed by its payload, least significant byte first;
// counts are unsigned 64-bit values without a tag of their own. There is no header, length or
// terminator: the reader must know which sequence to expect. Writers only append; readers only
// move the read position forward; begin()/end() always span every byte, whatever has been read.
//
// Reading is safe on any bytes a peer sends: a read either yields a value or throws one of the
// three deserialization errors below, and nothing is allocated from a count before the count has
// been checked against the bytes that are left (by division, so no count can wrap the check).
// A failed read leaves the read position past the bytes taken so far; callers do not read on.
//
// A stream belongs to one thread at a time; it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace serialization {

enum class value_tag : std::uint8_t {
    uint8 = 0x01,
    uint16 = 0x02,
    uint32 = 0x04,  // also every 32-bit enumeration
    uint64 = 0x08,
    boolean = 0x20,
    int32 = 0x44,
    int64 = 0x48,
    wide_string = 0x82,   // count of UTF-16 units, then the units
    item_list = 0x90,     // count, then each element with its own tag
    narrow_string = 0xC1,  // count of bytes, then the bytes
    int64_list = 0xC8,    // count, then 8 raw bytes per element
};

class deserialization_type_error : public std::exception {
public:
    const char* what() const noexcept override { return "Unexpected type of value."; }
};

class deserialization_partial_buffer_error : public std::exception {
public:
    const char* what() const noexcept override {
        return "The buffer for deserialization contains only a part of required data.";
    }
};

// Raised only for a buffer of length 0, not for one whose bytes have all been read.
class deserialization_empty_buffer_error : public deserialization_partial_buffer_error {
public:
    const char* what() const noexcept override { return "The buffer for deserialization is empty."; }
};

template <class E>
concept enum_32 = std::is_enum_v<E> && sizeof(E) == 4;

class binary_stream {
public:
    using const_iterator = std::vector<std::uint8_t>::const_iterator;

    binary_stream() = default;
    // Reads from `bytes`, taken over without a copy (a received message).
    explicit binary_stream(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}

    // Hands every byte over without a copy and leaves the stream empty (a written message).
    std::vector<std::uint8_t> release() noexcept {
        position_ = 0;
        return std::move(bytes_);
    }
    // Room for `n` more bytes, so that a large value is written without moving what came before.
    void reserve_more(std::size_t n) { bytes_.reserve(bytes_.size() + n); }

    const_iterator begin() const noexcept { return bytes_.begin(); }
    const_iterator end() const noexcept { return bytes_.end(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t read_position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }

    // Raw bytes, as a received message fills an input stream.
    void push_back(std::uint8_t byte) { bytes_.push_back(byte); }
    void append(const void* data, std::size_t size);
    template <class It>
    void append(It first, It last) {
        bytes_.insert(bytes_.end(), first, last);
    }

    // One overload per kind. Other argument types are refused at compile time, so a literal or a
    // plain int never picks a kind by implicit conversion.
    void write(std::uint8_t value);  // 0x01; the response status
    void write(std::uint16_t value);
    void write(std::uint32_t value);
    void write(std::uint64_t value);
    void write(bool value);  // 0xFF or 0x00
    void write(std::int32_t value);
    void write(std::int64_t value);
    void write(std::string_view text);  // 0xC1, the bytes as they are
    void write(const std::string& text) { write(std::string_view(text)); }
    void write(const char* text) { write(std::string_view(text)); }
    void write(std::wstring_view text);  // 0x82, as UTF-16 units
    void write(const std::wstring& text) { write(std::wstring_view(text)); }
    void write(const wchar_t* text) { write(std::wstring_view(text)); }
    void write(const std::vector<std::int64_t>& values);  // 0xC8
    void write(const std::vector<std::wstring>& values);  // 0x90 of wide strings
    template <enum_32 E>
    void write(E value) {
        write(static_cast<std::uint32_t>(value));
    }
    template <class T>
        requires(!enum_32<T>)
    void write(const T&) = delete;

    void read(std::uint8_t& value);
    void read(std::uint16_t& value);
    void read(std::uint32_t& value);
    void read(std::uint64_t& value);
    void read(bool& value);  // true for any non-zero byte
    void read(std::int32_t& value);
    void read(std::int64_t& value);
    void read(std::string& text);  // replaces the target
    void read(std::wstring& text);  // appends to the target
    void read(std::vector<std::int64_t>& values);  // replaces the target
    void read(std::vector<std::wstring>& values);  // replaces the target
    // Any 32-bit value is taken as it came, also outside the enumeration's range.
    template <enum_32 E>
    void read(E& value) {
        std::uint32_t raw = 0;
        read(raw);
        value = static_cast<E>(raw);
    }
    std::wstring read_wide_string();

    // Throws the empty-buffer error when the buffer has no byte at all, else the partial-buffer
    // error, when fewer than n bytes lie after the read position.
    void check_available(std::uint32_t n) const;
    void check_available(std::uint64_t n) const;

    // Checks and takes n raw bytes; the pointer stays valid until the next append.
    const std::uint8_t* take(std::size_t n);

    // Takes the tag byte and checks it (the read position stays past it on a mismatch).
    void expect_tag(value_tag tag);

private:
    std::uint64_t read_count();

    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// The calling thread's spare message memory. Memory given back to the system and taken again is
// faulted in page by page, which costs far more than the copy into it, so a thread keeps the bytes
// of its last large message for the next one instead of freeing them: take_spare_bytes() gives an
// empty vector with that capacity (or none), keep_spare_bytes() keeps a vector's capacity (not its
// bytes) for the next taker on this thread, up to spare_bytes_limit; more is freed.
inline constexpr std::size_t spare_bytes_limit = 0x400000;
std::vector<std::uint8_t> take_spare_bytes() noexcept;
void keep_spare_bytes(std::vector<std::uint8_t>&& bytes) noexcept;

namespace details {
// The 8 raw bytes of a count or an int64 payload.
void write_uint64_le(binary_stream& stream, std::uint64_t value);
// 4 raw bytes, least significant first.
std::uint32_t read_uint32_le(binary_stream& stream);
}  // namespace details

}  // namespace serialization
