#pragma once

// HTTP Digest access authentication (RFC 7616, RFC 2617), client side:
// parses a WWW-Authenticate challenge and computes the Authorization answer.
// Pure: no I/O beyond asking OpenSSL for a fresh client nonce.
//
// Why our own and not libcurl's CURLAUTH_DIGEST: the libcurl of Debian 12
// (7.88) signs SHA-512-256 challenges with plain SHA-256, so a station that
// asks for SHA-512-256 would refuse every answer; the fix came only in a much
// later upstream release. Our answers are also byte-exact and testable (the
// client nonce can be given), which door stations with picky parsers need.

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/hash.h"

namespace kt::digest {

enum class Qop { none, auth, auth_int };

struct Challenge {
  std::string realm;
  std::string nonce;
  std::optional<std::string> opaque;
  std::string algorithm_name;  // as the server spelled it; empty when absent (MD5)
  Algorithm algorithm = Algorithm::md5;
  bool session = false;  // a "-sess" algorithm
  Qop qop = Qop::none;
  bool userhash = false;
};

// Parses a WWW-Authenticate value (one or more challenges) and takes its
// first Digest challenge. The error describes what made it unusable.
tl::expected<Challenge, std::string> parse_challenge(std::string_view header_value);

// The door station's identity in what kt-dahua-set printed: the realm of
// the first challenge it shows (tool::printed_challenge), if that parses.
std::optional<std::string> printed_realm(std::string_view tool_output);

struct Request {
  std::string_view user;
  std::string_view password;
  std::string_view method;
  std::string_view uri;
};

// The Authorization value answering `challenge`, with nc 00000001 and the
// given client nonce. The body is always empty here, which auth-int covers.
tl::expected<std::string, std::string> answer(const Challenge& challenge, const Request& request,
                                              std::string_view cnonce);

// The same, with a fresh random client nonce.
tl::expected<std::string, std::string> answer(const Challenge& challenge, const Request& request);

}  // namespace kt::digest
