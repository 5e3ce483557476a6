// A WWW-Authenticate value as the door station (or anything on its address)
// sends it, through the challenge parser and the Digest responder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "station/digest.h"
#include "text/text.h"

namespace {

using kt::digest::Algorithm;
using kt::digest::Challenge;

// Quotes and backslashes in what the answer quotes, as a user may type them.
const kt::digest::Request kRequest{
    "ad\"min\\", "pass\"word", "GET",
    "/cgi-bin/recordUpdater.cgi?action=get&name=VideoTalkContact&recno=0&x=\"q\\"};
constexpr std::string_view kCnonce = "0a4f113b";

bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value = kt::fuzz::as_text(data, size);
  const kt::fuzz::Checker check(value);

  auto challenge = kt::digest::parse_challenge(value);
  if (!challenge) {
    check(!challenge.error().empty(), "a refused challenge says why");
    return 0;
  }
  auto answer = kt::digest::answer(*challenge, kRequest, kCnonce);
  check(answer.has_value(), "a parsed challenge is answered", answer ? "" : answer.error());
  const std::string& authorization = *answer;

  check(authorization.starts_with("Digest "), "the answer is a Digest credential", authorization);
  if (kt::text::is_visible_text(value)) {
    check(kt::text::is_header_value(authorization),
          "the answer to a visible-ASCII challenge is a valid header value", authorization);
  }

  // The credentials use the auth-param syntax of a challenge, so the parser
  // reads them back.
  auto back = kt::digest::parse_challenge(authorization);
  check(back.has_value(), "the answer parses as a Digest challenge",
        authorization + (back ? "" : " -> " + back.error()));
  check(back->realm == challenge->realm, "the answer carries the realm", authorization);
  check(back->nonce == challenge->nonce, "the answer carries the nonce", authorization);
  check(back->opaque == challenge->opaque, "the answer carries the opaque, only when there was one",
        authorization);
  check(back->algorithm_name == challenge->algorithm_name && back->session == challenge->session,
        "the answer names the algorithm as the challenge did", authorization);
  check(back->qop == challenge->qop, "the answer names the chosen qop", authorization);
  check(back->userhash == challenge->userhash, "the answer says whether the user name is hashed",
        authorization);

  // The response comes last, as lower-case hex of the algorithm's length.
  const size_t hex_length = challenge->algorithm == Algorithm::md5 ? 32 : 64;
  const std::string_view key = ", response=\"";
  const size_t at = authorization.rfind(key);
  check(at != std::string::npos && authorization.size() == at + key.size() + hex_length + 1 &&
            authorization.back() == '"' &&
            is_lower_hex(std::string_view(authorization).substr(at + key.size(), hex_length)),
        "the answer ends with the response digest", authorization);

  auto again = kt::digest::answer(*challenge, kRequest, kCnonce);
  check(again && *again == authorization, "the same client nonce gives the same answer");
  return 0;
}
