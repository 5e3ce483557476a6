// The door-station client against the simulator on 127.0.0.1, through the
// real libcurl: what goes on the wire, and what libcurl makes of what comes
// back (time-outs, limits, interim answers, redirects, proxies, connections,
// name look-up). The exchange's own logic is tested in memory beside it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "station/digest_get.h"
#include "station/http_client.h"
#include "station/queries.h"
#include "support/exchange_log.h"
#include "support/station_process.h"

namespace kt {
namespace {

using testing::ExchangeLog;
using testing::StationProcess;
using namespace std::chrono_literals;

// The raw string keeps its backslashes, so the simulator receives \r\n as JSON escapes; the body
// that the tests expect holds real line ends.
const std::string kBuilding = R"({"records": ["record.Type=VTH\r\nrecord.VTLongNumber=12\r\n"]})";
const std::string kRecordPath =
    "/cgi-bin/recordUpdater.cgi?action=get&name=VideoTalkContact&recno=0";
const std::string kCountPath =
    "/cgi-bin/recordFinder.cgi?action=getQuerySize&name=VideoTalkContact";

// The exchange's result, with the steps it reported (`out`) and its
// warnings (`err`).
struct Fetch {
  // Holds the body alone. An answer such as 302 also counts as a result, so a test that cares
  // about the status must look for it in `out`.
  tl::expected<std::string, FetchError> result;
  std::string out;
  std::string err;
};

// Each call makes its own client, so no connection or setting carries over from one fetch to the
// next.
Fetch fetch(const std::string& url, const std::string& password = "admin-secret",
            std::chrono::milliseconds timeout = 30s) {
  auto client = HttpClient::create(timeout);
  // A client that cannot be created comes back as a failed fetch, so the test's own assertion
  // prints the reason.
  if (!client) return {tl::unexpected(FetchError{client.error()}), "", ""};
  ExchangeLog log;
  auto answer = digest_get(*client, password, url, log);
  // Both arms of the conditional need one type, so the first is spelled out and the unexpected
  // value converts to it.
  tl::expected<std::string, FetchError> body =
      answer ? tl::expected<std::string, FetchError>(answer->body) : tl::unexpected(answer.error());
  // The log is read only after digest_get has returned, so the steps reported before a failure are
  // kept along with the error.
  return {std::move(body), log.steps, log.warnings};
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(DigestGet, AnswersTheChallengeAndPrintsEachStep) {
  // The opaque value is op"a\que. Its quote and backslash must be unescaped when the challenge is
  // read and escaped again in the answer, or the station gets back a different value.
  StationProcess station(kBuilding, {"--opaque", "op\"a\\que"});
  Fetch f = fetch("http://" + station.address() + kRecordPath);
  ASSERT_TRUE(f.result) << f.result.error().text;
  EXPECT_EQ(*f.result, "record.Type=VTH\r\nrecord.VTLongNumber=12\r\n");
  // Two layers of escaping apply: four backslashes in the source are two in the regular expression
  // and match one. The printed challenge is thus op\"a\\que, still escaped as it was on the wire.
  EXPECT_TRUE(std::regex_match(
      f.out,
      std::regex(
          "first: 401 Unauthorized\n"
          "challenge: Digest realm=\"Login to VTO0000000000001\", "
          "nonce=\"[0-9a-f]{32}\", algorithm=MD5, qop=\"auth\", opaque=\"op\\\\\"a\\\\\\\\que\"\n"
          "second: 200 OK\n")))
      << f.out;
  EXPECT_EQ(f.err, "");

  // Our only header of our own is Authorization; curl's Accept stays, no User-Agent.
  std::vector<std::string> log = station.log_lines();
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(log.size(), 2u);
  // The closing ]] is part of the match: it ends the header list after Accept, so an additional
  // header in the first request fails here.
  EXPECT_TRUE(contains(
      log[0], "\"headers\": [[\"Host\", \"" + station.address() + "\"], [\"Accept\", \"*/*\"]]"))
      << log[0];
  // This match stops inside the Authorization value, because the rest changes with the station's
  // nonce and the client's own.
  EXPECT_TRUE(contains(log[1], "\"headers\": [[\"Host\", \"" + station.address() +
                                   "\"], [\"Accept\", \"*/*\"], [\"Authorization\", \"Digest "))
      << log[1];
  EXPECT_TRUE(contains(log[1], "\"outcome\": \"served\"")) << log[1];
}

TEST(DigestGet, SatisfiesEveryAlgorithmAndQopTheStationOffers) {
  // Each row holds simulator options. The second entry labels failures, so a new row must have at
  // least two entries and should start with the algorithm.
  const std::vector<std::vector<std::string>> offers = {
      {"--algorithm", "SHA-256"},
      {"--algorithm", "SHA-512-256"},
      {"--algorithm", "MD5-sess"},
      {"--algorithm", "SHA-256-sess", "--qop", "auth-int"},
      {"--algorithm", "SHA-512-256-sess", "--qop", "auth,auth-int"},
      {"--algorithm", "none", "--qop", "none"},
      {"--algorithm", "SHA-256", "--userhash", "--charset", "UTF-8"},
  };
  for (const auto& offer : offers) {
    StationProcess station(kBuilding, offer);
    Fetch f = fetch("http://" + station.address() + kRecordPath);
    ASSERT_TRUE(f.result) << offer[1] << ": " << f.result.error().text;
    // Only the last step is compared, since the challenge line before it differs from offer to
    // offer.
    EXPECT_TRUE(f.out.ends_with("second: 200 OK\n")) << offer[1] << "\n" << f.out;
    EXPECT_TRUE(contains(f.result.value(), "VTLongNumber=12")) << offer[1];
  }
}

TEST(DigestGet, SignsExactlyTheTargetItSends) {
  // The station checks that the digest URI is the target on the wire.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},  // no path at all
      // libcurl would send these bytes of a path percent-encoded, but not
      // those of a query.
      {"/путь/cgi?name=Ünit&x=1", "/%d0%bf%d1%83%d1%82%d1%8c/cgi?name=%c3%9cnit&x=1"},
      {kRecordPath, kRecordPath},
  };
  for (const auto& [path, target] : cases) {
    StationProcess station(kBuilding);
    Fetch f = fetch("http://" + station.address() + path);
    ASSERT_TRUE(f.result) << path << ": " << f.result.error().text;
    std::vector<std::string> log = station.log_lines();
    ASSERT_EQ(log.size(), 2u) << path;
    // The quotes on both sides make this a match of the whole target; a longer or shorter one
    // fails.
    EXPECT_TRUE(contains(log[1], "\"target\": \"" + target + "\"")) << log[1];
    EXPECT_TRUE(contains(log[1], "\"outcome\": \"served\"")) << log[1];
  }
}

// The connection a logged request came on, as the station numbers them.
int connection_of(const std::string& log_line) {
  std::smatch m;
  // A line without a connection number gives -1. If both lines lack it, the two values are equal
  // and the caller's EXPECT_NE fails instead of passing unnoticed.
  if (!std::regex_search(log_line, m, std::regex("\"connection\": ([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

TEST(DigestGet, AnswersEveryChallengeOverANewConnection) {
  // However the station treats the challenge's own connection, the answer
  // never depends on it.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--fault", "chunked-challenge"},
      {"--fault", "stall-challenge-body"},
      {"--fault", "hold-challenge-connection"},
  };
  for (const auto& options : cases) {
    // The first case has no options, so options[1] may be read only after the check for empty.
    const std::string name = options.empty() ? "plain" : options[1];
    StationProcess station(kBuilding, options);
    // Five seconds instead of the default thirty, so a client that hangs on the challenge's
    // unfinished body fails sooner.
    Fetch f = fetch("http://" + station.address() + kRecordPath, "admin-secret", 5s);
    ASSERT_TRUE(f.result) << name << ": " << f.result.error().text;
    EXPECT_EQ(*f.result, "record.Type=VTH\r\nrecord.VTLongNumber=12\r\n") << name;
    EXPECT_TRUE(f.out.ends_with("second: 200 OK\n")) << name << ": " << f.out;
    std::vector<std::string> log = station.log_lines();
    ASSERT_EQ(log.size(), 2u) << name;
    EXPECT_TRUE(contains(log[1], "\"outcome\": \"served\"")) << name << ": " << log[1];
    EXPECT_NE(connection_of(log[0]), connection_of(log[1])) << name << ": " << log[0] << "\n"
                                                            << log[1];
  }
}

TEST(DigestGet, LooksUpAHostNameItself) {
  StationProcess station(kBuilding);
  const std::string port = station.address().substr(station.address().find(':'));
  Fetch f = fetch("http://localhost" + port + kRecordPath);
  ASSERT_TRUE(f.result) << f.result.error().text;
  EXPECT_EQ(*f.result, "record.Type=VTH\r\nrecord.VTLongNumber=12\r\n");
  EXPECT_EQ(station.log_lines().size(), 2u);

  // The top-level domain .invalid is reserved and does not resolve, so this look-up fails without
  // depending on a real name.
  Fetch unknown = fetch("http://no-such-host.invalid" + port + kRecordPath);
  ASSERT_FALSE(unknown.result);
  // Only the beginning is compared; the text after the opening parenthesis is left open.
  EXPECT_TRUE(unknown.result.error().text.starts_with(
      "Сервер по адресу http://no-such-host.invalid" + port + kRecordPath +
      " не отвечает: Could not resolve host: no-such-host.invalid ("))
      << unknown.result.error().text;
}

TEST(DigestGet, GoesStraightToTheStationWhateverProxyTheEnvironmentNames) {
  StationProcess station(kBuilding);
  // Nothing listens at this address, so a client that obeyed one of the variables could not reach
  // the station and the fetch would fail.
  const std::string nowhere = "http://" + testing::closed_address();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, nowhere.c_str(), 1);
  }
  Fetch f = fetch("http://" + station.address() + kRecordPath);
  // The variables belong to the whole process. They go before the assertions, because a failed
  // ASSERT leaves the test at once and later tests would inherit them.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(f.result) << f.result.error().text;
  EXPECT_EQ(station.log_lines().size(), 2u);
}

TEST(DigestGet, ReadsPastAnInterimAnswerToTheRealOne) {
  StationProcess station(kBuilding, {"--fault", "interim"});
  Fetch f = fetch("http://" + station.address() + kRecordPath);
  ASSERT_TRUE(f.result) << f.result.error().text;
  EXPECT_EQ(*f.result, "record.Type=VTH\r\nrecord.VTLongNumber=12\r\n");
  // Together the two checks pin both statuses: an interim status taken for the answer would show
  // up in the first or the last step.
  EXPECT_TRUE(f.out.starts_with("first: 401 Unauthorized\n")) << f.out;
  EXPECT_TRUE(f.out.ends_with("second: 200 OK\n")) << f.out;
}

TEST(DigestGet, TakesARedirectAsTheAnswerWithoutFollowingIt) {
  StationProcess station(kBuilding, {"--fault", "redirect"});
  Fetch f = fetch("http://" + station.address() + kRecordPath);
  ASSERT_TRUE(f.result) << f.result.error().text;
  // The redirect is a successful exchange whose status is 302; an error is kept for exchanges that
  // yield no usable answer.
  EXPECT_TRUE(f.out.ends_with("second: 302 Found\n")) << f.out;
  std::vector<std::string> log = station.log_lines();
  ASSERT_EQ(log.size(), 2u);  // nothing asked at the new location
  EXPECT_TRUE(contains(log[1], "\"outcome\": \"redirected\"")) << log[1];
}

// Calls the client directly instead of through fetch, which returns no headers. At this level a
// 401 is an ordinary response, not an error.
TEST(HttpClient, HandsOverEveryHeaderAsItCame) {
  StationProcess station(kBuilding, {"--fault", "two-challenges"});
  auto client = HttpClient::create(5s);
  ASSERT_TRUE(client);
  auto url = Url::parse("http://" + station.address() + kRecordPath);
  ASSERT_TRUE(url);
  std::vector<Header> headers;
  // The callback copies the headers out for the checks below. Its return value makes get go on to
  // the body, which the comparison with response->body needs.
  auto response = client->get(*url, {}, [&](const Head& head) {
    headers = head.headers;
    return AfterHead::read_body;
  });
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->head.status, 401);
  EXPECT_EQ(response->body, "Error\r\nUnauthorized!\r\n");
  // Both challenges, in the order sent, their values without blanks or line end.
  std::vector<std::string> challenges;
  for (const Header& h : headers) {
    if (h.name == "WWW-Authenticate") challenges.push_back(h.value);
  }
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_TRUE(challenges[0].starts_with("Digest realm=\"Login to VTO")) << challenges[0];
  // The unknown algorithm passes through untouched: judging a challenge is left to the digest
  // code, not to the client.
  EXPECT_EQ(challenges[1], "Digest realm=\"second\", nonce=\"second\", algorithm=UNKNOWN-ALGO");
}
TEST(DigestGet, FailsWithItsReasonAndPrintsOnlyWhatCameBefore) {
  struct Case {
    std::string name;
    std::vector<std::string> station;  // empty: no station listens at all
    // Must match the whole message, so the literal dots, question marks and parentheses in the
    // rows are escaped.
    std::string text;                  // a regular expression
    // An empty pattern matches only empty output, which is how a row says that no step was
    // reported.
    std::string out;                   // a regular expression
    // Zero leaves the number of requests unchecked.
    size_t requests = 0;               // that the station saw, when it matters
  };
  // The output of an exchange that fails once the 401 is in but before its challenge is accepted;
  // the next string adds the one challenge line.
  const std::string status = "first: 401 Unauthorized\n";
  const std::string challenge = status + "challenge: Digest [^\n]+\n";
  const std::vector<Case> cases = {
      {"station off",
       {},
       "Сервер по адресу http://127\\.0\\.0\\.1:[0-9]+/cgi-bin/recordUpdater\\.cgi\\?action=get&"
       "name=VideoTalkContact&recno=0 не отвечает: Failed to connect to .*",
       ""},
      {"station silent",
       {"--fault", "silent"},
       "Сервер по адресу http://.* не отвечает: no answer within 1500 milliseconds",
       ""},
      // The credentials are sent once, never again on a new connection.
      {"silent after the challenge",
       {"--fault", "silent-after-challenge"},
       "no answer within 1500 milliseconds",
       challenge,
       2},
      {"closed after the challenge",
       {"--fault", "close-after-challenge"},
       "Empty reply from server",
       challenge,
       2},
      {"body never comes",
       {"--fault", "stall-body"},
       "the answer's body did not arrive within 1500 milliseconds",
       challenge + "second: 200 OK\n"},
      // The bytes reach the exchange's check as they came.
      {"challenge not text",
       {"--fault", "non-ascii-challenge"},
       "the WWW-Authenticate header holds bytes that are not visible ASCII text",
       status},
      // What a broken or hostile station sends beyond any record is not held.
      {"a 2 GiB body",
       {"--fault", "huge-body"},
       "the answer's body is larger than 1 MiB",
       challenge + "second: 200 OK\n"},
      {"trailers without end",
       {"--fault", "endless-trailers"},
       "the answer's trailers are larger than 300 KB",
       challenge + "second: 200 OK\n"},
      {"a header line of 150 KB",
       {"--fault", "long-header"},
       "a header line of the answer is longer than 100 KB \\(libcurl: .*\\)",
       challenge},
  };
  for (const Case& c : cases) {
    // Stays null for the row without a station, so that row must leave `requests` at zero or the
    // log check below would dereference null.
    std::unique_ptr<StationProcess> station;
    std::string address = testing::closed_address();
    if (!c.station.empty()) {
      station = std::make_unique<StationProcess>(kBuilding, c.station);
      address = station->address();
    }
    // The expected messages name 1500 milliseconds, so this value and those rows must change
    // together.
    Fetch f = fetch("http://" + address + kRecordPath, "admin-secret", 1500ms);
    ASSERT_FALSE(f.result) << c.name;
    EXPECT_TRUE(std::regex_match(f.result.error().text, std::regex(c.text)))
        << c.name << ": " << f.result.error().text;
    EXPECT_TRUE(std::regex_match(f.out, std::regex(c.out))) << c.name << ": " << f.out;
    // Two requests are the unsigned one and the signed one. A third would mean that the signed
    // request had been repeated.
    if (c.requests > 0) {
      EXPECT_EQ(station->log_lines().size(), c.requests) << c.name;
    }
  }
}

TEST(RecordQueries, AskForTheCountAndForRecordsByNumber) {
  // The count of 7 disagrees with the single record, so a result of 7 must come from the station's
  // reported count and not from counting records.
  StationProcess station(R"({"count": 7, "records": ["record.Type=VTO\r\n"]})");
  Station target{station.address(), "admin-secret", {}};
  ExchangeLog exchanges;
  auto count = get_record_count(target, exchanges);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 7u);

  auto first = get_contact_record(target, 0, exchanges);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->body, "record.Type=VTO\r\n");
  EXPECT_EQ(first->status, 200);

  // The largest 32-bit unsigned number must go out as 4294967295, not as -1. The station's refusal
  // returns as a value with status 400, so callers have to check the status as well as the error.
  auto last = get_contact_record(target, 4294967295u, exchanges);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "Error\r\nBad Request!\r\n");
  EXPECT_EQ(last->status, 400);
  EXPECT_TRUE(exchanges.steps.ends_with("second: 400 Bad Request\n"));

  std::vector<std::string> log = station.log_lines();
  // Three queries of two requests each make six lines. The signed requests are at the odd indexes
  // 1, 3 and 5.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_TRUE(contains(log[1], "\"target\": \"" + kCountPath + "\""));
  EXPECT_TRUE(contains(log[3], "\"target\": \"" + kRecordPath + "\""));
  EXPECT_TRUE(contains(log[5], "&recno=4294967295\""));
}

TEST(RecordQueries, AStationThatDoesNotAnswerFailsTheCount) {
  Station target{testing::closed_address(), "pw", {}};
  ExchangeLog exchanges;
  auto count = get_record_count(target, exchanges);
  ASSERT_FALSE(count);
  // The caller gave only an address, yet the error names the full URL that was asked for.
  EXPECT_TRUE(count.error().text.starts_with("Сервер по адресу http://" + target.address +
                                             kCountPath + " не отвечает: "))
      << count.error().text;
  // The failure came before any answer, so there was no step to report.
  EXPECT_EQ(exchanges.steps, "");
}

}  // namespace
}  // namespace kt
