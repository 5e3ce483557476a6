#pragma once

#include <chrono>
#include <string>
#include <tl/expected.hpp>

#include "base/console.h"
#include "base/failure.h"

namespace kt {

// Why a fetch from the door station failed: the description for the report,
// and whether it was our own standard output that failed, not the station.
struct FetchError {
  std::string text;
  bool output = false;
};

// Turns a failed fetch into the fatal stop of the step that needed it; a failed
// write to standard output stays that, whatever step it happened in.
Stop fetch_stop(std::string message, const FetchError& error);

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};
};

// The answer that ended the exchange.
struct Answer {
  long status = 0;
  std::string body;  // decoded as UTF-8 with invalid bytes replaced
};

// GETs `url` through the HTTP Digest exchange as user "admin": a request
// without credentials, then, if the answer carries a challenge, one that
// answers it. Prints both statuses and the challenge on `out` and the
// warning for a missing challenge on `err`. Gives the last answer's body,
// decoded as UTF-8 with invalid bytes replaced.
tl::expected<std::string, FetchError> digest_get(const std::string& password,
                                                 const std::string& url, Console& out, Console& err,
                                                 const ClientOptions& options = {});

// The same, with the final answer's status beside its body, for callers to
// whom the status matters.
tl::expected<Answer, FetchError> digest_fetch(const std::string& password, const std::string& url,
                                              Console& out, Console& err,
                                              const ClientOptions& options = {});

}  // namespace kt
