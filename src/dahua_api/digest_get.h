#pragma once

#include <chrono>
#include <string>
#include <tl/expected.hpp>

#include "common/console.h"
#include "common/failure.h"

namespace kt {

struct FetchError {
  enum class Kind {
    no_answer,             // time-out or no connection on the first send
    client,                // any other failure of the HTTP client
    invalid_url,           // the URL parser refused the URL
    challenge_not_text,    // WWW-Authenticate with bytes other than visible ASCII
    digest,                // the challenge cannot be answered
    invalid_header_value,  // the answer cannot be sent as a header
    output,                // standard output could not be written
  };
  Kind kind;
  std::string text;
};

// Turns a failed fetch into the fatal stop of the step that needed it; a failed
// write to standard output stays that, whatever step it happened in.
Stop fetch_stop(std::string message, const FetchError& error);

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};
};

// GETs `url` through the HTTP Digest exchange as user "admin": a request
// without credentials, then, if the answer carries a challenge, one that
// answers it. Prints both statuses and the challenge on `out` and the
// warning for a missing challenge on `err`. Gives the last answer's body,
// decoded as UTF-8 with invalid bytes replaced.
tl::expected<std::string, FetchError> digest_get(const std::string& password,
                                                 const std::string& url, Console& out, Console& err,
                                                 const ClientOptions& options = {});

}  // namespace kt
