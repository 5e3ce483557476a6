/*
 * Command-line options, HTTP and Digest text, record bodies and the way a failure ends the
 * process. What one peer writes with quoted() the other undoes through parse_params(), and both
 * run digest_response() over the same pieces, so a response matches only when ha1, nonce, cnonce,
 * method and target agree byte for byte. An absent header or parameter, or text that is not a
 * number, comes back as an empty optional for the caller to judge. Bad options and failing system
 * or crypto calls end the process through fail() or fail_errno() instead.
 */
#include "bench_common.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, so 0xAF becomes "af". Digest responses are compared as text, so both peers
    // depend on the lower-case digits.
    hex += kDigits[bytes[i] >> 4U];
    hex += kDigits[bytes[i] & 0x0FU];
  }
  return hex;
}

// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// A quoted string from its opening quote on; `at` ends past the closing one.
std::string unquote(std::string_view text, std::size_t& at) {
  std::string value;
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    // The character after a backslash is taken as it is, so an escaped quote does not end the
    // string. A backslash that ends the text stands for itself.
    if (text[at] == '\\' && at + 1 < text.size()) {
      ++at;
    }
    value += text[at];
  }
  ++at;
  return value;
}

}  // namespace

void fail(std::string_view what) {
  // The precision bounds the output, since a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

void fail_errno(std::string_view what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
               std::strerror(errno));
  std::exit(1);
}

Options::Options(int argc, char** argv, const std::vector<std::string_view>& known) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string_view name = arg.starts_with("--") ? arg.substr(2) : std::string_view();
    // A word without "--" has an empty name by now and is refused like an unknown one.
    if (i + 1 >= argc || std::find(known.begin(), known.end(), name) == known.end()) {
      fail("unknown option or option without a value: " + std::string(arg));
    }
    // A repeated option keeps its last value.
    values_[std::string(name)] = argv[i + 1];
  }
}

std::string Options::text(std::string_view name, std::optional<std::string_view> fallback) const {
  const auto found = values_.find(name);
  if (found != values_.end()) {
    return found->second;
  }
  if (!fallback) {
    fail("missing option --" + std::string(name));
  }
  return std::string(*fallback);
}

std::uint64_t Options::number(std::string_view name, std::optional<std::uint64_t> fallback) const {
  const auto found = values_.find(name);
  // The fallback covers only an absent option: a given one must parse, and with neither, text()
  // ends the process.
  if (found == values_.end() && fallback) {
    return *fallback;
  }
  const auto value = parse_decimal(text(name));
  if (!value) {
    fail("--" + std::string(name) + " takes a decimal number");
  }
  return *value;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes no sign or leading space for an unsigned value and reports overflow; the
  // check on ptr also refuses a tail, as in "12a".
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + '"';
}

std::string md5_hex(std::string_view text) {
  // Fetched once: the implicit fetch behind EVP_md5() costs on every call.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned size = 0;
  if (md == nullptr || EVP_Digest(text.data(), text.size(), out.data(), &size, md, nullptr) != 1) {
    fail("MD5 failed");
  }
  return to_hex(out.data(), size);
}

std::string random_hex(std::size_t bytes) {
  std::array<unsigned char, 64> raw{};
  // The size is tested first, so that RAND_bytes cannot write past the 64 bytes of the array.
  if (bytes > raw.size() || RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    fail("no random bytes");
  }
  return to_hex(raw.data(), bytes);
}

std::string record_text(std::uint64_t k) {
  // Rooms run from 1 to 60000 and then repeat, and every tenth record gets a suffix on its long
  // number. k = 9 gives RecNo 10, long number 10#99 and short number 10; k = 60009 gives the same
  // two numbers under RecNo 60010.
  const std::string room = std::to_string(k % 60000 + 1);
  const std::string number = k % 10 == 9 ? room + "#99" : room;
  return "record.RecNo=" + std::to_string(k + 1) +
         "\r\nrecord.Type=VTH\r\nrecord.VTLongNumber=" + number +
         "\r\nrecord.VTShortNumber=" + room + "\r\n";
}

std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    // The last header has no line break after it when the caller cut the head at the blank line;
    // it then ends with the text.
    const std::size_t end = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      return trim(line.substr(colon + 1));
    }
    at = end < head.size() ? end : std::string_view::npos;
  }
  return std::nullopt;
}

Params parse_params(std::string_view text) {
  Params params;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (is_space(text[at]) || text[at] == ',')) {
      ++at;
    }
    // Each round moves past one equals sign, so the loop ends; a tail without one is dropped.
    const std::size_t equals = text.find('=', at);
    if (equals == std::string_view::npos) {
      break;
    }
    std::string name(trim(text.substr(at, equals - at)));
    for (char& c : name) {
      c = lower(c);
    }
    at = equals + 1;
    while (at < text.size() && is_space(text[at])) {
      ++at;
    }
    std::string value;
    if (at < text.size() && text[at] == '"') {
      // A comma inside the quotes belongs to the value: realm="a, b", qop=auth gives two
      // parameters, not three.
      value = unquote(text, at);
    } else {
      const std::size_t end = std::min(text.find(',', at), text.size());
      value = trim(text.substr(at, end - at));
      at = end;
    }
    params.emplace_back(std::move(name), std::move(value));
  }
  return params;
}

// The first match wins. Keys are stored in lower case, so `name` must be too, and the result
// points into `params`, which has to outlive it.
std::optional<std::string_view> param(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

// MD5 over ha1:nonce:00000001:cnonce:auth:ha2, where ha2 is the MD5 of method:target. Both hashes
// go in as hex text, not as raw bytes.
std::string digest_response(std::string_view ha1, std::string_view nonce, std::string_view cnonce,
                            std::string_view method, std::string_view target) {
  std::string ha2_text(method);
  ha2_text += ':';
  ha2_text += target;
  std::string text(ha1);
  for (const std::string_view part : {nonce, kNonceCount, cnonce, std::string_view("auth")}) {
    text += ':';
    text += part;
  }
  text += ':';
  text += md5_hex(ha2_text);
  return md5_hex(text);
}

void set_no_delay(int fd) {
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    fail_errno("TCP_NODELAY");
  }
}

}  // namespace bench
