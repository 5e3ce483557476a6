/*
 * Cuts the host out of an address by its delimiters alone, without validating it.
 */
#include "settings/address.h"

namespace kt {

std::string_view door_station_host(std::string_view ip_intercom) {
  std::string_view authority = ip_intercom.substr(0, ip_intercom.find_first_of("/?#"));
  // An IPv6 literal holds colons itself, so brackets are handled before the port.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace kt
