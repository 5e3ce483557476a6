#include "station/url.h"

#include <initializer_list>
#include <optional>
#include <string_view>

namespace kt {
namespace {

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

}  // namespace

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

}  // namespace kt
