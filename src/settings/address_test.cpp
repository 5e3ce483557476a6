/*
 * Checks host extraction against a table of addresses with and without port, path and brackets.
 */
#include "settings/address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kt {
namespace {

TEST(DoorStationHost, IsTheAddressWithoutHttpPortOrPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.108", "192.168.1.108"},
      {"192.168.1.108:8080", "192.168.1.108"},
      {"intercom.local:81", "intercom.local"},
      {"10.0.0.5/vto", "10.0.0.5"},
      {"10.0.0.5:81/vto?x=1", "10.0.0.5"},
      {"[fe80::1]:8080", "[fe80::1]"},
      {"[fe80::1]", "[fe80::1]"},
      {"[fe80::1", "[fe80::1"},
      {"host:", "host"},
      {"", ""},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(door_station_host(address), host) << address;
}

}  // namespace
}  // namespace kt
