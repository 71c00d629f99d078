/*
 * Provides the application's hooks for deserialize_exception and for error categories. The two
 * throwers rebuild an exception from its wire name or return false, which passes the name on to
 * the standard table. The category resolver maps a category's name to an error code in the
 * application or win32 category.
 */
#include "common/rpc_light_exceptions.h"

#include "error_lib/application_exception.h"
#include "error_lib/win32_error.h"

namespace rpc_light {

bool application_exceptions_thrower(const std::string& wire_name, serialization::binary_stream& in,
                                    category_resolver resolver) {
    // A known name ends in a throw, and false is returned only for names this function leaves
    // alone.
    if (wire_name == "common::application_exception") throw common::application_exception::deserialize(in, resolver);
    if (wire_name == "win32::exception") throw win32::exception::deserialize(in, resolver);
    return false;
}

// "win32::exception" is not recognized here, and since the standard table lacks it too, such a
// reply ends in the unknown-name error.
bool application_only_exceptions_thrower(const std::string& wire_name, serialization::binary_stream& in,
                                         category_resolver resolver) {
    if (wire_name == "common::application_exception") throw common::application_exception::deserialize(in, resolver);
    return false;
}

// Categories are matched by their name() text. For an unknown name, the function returns false and
// leaves `code` untouched.
bool application_category_resolver(int value, const std::string& category_name, std::error_code& code) {
    if (category_name == common::get_application_category().name()) {
        code = common::make_application_error_code(value);
        return true;
    }
    if (category_name == win32::get_win32_category().name()) {
        code = win32::make_error_code(value);
        return true;
    }
    return false;
}

}  // namespace rpc_light
