#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <tl/expected.hpp>

namespace kt {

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

}  // namespace kt
