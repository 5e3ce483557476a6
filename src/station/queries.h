#pragma once

// The two queries on the door station's contact table VideoTalkContact.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "station/digest_get.h"

namespace kt {

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};
};

struct Station {
  std::string address;   // host or host:port, inserted into URLs as it stands
  std::string password;  // of the "admin" account
  ClientOptions options;
};

// "http://" + `address` + `target`, refused ("URL rejected: ...") before
// anything is sent when the address is empty, holds white space or control
// characters, or names a host other than the one the Asterisk files will
// get for it.
tl::expected<std::string, std::string> query_url(std::string_view address, std::string_view target);

// The count from the first line that begins with "count=", or nothing when
// there is no such line or its value is not an unsigned 32-bit number.
std::optional<uint32_t> parse_record_count(std::string_view body);

// Asks the station how many contact records it holds: nothing when its
// answer holds no usable count.
tl::expected<std::optional<uint32_t>, FetchError> get_record_count(const Station& station,
                                                                   ExchangeObserver& observer);

// Fetches record `recno`: the record text and the status of the answer that
// carried it.
tl::expected<Answer, FetchError> get_contact_record(const Station& station, uint32_t recno,
                                                    ExchangeObserver& observer);

}  // namespace kt
