#include "station/http_client.h"

#include <array>
#include <initializer_list>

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
    t->too_large = t->head_done ? "the answer's trailers are larger than 300 KB"
                                : "the answer's head is larger than 300 KB";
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
    t->too_large = "the answer's body is larger than 1 MiB";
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

// A part of a parsed URL, or nothing when the URL has none.
std::optional<std::string> part_of(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string value = text;
  curl_free(text);
  return value;
}

// libcurl sends bytes above 0x7E in a path percent-encoded, but not in a
// query; encoding them ourselves leaves nothing for it to change.
std::string encode_non_ascii(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x7F) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

struct FreeList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

const Header* Head::find(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::iequals(h.name, name)) return &h;
  }
  return nullptr;
}

tl::expected<Url, std::string> Url::parse(const std::string& text) {
  Url url;
  url.handle_.reset(curl_url());
  if (!url.handle_) return tl::unexpected(std::string("out of memory"));
  CURLU* h = url.handle();
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    // With an "@" the text may hold a password: it is not repeated then.
    const std::string shown = text.find('@') == std::string::npos ? " (" + text + ")" : "";
    return tl::unexpected("URL rejected: " + std::string(curl_url_strerror(rc)) + shown);
  }
  if (part_of(h, CURLUPART_USER) || part_of(h, CURLUPART_PASSWORD)) {
    return tl::unexpected(std::string(
        "URL rejected: it holds user info (name:password@), which would be sent in clear"));
  }
  if (part_of(h, CURLUPART_FRAGMENT)) {
    return tl::unexpected(
        std::string("URL rejected: it holds a fragment (#...), which is never sent"));
  }
  url.host_ = part_of(h, CURLUPART_HOST).value_or("");
  url.port_ = part_of(h, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("80");
  // The request target, read back as libcurl holds it (it normalises
  // percent-encodings), is then what goes on the wire byte for byte, so that
  // the digest URI signed for it is the same.
  for (CURLUPart part : {CURLUPART_PATH, CURLUPART_QUERY}) {
    std::optional<std::string> raw = part_of(h, part);
    if (!raw) continue;
    const std::string encoded = encode_non_ascii(*raw);
    if (encoded != *raw) {
      if (curl_url_set(h, part, encoded.c_str(), 0) != CURLUE_OK) {
        return tl::unexpected(std::string("URL rejected: its path or query cannot be encoded"));
      }
      raw = part_of(h, part);
    }
    url.target_ += (part == CURLUPART_QUERY ? "?" : "") + raw.value_or("");
  }
  return url;
}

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
  CURLM* multi = multi_.get();
  Transfer t;
  t.easy = easy;
  t.on_head = &on_head;

  curl_slist* raw_list = nullptr;
  for (const std::string& h : headers) {
    curl_slist* grown = curl_slist_append(raw_list, h.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(raw_list);
      return tl::unexpected(HttpError{"out of memory"});
    }
    raw_list = grown;
  }
  const std::unique_ptr<curl_slist, FreeList> list(raw_list);
  const Clock::time_point start = Clock::now();

  // A name is looked up by us, within the same time as the head: libcurl's
  // lookup could hold the run far longer.
  std::unique_ptr<curl_slist, FreeList> resolved;
  if (!is_numeric_host(url.host())) {
    auto addresses = resolve_host(url.host(), start + timeout_);
    if (!addresses) {
      const LookupError& e = addresses.error();
      return tl::unexpected(HttpError{
          e.timed_out
              ? "the name " + url.host() + " was not resolved within " + describe_duration(timeout_)
              : e.text,
          true});
    }
    std::string entry = url.host() + ":" + url.port() + ":";
    for (size_t i = 0; i < addresses->size(); ++i) entry += (i > 0 ? "," : "") + (*addresses)[i];
    resolved.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolved) return tl::unexpected(HttpError{"out of memory"});
  }
  std::array<char, CURL_ERROR_SIZE> error{};
  curl_easy_setopt(easy, CURLOPT_CURLU, url.handle());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolved.get());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error.data());

  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return tl::unexpected(HttpError{curl_multi_strerror(mc)});
  }
  CURLcode result = CURLE_OK;
  std::optional<HttpError> failure;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = HttpError{curl_multi_strerror(mc)};
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // The head must come within the time-out of the send, the body within
    // the time-out counted afresh from the head.
    const Clock::time_point deadline = (t.head_done ? t.head_at : start) + timeout_;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failure =
          t.head_done
              ? HttpError{"the answer's body did not arrive within " + describe_duration(timeout_)}
              : HttpError{"no answer within " + describe_duration(timeout_), true};
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(left.count()), nullptr);
    if (mc != CURLM_OK) {
      failure = HttpError{curl_multi_strerror(mc)};
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);

  if (failure) return tl::unexpected(*failure);
  // Whatever befell a body that was never wanted, the answer was complete.
  if (t.dropped) return Response{std::move(t.head), std::nullopt};
  if (t.too_large) return tl::unexpected(HttpError{*t.too_large});
  if (result != CURLE_OK) {
    std::string text = error[0] != '\0' ? error.data() : curl_easy_strerror(result);
    // libcurl's only word for a header line over its 100 KB limit.
    if (result == CURLE_OUT_OF_MEMORY && !t.head_done) {
      text = "a header line of the answer is longer than 100 KB (libcurl: " + text + ")";
    }
    return tl::unexpected(HttpError{text, !t.head_done && is_no_answer(result)});
  }
  return Response{std::move(t.head), std::move(t.body)};
}

}  // namespace kt
