#pragma once

// What the Digest exchange needs of HTTP: one GET at a time, its head handed
// over before the body. The libcurl client is the one the tool ships; tests
// give the exchange answers from memory.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "station/url.h"

namespace kt {

struct Header {
  std::string name;   // as received
  std::string value;  // without surrounding blanks and line end
};

struct Head {
  long status = 0;
  std::vector<Header> headers;

  // The first header of that name (names compare without regard to case).
  const Header* find(std::string_view name) const;
};

// What to do once the head is in: read the body, or drop the answer unread
// (its connection goes with it).
enum class AfterHead { read_body, drop };

struct Response {
  Head head;
  std::optional<std::string> body;  // raw bytes; absent when the answer was dropped
};

struct HttpError {
  std::string text;
  // A time-out or a failed connection before any head arrived: the station
  // is not answering at all, as opposed to answering badly.
  bool no_answer = false;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends a GET with the given extra header lines ("Name: value"). `on_head`
  // sees the final head first and decides whether the body is read.
  virtual tl::expected<Response, HttpError> get(
      const Url& url, const std::vector<std::string>& headers,
      const std::function<AfterHead(const Head&)>& on_head) = 0;
};

}  // namespace kt
