/*
 * Implements binary_stream's encoding and decoding and the per-thread spare message memory. Each
 * fixed-size write builds its tag and payload in a small local array and appends it in one call.
 * Each read first takes and checks the tag through expect_tag, then takes the payload through
 * take, which is where every bounds check happens. Variable-length reads first take a count with
 * read_count. They check that count against the remaining bytes before any allocation or narrowing
 * cast, so a forged count fails before memory is reserved.
 */
#include "diag_core/binary_stream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

#include "diag_core/string_conversion.h"

namespace serialization {
namespace {

// The smallest element of a 0x90 list: an empty wide string (tag and count).
constexpr std::size_t smallest_list_item = 9;

// Folds from the highest byte down, so the result does not depend on host byte order: bytes {0x34,
// 0x12} with n = 2 give 0x1234.
std::uint64_t load_le(const std::uint8_t* bytes, std::size_t n) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = n; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

// Byte i gets bits 8i to 8i+7 and bits above n bytes are dropped: 0x1234 with n = 2 stores {0x34,
// 0x12}.
void store_le(std::uint8_t* bytes, std::uint64_t value, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The ids of a list read from their wire bytes in place, so a list is built in one pass: a
// vector sized first is zeroed first, a second pass over a list that may be a million ids.
class wire_int64_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::int64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::int64_t;

    wire_int64_iterator() = default;
    explicit wire_int64_iterator(const std::uint8_t* at) noexcept : at_(at) {}

    // Each dereference decodes 8 wire bytes on the fly, so no intermediate buffer exists.
    std::int64_t operator*() const noexcept { return static_cast<std::int64_t>(load_le(at_, 8)); }
    wire_int64_iterator& operator++() noexcept {
        at_ += 8;
        return *this;
    }
    wire_int64_iterator operator++(int) noexcept {
        const wire_int64_iterator before = *this;
        at_ += 8;
        return before;
    }
    // Equality compares only the byte pointers, so the end iterator must sit exactly count * 8
    // bytes past the start.
    bool operator==(const wire_int64_iterator& other) const noexcept = default;

private:
    const std::uint8_t* at_ = nullptr;
};

}  // namespace

void binary_stream::append(const void* data, std::size_t size) {
    const auto* first = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), first, first + size);
}

void binary_stream::check_available(std::uint32_t n) const { check_available(static_cast<std::uint64_t>(n)); }

// Measured against the unread bytes, not the whole buffer. A fully read non-empty buffer therefore
// gives the partial-buffer error, not the empty one.
void binary_stream::check_available(std::uint64_t n) const {
    if (n <= remaining()) return;
    if (bytes_.empty()) throw deserialization_empty_buffer_error();
    throw deserialization_partial_buffer_error();
}

// The position moves only after the check passes. The returned pointer aims into bytes_, so an
// append that reallocates invalidates it.
const std::uint8_t* binary_stream::take(std::size_t n) {
    check_available(static_cast<std::uint64_t>(n));
    const std::uint8_t* first = bytes_.data() + position_;
    position_ += n;
    return first;
}

void binary_stream::expect_tag(value_tag tag) {
    // take(1) advances before the comparison, so on a mismatch the tag byte counts as read.
    if (*take(1) != static_cast<std::uint8_t>(tag)) throw deserialization_type_error();
}

std::uint64_t binary_stream::read_count() { return load_le(take(8), 8); }

namespace {

template <class T>
void write_fixed(binary_stream& stream, value_tag tag, T value) {
    std::uint8_t bytes[1 + sizeof(T)];
    bytes[0] = static_cast<std::uint8_t>(tag);
    // Callers pass signed values already cast to unsigned, so int32 -1 arrives as 0xFFFFFFFF and
    // is stored as FF FF FF FF.
    store_le(bytes + 1, static_cast<std::uint64_t>(value), sizeof(T));
    stream.append(bytes, sizeof bytes);
}

template <class T>
T read_fixed(binary_stream& stream, value_tag tag) {
    stream.expect_tag(tag);
    // load_le reads exactly sizeof(T) bytes, so the cast back to T loses nothing.
    return static_cast<T>(load_le(stream.take(sizeof(T)), sizeof(T)));
}

}  // namespace

void binary_stream::write(std::uint8_t value) { write_fixed(*this, value_tag::uint8, value); }
void binary_stream::write(std::uint16_t value) { write_fixed(*this, value_tag::uint16, value); }
void binary_stream::write(std::uint32_t value) { write_fixed(*this, value_tag::uint32, value); }
void binary_stream::write(std::uint64_t value) { write_fixed(*this, value_tag::uint64, value); }
void binary_stream::write(bool value) {
    // Only 0xFF is written for true, while the reader accepts any non-zero byte.
    write_fixed(*this, value_tag::boolean, static_cast<std::uint8_t>(value ? 0xFF : 0x00));
}
void binary_stream::write(std::int32_t value) {
    write_fixed(*this, value_tag::int32, static_cast<std::uint32_t>(value));
}
void binary_stream::write(std::int64_t value) {
    write_fixed(*this, value_tag::int64, static_cast<std::uint64_t>(value));
}

void binary_stream::write(std::string_view text) {
    push_back(static_cast<std::uint8_t>(value_tag::narrow_string));
    details::write_uint64_le(*this, text.size());
    append(text.data(), text.size());
}

void binary_stream::write(std::wstring_view text) {
    // The count is taken from the converted bytes halved, so it counts UTF-16 units rather than
    // the input's characters.
    const std::string units = string_conversion::wide_to_utf16le(text);
    push_back(static_cast<std::uint8_t>(value_tag::wide_string));
    details::write_uint64_le(*this, units.size() / 2);
    append(units.data(), units.size());
}

void binary_stream::write(const std::vector<std::int64_t>& values) {
    // Sized once: a reply of a million ids is one allocation, not a growth per element. On a
    // little-endian host the ids already are their wire bytes and go in as one copy.
    bytes_.reserve(bytes_.size() + 9 + 8 * values.size());
    push_back(static_cast<std::uint8_t>(value_tag::int64_list));
    details::write_uint64_le(*this, values.size());
    if constexpr (std::endian::native == std::endian::little) {
        append(values.data(), values.size() * sizeof(std::int64_t));
    } else {
        for (const std::int64_t value : values) details::write_uint64_le(*this, static_cast<std::uint64_t>(value));
    }
}

void binary_stream::write(const std::vector<std::wstring>& values) {
    push_back(static_cast<std::uint8_t>(value_tag::item_list));
    details::write_uint64_le(*this, values.size());
    for (const auto& value : values) write(value);
}

void binary_stream::read(std::uint8_t& value) { value = read_fixed<std::uint8_t>(*this, value_tag::uint8); }
void binary_stream::read(std::uint16_t& value) { value = read_fixed<std::uint16_t>(*this, value_tag::uint16); }
void binary_stream::read(std::uint32_t& value) { value = read_fixed<std::uint32_t>(*this, value_tag::uint32); }
void binary_stream::read(std::uint64_t& value) { value = read_fixed<std::uint64_t>(*this, value_tag::uint64); }
void binary_stream::read(bool& value) { value = read_fixed<std::uint8_t>(*this, value_tag::boolean) != 0; }
void binary_stream::read(std::int32_t& value) {
    value = static_cast<std::int32_t>(read_fixed<std::uint32_t>(*this, value_tag::int32));
}
void binary_stream::read(std::int64_t& value) {
    value = static_cast<std::int64_t>(read_fixed<std::uint64_t>(*this, value_tag::int64));
}

void binary_stream::read(std::string& text) {
    expect_tag(value_tag::narrow_string);
    const std::uint64_t count = read_count();
    // Checked as a 64-bit value before the size_t cast, so where size_t is narrower a huge count
    // cannot wrap into a small take.
    check_available(count);
    const auto* first = reinterpret_cast<const char*>(take(static_cast<std::size_t>(count)));
    text.assign(first, static_cast<std::size_t>(count));
}

void binary_stream::read(std::wstring& text) {
    expect_tag(value_tag::wide_string);
    const std::uint64_t count = read_count();
    // By division: 2 * count wraps for counts of 2^63 and more. The tag and count were read, so
    // the buffer is not empty.
    if (count > remaining() / 2) throw deserialization_partial_buffer_error();
    const auto size = static_cast<std::size_t>(count) * 2;
    const auto* first = reinterpret_cast<const char*>(take(size));
    text += string_conversion::utf16le_to_wide(std::string_view(first, size));
}

std::wstring binary_stream::read_wide_string() {
    std::wstring text;
    read(text);
    return text;
}

void binary_stream::read(std::vector<std::int64_t>& values) {
    expect_tag(value_tag::int64_list);
    const std::uint64_t count = read_count();
    // For example, with 16 bytes left a count of 3 fails, since 16 / 8 = 2.
    if (count > remaining() / 8) throw deserialization_partial_buffer_error();
    const std::uint8_t* in = take(static_cast<std::size_t>(count) * 8);
    // A forward iterator range lets the vector measure the distance first and allocate once.
    values = std::vector<std::int64_t>(wire_int64_iterator(in), wire_int64_iterator(in + count * 8));
}

void binary_stream::read(std::vector<std::wstring>& values) {
    expect_tag(value_tag::item_list);
    const std::uint64_t count = read_count();
    // Each element checks its own bytes; the reservation only must not trust the count.
    std::vector<std::wstring> result;
    // Every element needs at least 9 bytes, so at most remaining / 9 can follow. With 90 bytes
    // left and a count of 2^40, only 10 slots are reserved.
    result.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / smallest_list_item)));
    for (std::uint64_t i = 0; i < count; ++i) result.push_back(read_wide_string());
    // The target is replaced only after every element has been read, so a failed read leaves it
    // unchanged.
    values = std::move(result);
}

namespace {
thread_local std::vector<std::uint8_t> spare_bytes;
}  // namespace

// Leaves this thread's spare empty, so a second taker before the next keep gets a vector with no
// capacity.
std::vector<std::uint8_t> take_spare_bytes() noexcept { return std::exchange(spare_bytes, {}); }

void keep_spare_bytes(std::vector<std::uint8_t>&& bytes) noexcept {
    // A vector is kept only when its capacity is within the limit and larger than the spare
    // already held. Holding 1 MiB, an incoming 2 MiB vector replaces it, while a 512 KiB one is
    // freed on return.
    if (bytes.capacity() > spare_bytes_limit || bytes.capacity() <= spare_bytes.capacity()) return;
    // clear keeps the capacity, so the next taker reuses the allocation without reading old bytes.
    bytes.clear();
    spare_bytes = std::move(bytes);
}

namespace details {

// No tag is written: counts and int64 payloads are bare 8 bytes.
void write_uint64_le(binary_stream& stream, std::uint64_t value) {
    std::uint8_t bytes[8];
    store_le(bytes, value, 8);
    stream.append(bytes, sizeof bytes);
}

std::uint32_t read_uint32_le(binary_stream& stream) {
    // Goes through take, so a short buffer throws the usual deserialization errors.
    return static_cast<std::uint32_t>(load_le(stream.take(4), 4));
}

}  // namespace details
}  // namespace serialization
