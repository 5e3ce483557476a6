#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/fetch.h"
#include "station/transport.h"

namespace kt {

// Told what happens in an exchange as it happens, so the caller can show it:
// the first answer's status, then its challenge or the lack of one, then the
// second answer's status. A hook that returns false ends the exchange there
// (the caller knows why; the exchange fails with "stopped").
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  virtual bool first_status(long status) = 0;
  // Told as soon as the first head is in, before its body.
  virtual bool no_challenge() = 0;
  virtual bool challenge(std::string_view value) = 0;
  virtual bool second_status(long status) = 0;
};

// GETs `url` through `transport` in the HTTP Digest exchange as user
// "admin": a request without credentials, then, if the answer carries a
// challenge, one that answers it (the challenge's body is left unread, so the
// answer goes over a new connection). Gives the last answer's status and body.
tl::expected<Answer, FetchError> digest_get(Transport& transport, const std::string& password,
                                            const std::string& url, ExchangeObserver& observer);

}  // namespace kt
