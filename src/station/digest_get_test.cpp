// The Digest exchange against answers from memory: the order of its
// requests, what it makes of a challenge, what it tells the observer, how it
// fails. What libcurl does on the wire is client_test.cpp's.

#include "station/digest_get.h"

#include <gtest/gtest.h>

#include <regex>

#include "station/digest.h"
#include "support/exchange_log.h"

namespace kt {
namespace {

using testing::ExchangeLog;

// One answer as the transport would give it: its head, or why none came;
// then its body, or why reading it failed (only if the body is wanted).
struct Reply {
  tl::expected<Head, HttpError> head;
  tl::expected<std::string, HttpError> body = std::string();
};

// Gives the scripted replies in order, the way HttpClient hands them over,
// and notes every request and what `on_head` decided for it.
class ScriptedTransport : public Transport {
 public:
  struct Request {
    std::string target;
    std::vector<std::string> headers;
    std::optional<AfterHead> after_head;  // absent when no head came
  };

  explicit ScriptedTransport(std::vector<Reply> replies) : replies_(std::move(replies)) {}

  tl::expected<Response, HttpError> get(
      const Url& url, const std::vector<std::string>& headers,
      const std::function<AfterHead(const Head&)>& on_head) override {
    const size_t n = requests.size();
    requests.push_back({url.target(), headers, std::nullopt});
    if (n >= replies_.size()) {
      ADD_FAILURE() << "request " << n + 1 << " for " << url.target() << " was not expected";
      return tl::unexpected(HttpError{"not scripted"});
    }
    const Reply& reply = replies_[n];
    if (!reply.head) return tl::unexpected(reply.head.error());
    const AfterHead after = on_head(*reply.head);
    requests[n].after_head = after;
    if (after == AfterHead::drop) return Response{*reply.head, std::nullopt};
    if (!reply.body) return tl::unexpected(reply.body.error());
    return Response{*reply.head, *reply.body};
  }

  std::vector<Request> requests;

 private:
  std::vector<Reply> replies_;
};

const std::string kUrl = "http://192.0.2.2/cgi-bin/recordUpdater.cgi?action=get&recno=0";
const std::string kTarget = "/cgi-bin/recordUpdater.cgi?action=get&recno=0";
const std::string kChallenge =
    R"(Digest realm="Login to VTO", nonce="4f1c", algorithm=MD5, qop="auth", opaque="o\"p")";
const std::string kRecord = "record.Type=VTH\r\nrecord.VTLongNumber=12\r\n";

Head challenge(const std::string& value = kChallenge) {
  return Head{401, {{"Server", "Webs"}, {"WWW-Authenticate", value}}};
}

Reply answer(long status, const std::string& body) { return Reply{Head{status, {}}, body}; }

HttpError no_answer(const std::string& text) { return HttpError{text, true}; }

// The exchange's result, what it reported, and the requests it made.
struct Exchange {
  tl::expected<Answer, FetchError> result;
  std::string steps;
  std::string warnings;
  std::vector<ScriptedTransport::Request> requests;
};

Exchange exchange(std::vector<Reply> replies, const std::string& url = kUrl, int stop_at = -1) {
  ScriptedTransport transport(std::move(replies));
  ExchangeLog log;
  log.stop_at = stop_at;
  auto result = digest_get(transport, "admin-secret", url, log);
  return {std::move(result), log.steps, log.warnings, std::move(transport.requests)};
}

TEST(DigestExchange, AnswersTheChallengeForTheTargetItSends) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://192.0.2.2", "/"},
      {"http://192.0.2.2:8080/путь/cgi?name=Ünit&x=1",
       "/%d0%bf%d1%83%d1%82%d1%8c/cgi?name=%c3%9cnit&x=1"},
      {kUrl, kTarget},
  };
  for (const auto& [url, target] : cases) {
    Exchange e = exchange(
        {Reply{challenge(), tl::unexpected(HttpError{"never read"})}, answer(200, kRecord)}, url);
    ASSERT_TRUE(e.result) << url << ": " << e.result.error().text;
    EXPECT_EQ(e.result->status, 200);
    EXPECT_EQ(e.result->body, kRecord);
    EXPECT_EQ(e.steps, "first: 401 Unauthorized\nchallenge: " + kChallenge + "\nsecond: 200 OK\n");
    EXPECT_EQ(e.warnings, "");

    ASSERT_EQ(e.requests.size(), 2u) << url;
    // The challenge's body is left unread, so the answer to it goes over a
    // new connection.
    EXPECT_EQ(e.requests[0].target, target);
    EXPECT_TRUE(e.requests[0].headers.empty());
    EXPECT_EQ(e.requests[0].after_head, AfterHead::drop);
    EXPECT_EQ(e.requests[1].target, target);
    EXPECT_EQ(e.requests[1].after_head, AfterHead::read_body);
    // What our responder gives for admin, the password, GET and that
    // target, with the client nonce the exchange chose.
    ASSERT_EQ(e.requests[1].headers.size(), 1u);
    const std::string& sent = e.requests[1].headers[0];
    std::smatch cnonce;
    ASSERT_TRUE(std::regex_search(sent, cnonce, std::regex("cnonce=\"([^\"]+)\""))) << sent;
    auto expected =
        digest::answer(*digest::parse_challenge(kChallenge),
                       digest::Request{"admin", "admin-secret", "GET", target}, cnonce[1].str());
    ASSERT_TRUE(expected);
    EXPECT_EQ(sent, "Authorization: " + *expected);
  }
}

TEST(DigestExchange, GivesTheLastAnswerWhateverItsStatus) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    Answer answer;
    std::string steps;
    std::string warnings;
  };
  const std::string challenged = "first: 401 Unauthorized\nchallenge: " + kChallenge + "\n";
  const std::vector<Case> cases = {
      {"no challenge", {answer(200, kRecord)}, {200, kRecord}, "first: 200 OK\n", "no challenge\n"},
      {"refused again",
       {Reply{challenge()}, answer(401, "Error\r\nUnauthorized!\r\n")},
       {401, "Error\r\nUnauthorized!\r\n"},
       challenged + "second: 401 Unauthorized\n",
       ""},
      {"redirected",
       {Reply{challenge()}, Reply{Head{302, {{"Location", "/moved"}}}, "moved"}},
       {302, "moved"},
       challenged + "second: 302 Found\n",
       ""},
      {"body not UTF-8",
       {Reply{challenge()}, answer(200, "count=1\r\ncaf\xE9 \xFF\r\n")},
       {200, "count=1\r\ncaf\xEF\xBF\xBD \xEF\xBF\xBD\r\n"},
       challenged + "second: 200 OK\n",
       ""},
      {"two challenges",
       {Reply{Head{401,
                   {{"WWW-Authenticate", kChallenge},
                    {"WWW-Authenticate", R"(Digest realm="second", nonce="x")"}}}},
        answer(200, kRecord)},
       {200, kRecord},
       challenged + "second: 200 OK\n",
       ""},
      {"header name in other case",
       {Reply{Head{401, {{"www-authenticate", kChallenge}}}}, answer(200, kRecord)},
       {200, kRecord},
       challenged + "second: 200 OK\n",
       ""},
  };
  for (const Case& c : cases) {
    Exchange e = exchange(c.replies);
    ASSERT_TRUE(e.result) << c.name << ": " << e.result.error().text;
    EXPECT_EQ(e.result->status, c.answer.status) << c.name;
    EXPECT_EQ(e.result->body, c.answer.body) << c.name;
    EXPECT_EQ(e.steps, c.steps) << c.name;
    EXPECT_EQ(e.warnings, c.warnings) << c.name;
    // Nothing followed, nothing asked again.
    EXPECT_EQ(e.requests.size(), c.replies.size()) << c.name;
    EXPECT_EQ(e.requests.back().after_head, AfterHead::read_body) << c.name;
  }
}

TEST(DigestExchange, FailsWithItsReasonAndTellsOnlyWhatCameBefore) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string text;
    std::string steps;
    std::string warnings;
  };
  const std::string status = "first: 401 Unauthorized\n";
  const std::string challenged = status + "challenge: " + kChallenge + "\n";
  const std::vector<Case> cases = {
      // Only a first request that got no answer at all says so, with the URL.
      {"no answer",
       {Reply{tl::unexpected(no_answer("Failed to connect to 192.0.2.2 port 80"))}},
       "Сервер по адресу " + kUrl + " не отвечает: Failed to connect to 192.0.2.2 port 80",
       "",
       ""},
      {"a bad head",
       {Reply{tl::unexpected(HttpError{"the answer's head is larger than 300 KB"})}},
       "the answer's head is larger than 300 KB",
       "",
       ""},
      {"first body fails",
       {Reply{Head{200, {}}, tl::unexpected(HttpError{"the answer's body did not arrive"})}},
       "the answer's body did not arrive",
       "first: 200 OK\n",
       "no challenge\n"},
      {"challenge not text",
       {Reply{challenge("Digest realm=\"caf\xC3\xA9\", nonce=\"n\"")}},
       "the WWW-Authenticate header holds bytes that are not visible ASCII text",
       status,
       ""},
      {"challenge with a control byte",
       {Reply{challenge("Digest realm=\"r\x01\", nonce=\"n\"")}},
       "the WWW-Authenticate header holds bytes that are not visible ASCII text",
       status,
       ""},
      {"challenge not Digest",
       {Reply{challenge(R"(Basic realm="x")")}},
       "not a Digest challenge",
       status + "challenge: Basic realm=\"x\"\n",
       ""},
      {"charset not answerable",
       {Reply{challenge(R"(Digest realm="r", nonce="n", charset=latin1)")}},
       "unsupported charset \"latin1\"",
       status + "challenge: Digest realm=\"r\", nonce=\"n\", charset=latin1\n",
       ""},
      // The credentials go out once: a second request that goes unanswered
      // is not sent again, nor is the station said to be silent.
      {"second not answered",
       {Reply{challenge()}, Reply{tl::unexpected(no_answer("no answer within 3 seconds"))}},
       "no answer within 3 seconds",
       challenged,
       ""},
      {"second body fails",
       {Reply{challenge()},
        Reply{Head{200, {}}, tl::unexpected(HttpError{"the answer's body is larger than 1 MiB"})}},
       "the answer's body is larger than 1 MiB",
       challenged + "second: 200 OK\n",
       ""},
  };
  for (const Case& c : cases) {
    Exchange e = exchange(c.replies);
    ASSERT_FALSE(e.result) << c.name;
    EXPECT_EQ(e.result.error().text, c.text) << c.name;
    EXPECT_EQ(e.steps, c.steps) << c.name;
    EXPECT_EQ(e.warnings, c.warnings) << c.name;
    EXPECT_EQ(e.requests.size(), c.replies.size()) << c.name;
  }
}

TEST(DigestExchange, RefusesAUrlBeforeSendingAnything) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://bad host/x", "URL rejected: Bad hostname (http://bad host/x)"},
      // Credentials in the URL are never sent, nor repeated in the message.
      {"http://admin:pw-in-url@192.0.2.2/x",
       "URL rejected: it holds user info (name:password@), which would be sent in clear"},
      {"http://admin@192.0.2.2/x",
       "URL rejected: it holds user info (name:password@), which would be sent in clear"},
      {"http://admin:pw-in-url@bad host/x", "URL rejected: Bad hostname"},
      {"http://192.0.2.2#x/x", "URL rejected: it holds a fragment (#...), which is never sent"},
  };
  for (const auto& [url, text] : cases) {
    Exchange e = exchange({}, url);
    ASSERT_FALSE(e.result) << url;
    EXPECT_EQ(e.result.error().text, text) << url;
    EXPECT_EQ(e.steps + e.warnings, "") << url;
    EXPECT_TRUE(e.requests.empty()) << url;
  }
}

TEST(DigestExchange, EndsWhereTheObserverSaysStop) {
  // Nothing more is sent, nor read, once the caller cannot show what happened.
  for (int step : {0, 1, 2}) {
    Exchange e = exchange({Reply{challenge()}, answer(200, kRecord)}, kUrl, step);
    ASSERT_FALSE(e.result) << step;
    EXPECT_EQ(e.result.error().text, "stopped") << step;
    EXPECT_EQ(e.requests.size(), step < 2 ? 1u : 2u) << step;
    EXPECT_EQ(e.requests.back().after_head, AfterHead::drop) << step;
  }
  // A head without a challenge is not read once its status could not be shown.
  Exchange open = exchange({answer(200, kRecord)}, kUrl, 0);
  ASSERT_FALSE(open.result);
  EXPECT_EQ(open.result.error().text, "stopped");
  EXPECT_EQ(open.warnings, "");
  EXPECT_EQ(open.requests.back().after_head, AfterHead::drop);
}

}  // namespace
}  // namespace kt
