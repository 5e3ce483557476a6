#pragma once

// A minimal HTTP/1.1 client over one libcurl easy handle: plain HTTP GETs,
// the answer's head handed over as soon as it has arrived (before the body
// is read), and separate time-outs for the head and for the body.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "station/transport.h"
#include "station/url.h"

namespace kt {

class HttpClient final : public Transport {
 public:
  static tl::expected<HttpClient, std::string> create(std::chrono::milliseconds timeout);

  // Every request goes over a connection of its own, closed after the answer.
  tl::expected<Response, HttpError> get(
      const Url& url, const std::vector<std::string>& headers,
      const std::function<AfterHead(const Head&)>& on_head) override;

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
