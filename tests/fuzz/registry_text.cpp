// Fuzz target: the registry file's text form. A text that parses comes back byte for byte. Then
// keys and values made from the input are added to that document (or to an empty one), and its
// text parses again to the same values, names and types; a written file is never corrupt.
//
// Input: bytes 0-1 the length of the text (big-endian, cut to what there is), the text, then
// edits. An edit: a byte whose lowest bit picks set_value or add_key, the key, and for set_value
// the name, the type and the data. A key or name is a length byte (up to 23 characters), then
// characters: a byte below 0x80 is itself, a higher one and the two after it give a code point
// of up to 22 bits. Keys and names that the document refuses are skipped, as its callers must.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry_text.h"

namespace {

namespace registry = platform::registry;

class input {
public:
    input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ == size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    std::wstring text() {
        std::wstring out;
        for (std::size_t n = byte() % 24; n > 0 && !empty(); --n) {
            const std::uint8_t first = byte();
            if (first < 0x80) {
                out.push_back(static_cast<wchar_t>(first));
                continue;
            }
            const std::uint32_t high = first & 0x3F;
            const std::uint32_t middle = byte();
            out.push_back(static_cast<wchar_t>(high << 16 | middle << 8 | byte()));
        }
        return out;
    }

    std::vector<std::uint8_t> bytes(std::size_t count) {
        std::vector<std::uint8_t> out;
        while (count-- > 0 && !empty()) out.push_back(byte());
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

registry::value make_value(input& in) {
    registry::value v;
    v.name = in.text();
    const std::uint8_t kind = in.byte();
    static constexpr std::uint32_t types[] = {registry::type_none,   registry::type_sz,    registry::type_expand_sz,
                                              registry::type_binary, registry::type_dword, registry::type_qword};
    switch (kind % 8) {
        case 6: v.type = in.byte(); break;
        case 7: v.type = static_cast<std::uint32_t>(in.byte()) << 24 | in.byte() << 16 | in.byte() << 8 | in.byte(); break;
        default: v.type = types[kind % 6]; break;
    }
    if (v.type == registry::type_sz && kind & 0x80) {
        v.data = registry::text_data(in.text());  // the quoted form
    } else {
        v.data = in.bytes(in.byte());
    }
    return v;
}

bool same(const registry::value* a, const registry::value* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->name == b->name && a->type == b->type && a->data == b->data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t text_size = std::min<std::size_t>(static_cast<std::size_t>(data[0] << 8 | data[1]), size - 2);
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, text_size);
    std::optional<registry::document> parsed = registry::document::parse(text);
    if (parsed && parsed->serialize() != text) std::abort();
    registry::document document = parsed ? std::move(*parsed) : registry::document();

    input in(data + 2 + text_size, size - 2 - text_size);
    std::vector<std::pair<std::wstring, std::wstring>> values;
    std::vector<std::wstring> keys;
    for (int edits = 0; edits < 64 && !in.empty(); ++edits) {
        const bool add_key = in.byte() & 1;
        const std::wstring key = in.text();
        if (add_key) {
            if (!registry::is_valid_key_path(key)) continue;
            document.add_key(key);
            keys.push_back(key);
            continue;
        }
        registry::value v = make_value(in);
        if (!registry::is_valid_key_path(key) || !registry::is_valid_value_name(v.name)) continue;
        values.emplace_back(key, v.name);
        const registry::value expected = v;
        document.set_value(key, std::move(v));
        const registry::value* stored = document.find_value(key, expected.name);
        // The name may keep the case it was first written with; the rest is what was set.
        if (stored == nullptr || stored->type != expected.type || stored->data != expected.data) std::abort();
    }

    const std::string written = document.serialize();
    const std::optional<registry::document> again = registry::document::parse(written);
    if (!again || again->serialize() != written) std::abort();
    for (const auto& [key, name] : values) {
        if (!same(document.find_value(key, name), again->find_value(key, name))) std::abort();
    }
    for (const std::wstring& key : keys) {
        if (!again->key_exists(key)) std::abort();
    }
    return 0;
}
