#pragma once

#include <string>
#include <string_view>

namespace support {

// Text in double quotes with quotes, backslashes and control characters escaped, for debug forms.
std::string quoted(std::string_view text);

}  // namespace support
