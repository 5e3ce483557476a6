#include "station/digest.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/console_output.h"

namespace kt::digest {
namespace {

// RFC 7616 section 3.9.1.
constexpr const char* kRealm = "http-auth@example.org";
constexpr const char* kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char* kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
constexpr const char* kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
const Request kMufasa{"Mufasa", "Circle of Life", "GET", "/dir/index.html"};

std::string rfc7616_challenge(const std::string& extra) {
  return std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + kNonce + "\", opaque=\"" +
         kOpaque + "\"" + extra;
}

std::string answer_for(const std::string& challenge, const Request& request = kMufasa,
                       const std::string& cnonce = kCnonce) {
  auto parsed = parse_challenge(challenge);
  EXPECT_TRUE(parsed) << challenge << ": " << parsed.error();
  if (!parsed) return {};
  auto value = answer(*parsed, request, cnonce);
  EXPECT_TRUE(value) << value.error();
  return value.value_or("");
}

std::string response_of(const std::string& authorization) {
  std::smatch m;
  if (!std::regex_search(authorization, m, std::regex(R"re(, response="([0-9a-f]+)"$)re")))
    return {};
  return m[1];
}

TEST(DigestAnswer, MatchesTheRfc7616ExampleByteForByte) {
  EXPECT_EQ(answer_for(rfc7616_challenge(", qop=\"auth, auth-int\", algorithm=MD5")),
            "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
            "algorithm=MD5, qop=auth, nc=00000001, "
            "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", "
            "response=\"8ca523f5e9506fed4657c9700eebdbec\"");
}

TEST(DigestAnswer, MatchesTheRfc2617ExampleWithoutAlgorithm) {
  const std::string challenge =
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  EXPECT_EQ(
      answer_for(challenge, {"Mufasa", "Circle Of Life", "GET", "/dir/index.html"}, "0a4f113b"),
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
      "nc=00000001, cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
      "response=\"6629fae49393a05397450978507c4ef1\"");
}

TEST(DigestAnswer, ComputesEveryAlgorithmAndQop) {
  struct Case {
    std::string algorithm;
    std::string qop;  // empty: no qop, the RFC 2069 form
    std::string response;
  };
  const std::vector<Case> cases = {
      {"MD5", "auth", "8ca523f5e9506fed4657c9700eebdbec"},
      {"MD5", "auth-int", "8804a53d3640a40a4f73cea12c5ba451"},
      {"MD5", "", "7b2cc3b30e75b4777ea31027084363fd"},
      {"MD5-sess", "auth", "e783283f46242139c486a698fec7211d"},
      {"MD5-sess", "auth-int", "200cda1c37eb927016d1f97f2c0f04f6"},
      {"SHA-256", "auth", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"SHA-256", "auth-int", "8bdf6f15638e260831e905028de5450562816d093c9bfc5c13d3a46adcdde940"},
      {"SHA-256", "", "a1306b0595a6c7fe96c448631fb5cfbd5107bd1fe1da729d978dd7446b812363"},
      {"SHA-256-sess", "auth", "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
      {"SHA-256-sess", "auth-int",
       "3c19fbb1d58d0c5baff1a2ef49d847b5d0dfd7e3252b355d978d3af7d895912b"},
      {"SHA-512-256", "auth", "430d05014cecc49cab6fbe03176d41a1da86cbfe24a16580e22aaad928d960d0"},
      {"SHA-512-256", "auth-int",
       "38244c4d345d09bb0000b355be27d2a55003ee188df9821c54df70a63aa0c1ca"},
      {"SHA-512-256", "", "93e9122020ea0624d2ca801426d5bfbeb93d10ff4cc24cb410af3920fa4730e7"},
      {"SHA-512-256-sess", "auth",
       "3f2a34f923c38b0fb26dce2fdfc2ce326c23cecf86fbb1444f3e51fbbc2cb92e"},
      {"SHA-512-256-sess", "auth-int",
       "1e68177aa6f998392db08ac130e9e08b7cf8c081a506e608d436be3e224f57ab"},
  };
  for (const Case& c : cases) {
    std::string extra = ", algorithm=" + c.algorithm;
    if (!c.qop.empty()) extra += ", qop=\"" + c.qop + "\"";
    const std::string value = answer_for(rfc7616_challenge(extra));
    EXPECT_EQ(response_of(value), c.response) << c.algorithm << " " << c.qop;
    EXPECT_EQ(value.find("cnonce=") != std::string::npos, !c.qop.empty()) << value;
  }
}

TEST(DigestAnswer, HashesTheUserNameWhenAskedTo) {
  const std::string value =
      answer_for(rfc7616_challenge(", algorithm=SHA-256, qop=auth, userhash=true"));
  EXPECT_NE(
      value.find("username=\"a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6\""),
      std::string::npos)
      << value;
  EXPECT_NE(value.find(", userhash=true, response="), std::string::npos) << value;
}

TEST(DigestAnswer, EscapesQuotedValuesAndKeepsResponseLast) {
  const std::string value = answer_for(R"(Digest realm="a\"b\\c", nonce="n", qop=auth)",
                                       {"admin", "pw", "GET", "/x?a=1"}, "c");
  EXPECT_TRUE(value.starts_with(
      R"(Digest username="admin", realm="a\"b\\c", nonce="n", uri="/x?a=1", qop=auth, nc=00000001, cnonce="c", response=")"))
      << value;
}

TEST(DigestAnswer, MakesAFreshClientNonceEachTime) {
  auto challenge = parse_challenge(R"(Digest realm="r", nonce="n", qop="auth")");
  ASSERT_TRUE(challenge);
  auto first = answer(*challenge, kMufasa);
  auto second = answer(*challenge, kMufasa);
  ASSERT_TRUE(first && second);
  const std::regex cnonce(R"re(cnonce="([0-9a-f]{32})")re");
  std::smatch a;
  std::smatch b;
  ASSERT_TRUE(std::regex_search(*first, a, cnonce)) << *first;
  ASSERT_TRUE(std::regex_search(*second, b, cnonce)) << *second;
  EXPECT_NE(a[1], b[1]);
}

TEST(ParseChallenge, FollowsTheAuthParamGrammar) {
  struct Case {
    std::string header;
    std::string realm;
    std::string algorithm_name;
    Qop qop;
  };
  const std::vector<Case> cases = {
      // scheme and names without regard to case, tokens or quoted strings, blanks around "="
      {R"(dIgEsT REALM = "r" , NONCE=n,ALGORITHM=sha-256,QOP="AUTH")", "r", "sha-256", Qop::auth},
      {R"(Digest realm="DH_00408CA5EA04", nonce="000562fd", stale=FALSE, qop="auth")",
       "DH_00408CA5EA04", "", Qop::auth},
      {R"(Digest realm="r", nonce="n", qop="auth-int")", "r", "", Qop::auth_int},
      {R"(Digest realm="r", nonce="n", qop="auth-int, auth")", "r", "", Qop::auth},
      {R"(Digest realm="r", nonce="n", charset=utf-8, domain="/ /x", unknown=1)", "r", "",
       Qop::none},
      {R"(Digest realm="", nonce="")", "", "", Qop::none},
      // the Digest challenge among others, a token68 one included
      {R"(Basic realm="b", Digest realm="r", nonce="n")", "r", "", Qop::none},
      {R"(Negotiate YWJj==, Digest realm="r", nonce="n")", "r", "", Qop::none},
      {R"(Bearer, Digest realm="r", nonce="n")", "r", "", Qop::none},
      {R"(Digest realm="a\"b", nonce="n")", "a\"b", "", Qop::none},
  };
  for (const Case& c : cases) {
    auto parsed = parse_challenge(c.header);
    ASSERT_TRUE(parsed) << c.header << ": " << parsed.error();
    EXPECT_EQ(parsed->realm, c.realm) << c.header;
    EXPECT_EQ(parsed->algorithm_name, c.algorithm_name) << c.header;
    EXPECT_EQ(parsed->qop, c.qop) << c.header;
  }
}

TEST(ParseChallenge, RefusesWhatCannotBeAnswered) {
  struct Case {
    std::string header;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "not a Digest challenge"},
      {R"(Basic realm="x")", "not a Digest challenge"},
      {R"(Digest nonce="n")", "Digest challenge without realm"},
      {R"(Digest realm="r")", "Digest challenge without nonce"},
      {R"(Digest realm="r", nonce="n", algorithm=SHA-1)", "unsupported digest algorithm \"SHA-1\""},
      {R"(Digest realm="r", nonce="n", qop="auth-conf")", "unsupported qop \"auth-conf\""},
      {R"(Digest realm="r", nonce="n", qop="auth int")", "malformed qop \"auth int\""},
      {R"(Digest realm="r", nonce="n", qop="")", "malformed qop \"\""},
      {R"(Digest realm="r", nonce="n", charset=ISO-8859-1)", "unsupported charset \"ISO-8859-1\""},
      {R"(Digest realm="r", nonce="n", userhash=maybe)", "malformed userhash \"maybe\""},
      {R"(Digest realm="r", nonce="n", algorithm=MD5-sess)", "algorithm MD5-sess without qop"},
      {R"(Digest realm="r", realm="s", nonce="n")", "challenge parameter \"realm\" given twice"},
      {R"(Digest realm="r" nonce="n")", "bad challenge syntax at byte 18"},
      {R"(Digest realm="r, nonce="n)", "bad challenge syntax at byte 25"},
      {R"(Digest realm=, nonce="n")", "bad challenge syntax at byte 14"},
      {R"(Digest realm="r", ="n")", "bad challenge syntax at byte 19"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_challenge(c.header);
    ASSERT_FALSE(parsed) << c.header;
    EXPECT_EQ(parsed.error(), c.error) << c.header;
  }
}

TEST(PrintedRealm, IsTheRealmOfTheFirstChallengeTheToolPrinted) {
  const std::string first = tool::challenge_line(R"(Digest realm="DH_7", nonce="n")");
  const std::string other = tool::challenge_line(R"(Digest realm="someone else", nonce="x")");
  const std::string broken = tool::challenge_line(R"(Digest nonce="n")");
  struct Case {
    std::string out;
    std::optional<std::string> realm;
  };
  const std::vector<Case> cases = {
      {"Первый статус: 401 Unauthorized\n" + first + "dahua_room:0\n" + other, "DH_7"},
      {"Первый статус: 200 OK\n", std::nullopt},
      // The first challenge decides, even when it cannot be answered.
      {broken + first, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printed_realm(c.out), c.realm) << c.out;
  }
}

}  // namespace
}  // namespace kt::digest
