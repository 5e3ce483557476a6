#include "station/digest_get.h"

#include <optional>

#include "station/digest.h"
#include "station/http_client.h"
#include "station/status.h"
#include "text/text.h"

namespace kt {
namespace {

tl::unexpected<FetchError> fail(std::string text) {
  return tl::unexpected(FetchError{std::move(text)});
}

}  // namespace

Stop fetch_stop(std::string message, const FetchError& error) {
  if (error.output) return output_stop(error.text);
  return Stop{std::move(message), error.text};
}

tl::expected<Answer, FetchError> digest_fetch(const std::string& password, const std::string& url,
                                              Console& out, Console& err,
                                              const ClientOptions& options) {
  auto client = HttpClient::create(options.timeout);
  if (!client) return fail(client.error());
  // Parsed once: the same handle is sent and gives the digest URI.
  auto parsed = Url::parse(url);
  if (!parsed) return fail(parsed.error());

  // Status lines go out as soon as a head arrives; a failed write ends it.
  std::optional<FetchError> print_error;
  auto print = [&](const std::string& text) {
    if (print_error) return;
    if (auto written = out.write(text); !written) print_error = FetchError{written.error(), true};
  };

  std::optional<std::string> challenge;
  auto first = client->get(*parsed, {}, [&](const Head& head) {
    print("Первый статус: " + status_text(head.status) + "\n");
    if (const Header* h = head.find("WWW-Authenticate")) challenge = h->value;
    if (!challenge && !print_error) {
      // Before the body: the warning must stand even if the body never comes.
      // Nothing useful can be done about a failed write on standard error.
      (void)err.write("Сервер не прислал WWW-Authenticate (возможно, там не Digest Auth?)\n");
    }
    // A challenge's body is never read: the answer to it goes over a new
    // connection.
    return print_error || challenge ? AfterHead::drop : AfterHead::read_body;
  });
  if (print_error) return tl::unexpected(*print_error);
  if (!first) {
    const HttpError& e = first.error();
    if (e.no_answer) {
      return fail("Сервер по адресу " + url + " не отвечает: " + e.text);
    }
    return fail(e.text);
  }
  if (!challenge) return Answer{first->head.status, text::utf8_lossy(first->body.value_or(""))};

  if (!text::is_visible_text(*challenge)) {
    return fail("the WWW-Authenticate header holds bytes that are not visible ASCII text");
  }
  print("WWW-Authenticate: " + *challenge + "\n");
  if (print_error) return tl::unexpected(*print_error);

  auto parsed_challenge = digest::parse_challenge(*challenge);
  if (!parsed_challenge) return fail(parsed_challenge.error());
  auto authorization = digest::answer(*parsed_challenge,
                                      digest::Request{"admin", password, "GET", parsed->target()});
  if (!authorization) return fail(authorization.error());
  if (!text::is_header_value(*authorization)) {
    return fail("the Digest answer cannot be sent as a header value");
  }

  auto second = client->get(*parsed, {"Authorization: " + *authorization}, [&](const Head& head) {
    print("Второй статус: " + status_text(head.status) + "\n");
    return print_error ? AfterHead::drop : AfterHead::read_body;
  });
  if (print_error) return tl::unexpected(*print_error);
  if (!second) return fail(second.error().text);
  return Answer{second->head.status, text::utf8_lossy(second->body.value_or(""))};
}

tl::expected<std::string, FetchError> digest_get(const std::string& password,
                                                 const std::string& url, Console& out, Console& err,
                                                 const ClientOptions& options) {
  return digest_fetch(password, url, out, err, options).map([](Answer answer) {
    return std::move(answer.body);
  });
}

}  // namespace kt
