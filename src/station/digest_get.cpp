#include "station/digest_get.h"

#include <optional>

#include "station/digest.h"
#include "text/text.h"

namespace kt {
namespace {

tl::unexpected<FetchError> fail(std::string text) {
  return tl::unexpected(FetchError{std::move(text)});
}

// What an exchange ends with when the observer stopped it.
tl::unexpected<FetchError> stopped() { return fail("stopped"); }

}  // namespace

tl::expected<Answer, FetchError> digest_get(Transport& transport, const std::string& password,
                                            const std::string& url, ExchangeObserver& observer) {
  // Parsed once: the same handle is sent and gives the digest URI.
  auto parsed = Url::parse(url);
  if (!parsed) return fail(parsed.error());

  bool going = true;
  std::optional<std::string> challenge;
  auto first = transport.get(*parsed, {}, [&](const Head& head) {
    going = observer.first_status(head.status);
    if (const Header* h = head.find("WWW-Authenticate")) challenge = h->value;
    // Before the body: the warning must stand even if the body never comes.
    if (going && !challenge) going = observer.no_challenge();
    // A challenge's body is never read: the answer to it goes over a new
    // connection.
    return !going || challenge ? AfterHead::drop : AfterHead::read_body;
  });
  if (!going) return stopped();
  if (!first) {
    const HttpError& e = first.error();
    if (e.no_answer) return fail("Сервер по адресу " + url + " не отвечает: " + e.text);
    return fail(e.text);
  }
  if (!challenge) return Answer{first->head.status, text::utf8_lossy(first->body.value_or(""))};

  if (!text::is_visible_text(*challenge)) {
    return fail("the WWW-Authenticate header holds bytes that are not visible ASCII text");
  }
  if (!observer.challenge(*challenge)) return stopped();

  auto parsed_challenge = digest::parse_challenge(*challenge);
  if (!parsed_challenge) return fail(parsed_challenge.error());
  auto authorization = digest::answer(*parsed_challenge,
                                      digest::Request{"admin", password, "GET", parsed->target()});
  if (!authorization) return fail(authorization.error());
  if (!text::is_header_value(*authorization)) {
    return fail("the Digest answer cannot be sent as a header value");
  }

  auto second = transport.get(*parsed, {"Authorization: " + *authorization}, [&](const Head& head) {
    going = observer.second_status(head.status);
    return going ? AfterHead::read_body : AfterHead::drop;
  });
  if (!going) return stopped();
  if (!second) return fail(second.error().text);
  return Answer{second->head.status, text::utf8_lossy(second->body.value_or(""))};
}

}  // namespace kt
