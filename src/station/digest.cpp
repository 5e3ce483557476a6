/*
 * Turns a WWW-Authenticate value into the Authorization value that answers it. parse_challenge
 * splits the header into schemes and parameters with one Scanner, whose cursor the grammar
 * functions pass along, and to_digest then checks the first Digest entry and converts it to a
 * Challenge. answer hashes that Challenge with the request's user, password, method and URI and
 * writes the result out. Failures travel back as text in the expected values, and nothing is kept
 * between calls. answer does not repeat the checks, so its Challenge should come from
 * parse_challenge.
 */
#include "station/digest.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "base/console_output.h"
#include "base/expected.h"
#include "text/text.h"

namespace kt::digest {
namespace {

// --- Grammar of RFC 7235: challenges, auth-params, tokens, quoted strings.

bool is_tchar(char c) {
  // The cast matters: where char is signed, bytes above 127 are negative, and isalnum is undefined
  // for them.
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Unlike a token, this set includes the slash. The equals sign is left out because it may only pad
// the end, which the callers handle separately.
bool is_token68_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("-._~+/").find(c) != std::string_view::npos;
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// Parameters stay in the order sent, duplicates included; to_digest refuses those later.
struct ParsedChallenge {
  std::string scheme;
  std::vector<Param> params;
};

// A cursor over text that it does not own, so the text must outlive the scanner and the views
// returned by token().
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  // The NUL at the end lets callers compare with a comma or quote without testing for the end
  // first. A NUL byte in the text looks the same; at_end() tells them apart.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  size_t pos() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }
  void advance() { ++pos_; }

  void skip_ows() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  // Returns an empty view and does not move when no token character is at the cursor; callers must
  // check for that.
  std::string_view token() {
    size_t start = pos_;
    while (!at_end() && is_tchar(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // A quoted-string with its escapes removed; nullopt if unterminated.
  std::optional<std::string> quoted() {
    // The caller must have seen the quote at the cursor; it is skipped unchecked.
    ++pos_;  // opening quote
    std::string out;
    while (!at_end()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape, so the string is unterminated.
        if (at_end()) return std::nullopt;
        c = s_[pos_++];
      }
      // Comes after the unescaping, so a backslash does not let a control character through.
      if (text::is_control(c)) return std::nullopt;
      out += c;
    }
    return std::nullopt;
  }

  // A token68 at the cursor followed by the end of its list element.
  bool token68_ahead() const {
    // Looks ahead with a copy of the position, so the cursor stays put. YWJj== followed by a comma
    // or the end is accepted, while realm="x" stops at the quote and is not.
    size_t p = pos_;
    while (p < s_.size() && is_token68_char(s_[p])) ++p;
    if (p == pos_) return false;
    while (p < s_.size() && s_[p] == '=') ++p;
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
    return p == s_.size() || s_[p] == ',';
  }

  void skip_token68() {
    while (!at_end() && (is_token68_char(s_[pos_]) || s_[pos_] == '=')) ++pos_;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Positions count from 0 but the message counts from 1, so a fault at the very start reads "byte
// 1".
tl::unexpected<std::string> syntax_error(size_t pos) {
  return tl::unexpected("bad challenge syntax at byte " + std::to_string(pos + 1));
}

// Blanks and empty list elements between items.
void skip_separators(Scanner& in) {
  for (in.skip_ows(); in.peek() == ','; in.skip_ows()) in.advance();
}

// One `name = value`; nothing when the item at the cursor is a token without
// "=", the next challenge's scheme, which is left unread.
tl::expected<std::optional<Param>, std::string> auth_param(Scanner& in) {
  // Remembered so that a token that turns out to be a scheme can be read again. In realm="a",
  // Basic realm="b" the word Basic has no equals sign after it, and the cursor returns to its B.
  const size_t start = in.pos();
  const std::string_view name = in.token();
  if (name.empty()) return syntax_error(in.pos());
  in.skip_ows();
  if (in.peek() != '=') {
    in.seek(start);
    return std::nullopt;
  }
  in.advance();
  in.skip_ows();
  // Lower case lets find_param compare exactly, and makes Realm and realm count as the same
  // parameter in the duplicate check.
  Param param{text::to_lower_ascii(name), {}};
  if (in.peek() == '"') {
    auto quoted = in.quoted();
    if (!quoted) return syntax_error(in.pos());
    param.value = std::move(*quoted);
  } else {
    const std::string_view token = in.token();
    if (token.empty()) return syntax_error(in.pos());
    param.value = std::string(token);
  }
  return param;
}

// A challenge's comma-separated auth-params, up to the next challenge's
// scheme or the end. `spaced`: a blank followed the scheme.
tl::expected<std::vector<Param>, std::string> auth_params(Scanner& in, bool spaced) {
  std::vector<Param> params;
  for (bool first = true;; first = false) {
    in.skip_ows();
    if (!first) {
      if (in.at_end()) break;
      // Parameters after the first need a comma: a=1 b=2 fails at the b, reported as byte 5.
      if (in.peek() != ',') return syntax_error(in.pos());
      skip_separators(in);
    }
    // Reached after the separators, so a trailing comma ends the list without an error.
    if (in.at_end()) break;
    // A scheme that a comma follows has no parameters ("Bearer, Digest ...").
    if (first && !spaced && !is_tchar(in.peek())) break;
    KT_TRY_ASSIGN(auto param, auth_param(in));
    // The cursor now stands on the next challenge's scheme with the comma already consumed, just
    // where parse_challenges continues.
    if (!param) break;
    params.push_back(std::move(*param));
  }
  return params;
}

tl::expected<ParsedChallenge, std::string> challenge(Scanner& in) {
  ParsedChallenge parsed;
  parsed.scheme = std::string(in.token());
  if (parsed.scheme.empty()) return syntax_error(in.pos());
  const bool spaced = in.peek() == ' ';
  in.skip_ows();
  // Digest is excluded here so that its text always goes through the parameter grammar and gets
  // that grammar's errors.
  if (spaced && !text::iequals(parsed.scheme, "Digest") && in.token68_ahead()) {
    // token68 (as in "Negotiate YWJj=="): never Digest, so only skipped over.
    in.skip_token68();
    return parsed;
  }
  KT_TRY_ASSIGN(auto params, auth_params(in, spaced));
  parsed.params = std::move(params);
  return parsed;
}

// A WWW-Authenticate value: a list of challenges (RFC 7235 section 4.1).
tl::expected<std::vector<ParsedChallenge>, std::string> parse_challenges(std::string_view value) {
  std::vector<ParsedChallenge> challenges;
  Scanner in(value);
  // Each pass consumes at least a scheme or returns an error, so the loop ends. An empty header
  // gives an empty list, which parse_challenge reports as not being a Digest challenge.
  for (skip_separators(in); !in.at_end(); skip_separators(in)) {
    KT_TRY_ASSIGN(auto parsed, challenge(in));
    challenges.push_back(std::move(parsed));
  }
  return challenges;
}

// --- Digest parameters.

const std::string* find_param(const ParsedChallenge& c, std::string_view name) {
  // The name must be given in lower case. The pointer refers into the challenge and is valid only
  // as long as that lives.
  for (const Param& p : c.params)
    if (p.name == name) return &p.value;
  return nullptr;
}

tl::expected<void, std::string> set_algorithm(Challenge& c, std::string_view name) {
  struct Known {
    std::string_view name;
    Algorithm algorithm;
    bool session;
  };
  static constexpr std::array<Known, 6> kKnown = {{
      {"MD5", Algorithm::md5, false},
      {"MD5-sess", Algorithm::md5, true},
      {"SHA-256", Algorithm::sha256, false},
      {"SHA-256-sess", Algorithm::sha256, true},
      {"SHA-512-256", Algorithm::sha512_256, false},
      {"SHA-512-256-sess", Algorithm::sha512_256, true},
  }};
  for (const Known& k : kKnown) {
    if (text::iequals(k.name, name)) {
      // Keeps the station's own spelling, so md5 is echoed as md5 in the answer.
      c.algorithm_name = std::string(name);
      c.algorithm = k.algorithm;
      c.session = k.session;
      return {};
    }
  }
  return tl::unexpected("unsupported digest algorithm \"" + std::string(name) + "\"");
}

// qop is a comma-separated list of tokens; auth is preferred over auth-int.
tl::expected<Qop, std::string> choose_qop(std::string_view list) {
  // Collected over the whole list, so order does not matter: "auth-int,auth" gives auth. Unknown
  // options are passed over, so "foo,auth" also gives auth, while "foo" alone is unsupported.
  bool auth = false;
  bool auth_int = false;
  bool any = false;
  Scanner in(list);
  for (;;) {
    in.skip_ows();
    if (in.at_end()) break;
    if (in.peek() == ',') {
      in.advance();
      continue;
    }
    std::string_view option = in.token();
    in.skip_ows();
    // Two options without a comma between them, as in "auth auth-int", make the list malformed.
    if (option.empty() || (!in.at_end() && in.peek() != ',')) {
      return tl::unexpected("malformed qop \"" + std::string(list) + "\"");
    }
    any = true;
    auth = auth || text::iequals(option, "auth");
    auth_int = auth_int || text::iequals(option, "auth-int");
  }
  if (!any) return tl::unexpected("malformed qop \"" + std::string(list) + "\"");
  if (auth) return Qop::auth;
  if (auth_int) return Qop::auth_int;
  return tl::unexpected("unsupported qop \"" + std::string(list) + "\"");
}

tl::expected<Challenge, std::string> to_digest(const ParsedChallenge& parsed) {
  // A repeated parameter fails the challenge even if its name is otherwise unused, so find_param
  // never has to choose between two values.
  for (size_t i = 0; i < parsed.params.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (parsed.params[i].name == parsed.params[j].name) {
        return tl::unexpected("challenge parameter \"" + parsed.params[i].name + "\" given twice");
      }
    }
  }
  Challenge c;
  const std::string* realm = find_param(parsed, "realm");
  if (realm == nullptr) return tl::unexpected(std::string("Digest challenge without realm"));
  const std::string* nonce = find_param(parsed, "nonce");
  if (nonce == nullptr) return tl::unexpected(std::string("Digest challenge without nonce"));
  c.realm = *realm;
  c.nonce = *nonce;
  // An opaque that is present but empty is kept apart from a missing one, and answer sends it
  // back.
  if (const std::string* opaque = find_param(parsed, "opaque")) c.opaque = *opaque;
  if (const std::string* algorithm = find_param(parsed, "algorithm")) {
    KT_TRY(set_algorithm(c, *algorithm));
  }
  if (const std::string* qop = find_param(parsed, "qop")) {
    KT_TRY_ASSIGN(auto chosen, choose_qop(*qop));
    c.qop = chosen;
  }
  if (const std::string* charset = find_param(parsed, "charset")) {
    // The charset is only checked, not stored; answer hashes the user and password bytes as they
    // are given.
    if (!text::iequals(*charset, "UTF-8")) {
      return tl::unexpected("unsupported charset \"" + *charset + "\"");
    }
  }
  if (const std::string* userhash = find_param(parsed, "userhash")) {
    if (text::iequals(*userhash, "true")) {
      c.userhash = true;
    } else if (!text::iequals(*userhash, "false")) {
      return tl::unexpected("malformed userhash \"" + *userhash + "\"");
    }
  }
  if (c.session && c.qop == Qop::none) {
    // The session key needs a client nonce, which is only sent with a qop.
    return tl::unexpected("algorithm " + c.algorithm_name + " without qop");
  }
  return c;
}

// --- The answer.

std::string quote(std::string_view value) {
  // The reverse of Scanner::quoted(): op"a\que becomes "op\"a\\que".
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

tl::expected<Challenge, std::string> parse_challenge(std::string_view header_value) {
  KT_TRY_ASSIGN(auto challenges, parse_challenges(header_value));
  // The first Digest entry decides: if to_digest refuses it, that error is returned and later
  // entries are not tried. Other schemes before it are skipped, but the whole header must parse
  // first.
  for (const ParsedChallenge& c : challenges) {
    if (text::iequals(c.scheme, "Digest")) return to_digest(c);
  }
  return tl::unexpected(std::string("not a Digest challenge"));
}

std::optional<std::string> printed_realm(std::string_view tool_output) {
  // Output without a challenge and a challenge that cannot be used both give nullopt; the reason
  // is dropped.
  const auto value = tool::printed_challenge(tool_output);
  if (!value) return std::nullopt;
  auto challenge = parse_challenge(*value);
  if (!challenge) return std::nullopt;
  return std::move(challenge->realm);
}

tl::expected<std::string, std::string> answer(const Challenge& c, const Request& r,
                                              std::string_view cnonce) {
  // The count is fixed at 1, which holds only while each server nonce is used for a single answer.
  const std::string_view nc = "00000001";
  std::string failure;
  // Notes a failure and returns an empty string, so that the hashes can be nested below. What they
  // yield is meaningless until `failure` has been checked.
  auto h = [&](const std::string& data) {
    auto hex = hex_hash(c.algorithm, data);
    if (!hex) {
      failure = hex.error();
      return std::string();
    }
    return *hex;
  };
  const std::string user(r.user);
  const std::string sep = ":";

  std::string ha1 = h(user + sep + c.realm + sep + std::string(r.password));
  // A session algorithm hashes the first result again with both nonces, which is why to_digest
  // refuses one without a qop.
  if (c.session) ha1 = h(ha1 + sep + c.nonce + sep + std::string(cnonce));
  std::string ha2 = std::string(r.method) + sep + std::string(r.uri);
  // With auth-int a hash of the body joins the text, giving method:uri:hash. It must be appended
  // before ha2 itself is hashed.
  if (c.qop == Qop::auth_int) ha2 += sep + h("");
  ha2 = h(ha2);

  std::string response;
  // Reads "auth-int" for Qop::none too, so it may be used only where a qop is known to be set.
  std::string_view qop_name = c.qop == Qop::auth ? "auth" : "auth-int";
  if (c.qop == Qop::none) {
    response = h(ha1 + sep + c.nonce + sep + ha2);
  } else {
    response = h(ha1 + sep + c.nonce + sep + std::string(nc) + sep + std::string(cnonce) + sep +
                 std::string(qop_name) + sep + ha2);
  }
  // Only the name that is sent gets hashed; ha1 above is built from the plain user name in either
  // case.
  std::string username = c.userhash ? h(user + sep + c.realm) : user;
  // Has to come before the header is put together, or an empty hash could end up in it.
  if (!failure.empty()) return tl::unexpected(failure);

  std::string value = "Digest username=" + quote(username) + ", realm=" + quote(c.realm) +
                      ", nonce=" + quote(c.nonce) + ", uri=" + quote(r.uri);
  // Goes unquoted, like qop and nc. The name can stand bare because set_algorithm accepts only the
  // names in its table.
  if (!c.algorithm_name.empty()) value += ", algorithm=" + c.algorithm_name;
  if (c.qop != Qop::none) {
    value +=
        ", qop=" + std::string(qop_name) + ", nc=" + std::string(nc) + ", cnonce=" + quote(cnonce);
  }
  if (c.opaque) value += ", opaque=" + quote(*c.opaque);
  if (c.userhash) value += ", userhash=true";
  // Last: some cameras reject a response placed anywhere else.
  value += ", response=" + quote(response);
  return value;
}

tl::expected<std::string, std::string> answer(const Challenge& challenge, const Request& request) {
  // A new client nonce for each call, so with a qop the same challenge and request give a
  // different response each time. The overload that takes the nonce is repeatable.
  KT_TRY_ASSIGN(auto cnonce, random_hex(16));
  return answer(challenge, request, cnonce);
}

}  // namespace kt::digest
