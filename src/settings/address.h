#pragma once

#include <string_view>

namespace kt {

// The host that `ip_intercom` names: the address without an HTTP port or
// path ("192.168.1.108:8080" gives "192.168.1.108"; an IPv6 literal keeps
// its brackets). The door station's HTTP queries go to this host, and its
// SIP side is reached there too; a bare address stays as it is.
std::string_view door_station_host(std::string_view ip_intercom);

}  // namespace kt
