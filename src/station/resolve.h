#pragma once

// Name resolution with a deadline. The system's resolver may wait far longer
// than a run allows for one answer (a silent name server costs minutes, with
// the retries of resolv.conf and its search domains). libcurl joins its own
// resolver thread before a transfer ends unless CURLOPT_QUICK_EXIT lets it go,
// and even then it reports a failed look-up without the system's reason. Our
// thread is left to finish on its own.

#include <chrono>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace kt {

struct LookupError {
  std::string text;
  bool timed_out = false;
};

// The numeric addresses of `host` (IPv6 ones in brackets), in the system's
// order, or why there are none by `deadline`.
tl::expected<std::vector<std::string>, LookupError> resolve_host(
    const std::string& host, std::chrono::steady_clock::time_point deadline);

// Whether `host` (as a URL holds it) is an address already, with nothing to
// look up.
bool is_numeric_host(const std::string& host);

}  // namespace kt
