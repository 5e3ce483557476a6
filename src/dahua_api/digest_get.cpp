/*
 * Fetches a URL in at most two sends through one HttpClient, printing progress while the answers
 * arrive. The callback of the first send keeps the challenge and decides whether the body is worth
 * reading; the digest functions then turn that challenge into the Authorization value of the
 * second send. Each step that fails returns at once with a FetchError, whose kind later tells
 * fetch_stop how to word the stop. After each send a failed console write is looked at before the
 * HTTP result, because it may be the very reason the body was dropped.
 */
#include "dahua_api/digest_get.h"

#include <strings.h>

#include <optional>

#include "dahua_api/digest.h"
#include "dahua_api/http_client.h"
#include "dahua_api/status.h"
#include "text/text.h"

namespace kt {
namespace {

using Kind = FetchError::Kind;

tl::unexpected<FetchError> fail(Kind kind, std::string text) {
  return tl::unexpected(FetchError{kind, std::move(text)});
}

// Header names are compared without regard to case, as HTTP requires, and the first match wins.
// The pointer leads into `head`, so the value has to be copied before the head goes away.
const Header* find_header(const Head& head, const char* name) {
  for (const Header& h : head.headers) {
    if (strcasecmp(h.name.c_str(), name) == 0) return &h;
  }
  return nullptr;
}

// Bytes of 0x80 and above fail whether char is signed or not: as negative values they are below
// 0x20, as positive ones above 0x7E. An empty value passes.
bool is_visible_text(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Looser than is_visible_text: the cast lets bytes of 0x80 and above through, so a non-ASCII
// answer can still be sent. Control bytes are refused because a CR or LF would end the header
// early.
bool is_header_value(std::string_view value) {
  for (char c : value) {
    if ((c != '\t' && static_cast<unsigned char>(c) < 0x20) || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

Stop fetch_stop(std::string message, const FetchError& error) {
  // The caller's message is dropped here, since the step it names did not cause the failure.
  if (error.kind == Kind::output) return output_stop(error.text);
  return Stop{std::move(message), error.text};
}

tl::expected<std::string, FetchError> digest_get(const std::string& password,
                                                 const std::string& url, Console& out, Console& err,
                                                 const ClientOptions& options) {
  auto client = HttpClient::create(options.timeout);
  if (!client) return fail(Kind::client, client.error());
  // Parsed once: the same handle is sent and gives the digest URI.
  auto parsed = Url::parse(url);
  if (!parsed) return fail(Kind::invalid_url, parsed.error());

  // Status lines go out as soon as a head arrives; a failed write ends it.
  std::optional<FetchError> print_error;
  // The first write error is kept and later calls do nothing, so the callbacks can print without
  // checking and the error is picked up after the send.
  auto print = [&](const std::string& text) {
    if (print_error) return;
    if (auto written = out.write(text); !written)
      print_error = FetchError{Kind::output, written.error()};
  };

  std::optional<std::string> challenge;
  auto first = client->get(*parsed, {}, [&](const Head& head) {
    print("Первый статус: " + status_text(head.status) + "\n");
    if (const Header* h = find_header(head, "WWW-Authenticate")) challenge = h->value;
    // Once there is a challenge, this answer's body is of no use; it is read only when it will be
    // the final result.
    return challenge || print_error ? AfterHead::drop : AfterHead::read_body;
  });
  if (print_error) return tl::unexpected(*print_error);
  if (!first) {
    const HttpError& e = first.error();
    // Only a failure before any head arrived counts as no answer. A time-out in the middle of the
    // body becomes Kind::client, as the server did respond.
    if (!e.head_received && e.kind != HttpError::Kind::other) {
      return fail(Kind::no_answer, "Сервер по адресу " + url + " не отвечает: " + e.text);
    }
    return fail(Kind::client, e.text);
  }
  // The status is not looked at: without a challenge even an error page is returned as the result.
  if (!challenge) {
    // Nothing useful can be done about a failed warning on standard error.
    (void)err.write("Сервер не прислал WWW-Authenticate (возможно, там не Digest Auth?)\n");
    return text::utf8_lossy(first->body.value_or(""));
  }

  if (!is_visible_text(*challenge)) {
    return fail(Kind::challenge_not_text,
                "the WWW-Authenticate header holds bytes that are not visible ASCII text");
  }
  print("WWW-Authenticate: " + *challenge + "\n");
  if (print_error) return tl::unexpected(*print_error);

  auto parsed_challenge = digest::parse_challenge(*challenge);
  if (!parsed_challenge) return fail(Kind::digest, parsed_challenge.error());
  // The digest covers the request target, so it comes from the same parsed URL that is sent.
  auto authorization = digest::answer(*parsed_challenge,
                                      digest::Request{"admin", password, "GET", parsed->target()});
  if (!authorization) return fail(Kind::digest, authorization.error());
  if (!is_header_value(*authorization)) {
    return fail(Kind::invalid_header_value, "the Digest answer cannot be sent as a header value");
  }

  // Answers a challenge only once. If this send is refused too, its body is still returned as a
  // success, and the caller has to recognise it.
  auto second = client->get(*parsed, {"Authorization: " + *authorization}, [&](const Head& head) {
    print("Второй статус: " + status_text(head.status) + "\n");
    return print_error ? AfterHead::drop : AfterHead::read_body;
  });
  if (print_error) return tl::unexpected(*print_error);
  if (!second) return fail(Kind::client, second.error().text);
  return text::utf8_lossy(second->body.value_or(""));
}

}  // namespace kt
