#pragma once

// What a fetch from the door station gives: the answer, or why there is
// none. Both the client and the walk over the records speak of it.

#include <string>

namespace kt {

// Why a fetch from the door station failed: the description for the report.
struct FetchError {
  std::string text;
};

// The answer that ended the exchange.
struct Answer {
  long status = 0;
  std::string body;  // decoded as UTF-8 with invalid bytes replaced
};

}  // namespace kt
