#include "station/http_client.h"

#include <array>

#include "base/expected.h"
#include "station/resolve.h"
#include "text/text.h"

namespace kt {
namespace {

using Clock = std::chrono::steady_clock;

// A record is a few hundred bytes; a station sending more is broken or
// hostile, and what it sends must not be held whole.
constexpr size_t kMaxBodyBytes = 1 << 20;
// libcurl refuses a head above 300 KB; trailers, which it does not count,
// get the same bound from us.
constexpr size_t kMaxHeaderBytes = size_t{300} * 1024;
// libcurl's own bound on one header line (CURL_MAX_HTTP_HEADER).
constexpr size_t kMaxHeaderLineBytes = size_t{100} * 1024;

struct Transfer {
  CURL* easy = nullptr;
  const std::function<AfterHead(const Head&)>* on_head = nullptr;
  Head head;
  bool head_done = false;
  bool dropped = false;
  Clock::time_point head_at;
  size_t header_bytes = 0;  // of the head being read, or of the trailers after it
  std::optional<std::string> too_large;
  std::string body;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * count;
  std::string_view line = text::without_line_end(std::string_view(data, total));
  if (!t->head_done && line.starts_with("HTTP/")) {
    t->head = Head{};  // a new answer begins (after a 1xx, for instance)
    t->header_bytes = 0;
  }
  t->header_bytes += total;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->too_large =
        std::string(t->head_done ? "the answer's trailers are" : "the answer's head is") +
        " larger than " + text::size_text(kMaxHeaderBytes);
    return 0;
  }
  if (t->head_done || line.starts_with("HTTP/")) return total;  // trailers are not ours to read
  if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->head.headers.push_back({std::string(line.substr(0, colon)),
                                 std::string(text::trim_blanks(line.substr(colon + 1)))});
    }
    return total;
  }

  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return total;  // interim answer; the real one follows
  t->head.status = code;
  t->head_done = true;
  t->head_at = Clock::now();
  t->header_bytes = 0;
  if ((*t->on_head)(t->head) == AfterHead::drop) {
    t->dropped = true;
    return 0;  // ends the transfer without reading the body
  }
  return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (t->body.size() + total > kMaxBodyBytes) {
    t->too_large = "the answer's body is larger than " + text::size_text(kMaxBodyBytes);
    return 0;
  }
  t->body.append(data, total);
  return total;
}

std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() == 1000) return "1 second";
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " milliseconds";
}

// Whether curl's failure means that the station did not answer at all.
bool is_no_answer(CURLcode code) {
  return code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_COULDNT_RESOLVE_HOST;
}

struct FreeList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using SList = std::unique_ptr<curl_slist, FreeList>;

tl::expected<SList, HttpError> header_list(const std::vector<std::string>& headers) {
  SList list;
  for (const std::string& h : headers) {
    curl_slist* grown = curl_slist_append(list.get(), h.c_str());
    if (grown == nullptr) return tl::unexpected(HttpError{"out of memory"});
    (void)list.release();  // now part of `grown`
    list.reset(grown);
  }
  return list;
}

// The address libcurl is to connect to, looked up by us within the same time
// as the head: libcurl's own lookup could hold the run far longer. Nothing
// for a host that is an address already.
tl::expected<SList, HttpError> resolve_entry(const Url& url, Clock::time_point deadline,
                                             std::chrono::milliseconds timeout) {
  if (is_numeric_host(url.host())) return SList{};
  auto addresses = resolve_host(url.host(), deadline);
  if (!addresses) {
    const LookupError& e = addresses.error();
    return tl::unexpected(HttpError{
        e.timed_out
            ? "the name " + url.host() + " was not resolved within " + describe_duration(timeout)
            : e.text,
        true});
  }
  std::string entry = url.host() + ":" + url.port() + ":";
  for (size_t i = 0; i < addresses->size(); ++i) entry += (i > 0 ? "," : "") + (*addresses)[i];
  SList resolved(curl_slist_append(nullptr, entry.c_str()));
  if (!resolved) return tl::unexpected(HttpError{"out of memory"});
  return resolved;
}

// Runs the transfer to its end, keeping our own deadlines to the
// millisecond: the head within the time-out of the send, the body within
// the time-out counted afresh from the head. Gives libcurl's result.
tl::expected<CURLcode, HttpError> drive(CURLM* multi, const Transfer& t, Clock::time_point start,
                                        std::chrono::milliseconds timeout) {
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return tl::unexpected(HttpError{curl_multi_strerror(mc)});
    if (running == 0) {
      CURLcode result = CURLE_OK;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      return result;
    }
    const Clock::time_point deadline = (t.head_done ? t.head_at : start) + timeout;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (t.head_done) {
        return tl::unexpected(
            HttpError{"the answer's body did not arrive within " + describe_duration(timeout)});
      }
      return tl::unexpected(HttpError{"no answer within " + describe_duration(timeout), true});
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(left.count()), nullptr);
    if (mc != CURLM_OK) return tl::unexpected(HttpError{curl_multi_strerror(mc)});
  }
}

// What a transfer that libcurl ended with `result` gives.
tl::expected<Response, HttpError> outcome(Transfer& t, CURLcode result, const char* error) {
  // Whatever befell a body that was never wanted, the answer was complete.
  if (t.dropped) return Response{std::move(t.head), std::nullopt};
  if (t.too_large) return tl::unexpected(HttpError{*t.too_large});
  if (result != CURLE_OK) {
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(result);
    // libcurl's only word for a header line over its limit.
    if (result == CURLE_OUT_OF_MEMORY && !t.head_done) {
      text = "a header line of the answer is longer than " + text::size_text(kMaxHeaderLineBytes) +
             " (libcurl: " + text + ")";
    }
    return tl::unexpected(HttpError{text, !t.head_done && is_no_answer(result)});
  }
  return Response{std::move(t.head), std::move(t.body)};
}

}  // namespace

tl::expected<HttpClient, std::string> HttpClient::create(std::chrono::milliseconds timeout) {
  HttpClient client;
  client.timeout_ = timeout;
  client.multi_.reset(curl_multi_init());
  client.easy_.reset(curl_easy_init());
  if (!client.multi_ || !client.easy_)
    return tl::unexpected(std::string("cannot create the HTTP client"));
  CURL* easy = client.easy_.get();
  // The door station is on the local network: plain HTTP, no proxy from the
  // environment, no redirects to anywhere else.
  bool ok = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
            // A connection of its own for every request: libcurl would send
            // a request again, credentials and all, when a kept connection
            // turns out closed, and a station may hold a kept one unserved.
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count())) ==
                CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  if (!ok) return tl::unexpected(std::string("cannot set up the HTTP client"));
  return client;
}

tl::expected<Response, HttpError> HttpClient::get(
    const Url& url, const std::vector<std::string>& headers,
    const std::function<AfterHead(const Head&)>& on_head) {
  CURL* easy = easy_.get();
  Transfer t;
  t.easy = easy;
  t.on_head = &on_head;
  const Clock::time_point start = Clock::now();

  KT_TRY_ASSIGN(auto list, header_list(headers));
  KT_TRY_ASSIGN(auto resolved, resolve_entry(url, start + timeout_, timeout_));
  std::array<char, CURL_ERROR_SIZE> error{};
  curl_easy_setopt(easy, CURLOPT_CURLU, url.handle());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolved.get());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error.data());

  if (CURLMcode mc = curl_multi_add_handle(multi_.get(), easy); mc != CURLM_OK) {
    return tl::unexpected(HttpError{curl_multi_strerror(mc)});
  }
  auto result = drive(multi_.get(), t, start, timeout_);
  curl_multi_remove_handle(multi_.get(), easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  if (!result) return tl::unexpected(result.error());
  return outcome(t, *result, error.data());
}

}  // namespace kt
