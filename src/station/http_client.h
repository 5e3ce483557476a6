#pragma once

// A minimal HTTP/1.1 client over one libcurl easy handle: plain HTTP GETs,
// the answer's head handed over as soon as it has arrived (before the body
// is read), and separate time-outs for the head and for the body.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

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

// An URL parsed once, so that what is signed and what is sent cannot differ.
class Url {
 public:
  static tl::expected<Url, std::string> parse(const std::string& text);
  // The request target: path, and "?" with the query when there is one.
  const std::string& target() const { return target_; }
  // The host, as libcurl will connect to it (an IPv6 literal in brackets).
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }  // the default one when none is given
  CURLU* handle() const { return handle_.get(); }

 private:
  struct Free {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
  };
  std::unique_ptr<CURLU, Free> handle_;
  std::string target_;
  std::string host_;
  std::string port_;
};

class HttpClient {
 public:
  static tl::expected<HttpClient, std::string> create(std::chrono::milliseconds timeout);

  // Sends a GET with the given extra header lines ("Name: value"). `on_head`
  // sees the final head first and decides whether the body is read. Every
  // request goes over a connection of its own, closed after the answer.
  tl::expected<Response, HttpError> get(const Url& url, const std::vector<std::string>& headers,
                                        const std::function<AfterHead(const Head&)>& on_head);

 private:
  struct FreeEasy {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct FreeMulti {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
  };
  HttpClient() = default;

  // The multi handle drives the transfer so that our own deadlines are kept
  // to the millisecond; it is released after the easy handle.
  std::unique_ptr<CURLM, FreeMulti> multi_;
  std::unique_ptr<CURL, FreeEasy> easy_;
  std::chrono::milliseconds timeout_{};
};

}  // namespace kt
