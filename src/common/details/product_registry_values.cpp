#include "common/product_registry_values.h"

#include <vector>

#include "common/nearest_name.h"

namespace product_registry_values {

const value_description* find_value(key_kind key, std::wstring_view name) {
    for (const value_description& value : all_values) {
        if (value.key == key && nearest_name::equal_ignoring_case(value.name, name)) return &value;
    }
    return nullptr;
}

std::wstring nearest_known_name(key_kind key, std::wstring_view name) {
    std::vector<std::wstring_view> names;
    for (const value_description& value : all_values) {
        if (value.key == key) names.emplace_back(value.name);
    }
    return nearest_name::find_nearest(name, names);
}

}  // namespace product_registry_values
