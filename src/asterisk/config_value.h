#pragma once

#include <string>
#include <string_view>

namespace kt {

// `value` as it must stand in an Asterisk configuration file to be read back
// as itself: Asterisk takes an unescaped ";" for the start of a comment (a
// password "abc;def" would be read as "abc"), and "\;" for a ";". Every
// other byte stands as it is.
std::string config_value(std::string_view value);

}  // namespace kt
