/*
 * Checks the settings reader at two levels: documents given as strings to parse_settings, and real
 * files in temporary folders given to load_config and settings_access_fault. The parser tests are
 * tables of documents with the exact settings or the exact fault text, position included. The file
 * tests set owners, modes, links and ACL entries on disk, then compare the message and the cause
 * that come back. Cases that need a foreign owner run only as root; the others work under
 * whichever account runs them. Layout and add_acl_entry build the state on disk, and
 * refused_folder spells the long refusal that several cases share.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <tuple>

#include "base/accounts.h"
#include "support/temp_dir.h"
#include "text/text.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

// Leaving out `writer` gives the defaults of WriterSettings, which is what a document without the
// two optional passwords must produce.
Settings settings_of(Config config, WriterSettings writer = {}) {
  return {std::move(config), std::move(writer)};
}

// Filled by position, so the strings must stay in Config's declaration order; the array document
// below lists them in that same order.
const Config kUsual{"uid", "pwd", "10.0.0.5", "secret"};

TEST(ParseSettings, AcceptsTheObjectAndTheArrayForm) {
  struct Case {
    std::string document;
    Settings expected;
  };
  // Empty strings are accepted for the required members, because the parser tracks presence in
  // `given` and not by looking at the value. The member "z" holds an escape on purpose: a skipped
  // string still has to be read to its closing quote.
  const std::vector<Case> cases = {
      {R"({"kta_uid":"uid","kta_pwd":"pwd","ip_intercom":"10.0.0.5","password_intercom":"secret"})",
       settings_of(kUsual)},
      // any order, white space, unknown members of every type, nested ones too
      {" \r\n\t{ \"password_intercom\" : \"secret\", \"x\": {\"a\": [1, -2.5e3, true, null, {}]},"
       " \"ip_intercom\":\"10.0.0.5\", \"kta_pwd\":\"pwd\", \"y\": [], \"kta_uid\":\"uid\","
       " \"z\": \"\\u0041\" }\n  ",
       settings_of(kUsual)},
      {R"(["uid", "pwd", "10.0.0.5", "secret"])", settings_of(kUsual)},
      {R"({"kta_uid":"","kta_pwd":"","ip_intercom":"","password_intercom":""})",
       settings_of(Config{})},
      // escapes decoded, surrogate pairs joined, UTF-8 kept as it is
      {R"({"kta_uid":" s ","kta_pwd":"\u00e9\ud83d\ude00","ip_intercom":"пароль","password_intercom":"a\"\\\/\b\f\n\r\t"})",
       settings_of(Config{" s ", "\xC3\xA9\xF0\x9F\x98\x80", "пароль", "a\"\\/\b\f\n\r\t"})},
      // the writer's passwords, when the installation sets them
      {R"({"kta_uid":"uid","kta_pwd":"pwd","ip_intercom":"10.0.0.5","password_intercom":"secret",
           "apartment_password":"111","pjsip_auth_password":"222"})",
       settings_of(kUsual, WriterSettings{"111", "222"})},
  };
  for (const Case& c : cases) {
    auto parsed = parse_settings(c.document);
    ASSERT_TRUE(parsed) << c.document << "\n" << parsed.error();
    // The comparison covers the writer's part too, so each document that gives neither optional
    // password also proves that the defaults were left alone.
    EXPECT_EQ(*parsed, c.expected) << c.document;
  }
  // The documents above compare defaults with defaults, which would still agree if both changed.
  // These two lines pin the literal values.
  EXPECT_EQ(WriterSettings{}.apartment_password, "480917");
  EXPECT_EQ(WriterSettings{}.pjsip_auth_password, "morel_vick");
}

TEST(ParseSettings, DescribesEachFaultWithItsPosition) {
  // The members without braces, 69 characters long, so cases can add to either end. Braces make it
  // 71, which is why a stray character right after the closing brace is reported at column 72.
  const std::string all =
      R"("kta_uid":"u","kta_pwd":"p","ip_intercom":"i","password_intercom":"s")";
  struct Case {
    std::string document;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t ", "EOF while parsing a value at line 2 column 2"},
      {R"({"kta_uid":"u","kta_pwd":"p","ip_intercom":"i"})",
       "missing field `password_intercom` at line 1 column 47"},
      {R"({"kta_uid":"u","password_intercom":"s"})", "missing field `kta_pwd` at line 1 column 39"},
      {"{}", "missing field `kta_uid` at line 1 column 2"},
      {R"({"kta_uid":"u","kta_uid":"u"})", "duplicate field `kta_uid` at line 1 column 25"},
      {"{" + all + R"(,"apartment_password":"a","apartment_password":"a"})",
       "duplicate field `apartment_password` at line 1 column 117"},
      {R"({"ip_intercom":5})", "invalid type: integer, expected a string at line 1 column 16"},
      {R"({"ip_intercom":-1.5e2})",
       "invalid type: floating point, expected a string at line 1 column 21"},
      {R"({"kta_uid":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"kta_uid":true})", "invalid type: boolean, expected a string at line 1 column 15"},
      {R"({"kta_uid":false})", "invalid type: boolean, expected a string at line 1 column 16"},
      {R"({"kta_uid":{}})", "invalid type: map, expected a string at line 1 column 12"},
      {R"({"pjsip_auth_password":[]})",
       "invalid type: sequence, expected a string at line 1 column 24"},
      {R"(["a","b",3,"d"])", "invalid type: integer, expected a string at line 1 column 10"},
      {"42", "invalid type: integer, expected struct Config at line 1 column 2"},
      {"-0.5E+7", "invalid type: floating point, expected struct Config at line 1 column 7"},
      {"false", "invalid type: boolean, expected struct Config at line 1 column 5"},
      {R"("text")", "invalid type: string, expected struct Config at line 1 column 6"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      {R"(["a","b","c"])",
       "invalid length 3, expected struct Config with 4 elements at line 1 column 13"},
      {"[]", "invalid length 0, expected struct Config with 4 elements at line 1 column 2"},
      {R"(["a","b","c","d","e"])", "trailing characters at line 1 column 18"},
      {"{" + all + "}x", "trailing characters at line 1 column 72"},
      {"{" + all + "}{}", "trailing characters at line 1 column 72"},
      {"\xEF\xBB\xBF{" + all + "}",
       "unexpected UTF-8 byte-order mark (save the file without BOM) at line 1 column 3"},
      {"{" + all + ",}", "trailing comma at line 1 column 72"},
      {R"(["a","b","c","d",])", "trailing comma at line 1 column 18"},
      {R"({"x":[1,],)" + all + "}", "trailing comma at line 1 column 9"},
      {R"({"kta_uid" "u"})", "expected `:` at line 1 column 12"},
      {R"({"kta_uid":"u" "kta_pwd":"p"})", "expected `,` or `}` at line 1 column 16"},
      {R"({kta_uid:"u"})", "key must be a string at line 1 column 2"},
      {"{\"kta_uid\":\"a\\x\"}", "invalid escape at line 1 column 15"},
      {"{\"kta_uid\":\"\\ud800x\"}", "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"kta_uid\":\"\\udc00\"}", "lone trailing surrogate in hex escape at line 1 column 18"},
      {"{\"kta_uid\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"{\"kta_uid\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 15"},
      {"{\"x\":\"\xFF\"," + all + "}", "invalid unicode code point at line 1 column 8"},
      {"// note\n{" + all + "}", "expected value at line 1 column 1"},
      {"{\"x\":01," + all + "}", "invalid number at line 1 column 7"},
      {"{\"x\":tru}", "expected ident at line 1 column 9"},
      {R"({"kta_uid":"u")", "EOF while parsing an object at line 1 column 14"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"kta_uid":"u)", "EOF while parsing a string at line 1 column 13"},
      {std::string(100000, '['), "invalid type: sequence, expected a string at line 1 column 2"},
      // values that C interfaces or Asterisk would read as something else
      {R"({"ip_intercom":"10.0.0.5/cgi-bin/recordFinder.cgi?action=getQuerySize\u0000"})",
       "invalid value: `ip_intercom` holds a NUL character (\\u0000), which would cut it short"
       " at line 1 column 76"},
      {R"(["u","p","i","s\u0000"])",
       "invalid value: `password_intercom` holds a NUL character (\\u0000), which would cut it"
       " short at line 1 column 22"},
      {R"json({"kta_pwd":"x\n[evil](kv-template)"})json",
       "invalid value: `kta_pwd` holds a line break (CR or LF), which would end its line in the"
       " Asterisk files at line 1 column 35"},
      {R"(["\r","p","i","s"])",
       "invalid value: `kta_uid` holds a line break (CR or LF), which would end its line in the"
       " Asterisk files at line 1 column 5"},
      {"{" + all + R"(,"apartment_password":"1\r\n"})",
       "invalid value: `apartment_password` holds a line break (CR or LF), which would end its"
       " line in the Asterisk files at line 1 column 99"},
      {"{" + all + R"(,"pjsip_auth_password":"\n"})",
       "invalid value: `pjsip_auth_password` holds a line break (CR or LF), which would end its"
       " line in the Asterisk files at line 1 column 97"},
  };
  // Comparing the whole text also pins the order of the checks. A repeated `kta_uid` is reported
  // at column 25, just after its colon and before its value is read, while a forbidden character
  // is reported only after the closing quote, as at column 5 for the array that starts with "\r".
  for (const Case& c : cases) {
    auto parsed = parse_settings(c.document);
    // The cut at 200 bytes keeps the document of 100000 brackets from flooding the failure output.
    ASSERT_FALSE(parsed) << c.document.substr(0, 200);
    EXPECT_EQ(parsed.error(), c.fault) << c.document.substr(0, 200);
  }
}

TEST(ParseSettings, NamesAMisplacedValueByItsKindNeverByItsText) {
  // A password written without its quotes is a number, a boolean or null to
  // the reader: the fault, which reaches reports, must not repeat it.
  struct Case {
    std::string value;
    std::string kind;
  };
  // The map and the sequence carry the digits inside them. The reader stops at the opening
  // bracket, so it must name the kind without having looked at the content.
  const std::vector<Case> cases = {
      {"73310842", "integer"},
      {"-73310842", "integer"},
      {"7331.0842", "floating point"},
      {"73310842e12", "floating point"},
      {"true", "boolean"},
      {"false", "boolean"},
      {"null", "null"},
      {R"({"pw":"73310842"})", "map"},
      {R"(["73310842"])", "sequence"},
  };
  for (const Case& c : cases) {
    const std::string document =
        R"({"kta_uid":"u","kta_pwd":)" + c.value + R"(,"ip_intercom":"i","password_intercom":"s"})";
    auto parsed = parse_settings(document);
    ASSERT_FALSE(parsed) << document;
    // A map or sequence is reported at its opening bracket, a scalar after its last character. The
    // text before the value is 25 characters long, so the map gives column 26 and the eight digits
    // of the first case give 25 + 8 = 33.
    const size_t column = c.kind == "map" || c.kind == "sequence"
                              ? std::string(R"({"kta_uid":"u","kta_pwd":)").size() + 1
                              : std::string(R"({"kta_uid":"u","kta_pwd":)").size() + c.value.size();
    EXPECT_EQ(parsed.error(), "invalid type: " + c.kind + ", expected a string at line 1 column " +
                                  std::to_string(column))
        << document;
    // The digits are searched for in two halves, so a partly quoted value is caught as well.
    // "null" is not in this list because the kind itself is called null and has to appear in the
    // message.
    for (std::string_view secret : {"7331", "0842", "true", "false"}) {
      EXPECT_EQ(parsed.error().find(secret), std::string::npos) << parsed.error();
    }
  }
  // The array form and the document itself are read the same way.
  for (const std::string& document :
       {std::string(R"(["u",73310842,"i","s"])"), std::string("73310842")}) {
    auto parsed = parse_settings(document);
    ASSERT_FALSE(parsed);
    // Only the start is compared, since the endings differ: the array's second element is expected
    // to be a string, the bare number to be struct Config.
    EXPECT_TRUE(parsed.error().starts_with("invalid type: integer, expected ")) << parsed.error();
    EXPECT_EQ(parsed.error().find("7331"), std::string::npos) << parsed.error();
  }
}

TEST(ParseSettings, SkipsDeeplyNestedUnknownValuesWithoutRecursion) {
  // "x" is no known member, so the whole value goes through skip_value. A reader that called
  // itself for each bracket would need 200000 nested calls here and could run out of stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto parsed =
      parse_settings(R"({"x":)" + deep +
                     R"(,"kta_uid":"u","kta_pwd":"p","ip_intercom":"i","password_intercom":"s"})");
  ASSERT_TRUE(parsed) << parsed.error();
  // Shows that reading went on at the right place: the required members come only after the nested
  // value.
  EXPECT_EQ(parsed->config.kta_uid, "u");
}

TEST(ParseSettings, KeepsLongValuesWhole) {
  // The 8190 spaces put byte offset 8192 inside the first key, and the value that follows runs
  // from offset 8202 to 28201. Nothing may be dropped or cut at a block boundary or for its
  // length.
  const std::string filler(8190, ' ');
  const std::string uid(20000, 'u');
  auto parsed = parse_settings(filler + R"({"kta_uid":")" + uid +
                               R"(","kta_pwd":"p","ip_intercom":"i","password_intercom":"s"})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->config.kta_uid, uid);
}

TEST(LoadConfig, TellsAMissingFileFromABadOne) {
  testing::TempDir dir;
  // Here the folder itself is absent, not just the file. The path check reports this as a system
  // error, which open_settings turns into "not found" instead of a refusal.
  auto missing = load_config(dir / "absent" / "kta_config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "file kta_config.json not found");
  EXPECT_EQ(missing.error().cause, "No such file or directory (os error 2, ENOENT)");

  // A directory opens but cannot be read: a parse failure, not a crash.
  auto directory = load_config(dir.path());
  // The type of the file is judged before its access, so the temporary folder's own mode plays no
  // part in the answer.
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "failed to parse kta_config.json");
  EXPECT_EQ(directory.error().cause, "Is a directory (os error 21, EISDIR)");

  // A FIFO would block a reader until a writer comes; /dev/zero never ends.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening works for both because of O_NONBLOCK and because the type is looked at only
  // afterwards, through fstat. That check also comes before the one for access, so a device open
  // to everyone is still reported by its kind.
  for (const auto& [path, kind] :
       {std::pair{dir / "fifo", "a FIFO"},
        std::pair{std::filesystem::path("/dev/zero"), "a character device"}}) {
    auto special = load_config(path);
    ASSERT_FALSE(special) << path;
    EXPECT_EQ(special.error().message, "failed to parse kta_config.json");
    EXPECT_EQ(special.error().cause, std::string("it is not a regular file but ") + kind);
  }

  // Far beyond any settings file: refused before it is parsed.
  testing::write_file(dir / "big.json", std::string((1 << 20) + 1, ' '));
  // Access is judged before the size, so a mode with o bits would end in a refusal and the limit
  // would never be reached. The file is one byte over kMaxSettingsSize.
  std::filesystem::permissions(dir / "big.json", std::filesystem::perms(0600));
  auto big = load_config(dir / "big.json");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "failed to parse kta_config.json");
  EXPECT_EQ(big.error().cause, "the file is larger than 1 MiB, which no settings file is");

  testing::write_file(dir / "kta_config.json", R"(["u","p","i","s"])"
                                               "\n");
  // Its passwords: any access for others refuses the file, whatever it holds.
  const std::filesystem::path settings = dir / "kta_config.json";
  // One mode for each single o bit: read, write and execute. The last one adds the set-uid bit to
  // show that the message prints all four octal digits, "4604", and not just the permission bits.
  for (unsigned mode : {0644U, 0602U, 0601U, 04604U}) {
    std::filesystem::permissions(settings, std::filesystem::perms(mode));
    auto open = load_config(settings);
    ASSERT_FALSE(open) << mode;
    EXPECT_EQ(open.error().message, "refusing kta_config.json");
    EXPECT_EQ(open.error().cause, "others have access to " + settings.string() + " (mode " +
                                      text::octal_mode(mode) + "), and it holds passwords; run " +
                                      "chmod 600 " + settings.string() + " and start again");
  }
  // Its own, mode 0600: read. (Its group is the account's, which is not
  // root's unless the test runs as root: then 0640 is as good.)
  for (unsigned mode : {0600U, 0400U}) {
    // The same file is reused, so the mode alone decides between the refusals above and success
    // here.
    std::filesystem::permissions(settings, std::filesystem::perms(mode));
    auto good = load_config(settings);
    ASSERT_TRUE(good) << good.error().cause;
    EXPECT_EQ(good->config, (Config{"u", "p", "i", "s"}));
    // Both functions go through open_settings, so what one lets through the other must not refuse.
    EXPECT_FALSE(settings_access_fault(settings));
  }
}

// The case's way to the settings file: dir/etc/kt-dahua-set/kta_config.json.
struct Layout {
  // The initialisers below build each path from the one before it, and members are initialised in
  // the order declared here, so this order must stay.
  fs::path etc, folder, file;
  explicit Layout(const testing::TempDir& dir)
      : etc(dir / "etc"), folder(etc / "kt-dahua-set"), file(folder / "kta_config.json") {
    fs::create_directories(folder);
    // The folders are created under the umask of whoever runs the test, so their modes are set
    // outright. 0755 above and 0700 for the file's own folder leave no write access to anyone but
    // the owner, which makes this a layout that is accepted until a case changes it.
    fs::permissions(etc, fs::perms(0755));
    fs::permissions(folder, fs::perms(0700));
    testing::write_file(file, R"(["u","p","i","s"])");
    // With no g or o bits the file is accepted whatever its group is, so the layout also works
    // when the test does not run as root.
    fs::permissions(file, fs::perms(0600));
  }
};

// Spells out the cause that refusal_of_way gives. `fix` is put in as it stands, so a fix of two
// commands has to bring its own comma before "and start again", as the case with nobody's folder
// does.
std::string refused_folder(const fs::path& file, const std::string& fault, const std::string& fix) {
  return fault + ", so another account could put another file in place of " + file.string() +
         ", which holds passwords; run " + fix + " and start again";
}

struct Account {
  std::string name;
  uid_t uid;
  gid_t gid;
};

// www-data as on Debian, or nobody where there is none.
Account web_server() {
  // getpwnam returns a pointer to storage that a later call may overwrite, so the fields are
  // copied into the Account at once. A null result means there is no such account, and the next
  // name is tried.
  for (const char* name : {"www-data", "nobody"}) {
    if (const struct passwd* pw = ::getpwnam(name)) return {name, pw->pw_uid, pw->pw_gid};
  }
  // Files can be given to a number that has no account, so the cases can still be set up where
  // neither name exists.
  return {"uid 65534", 65534, 65534};
}

// A named entry in the file's access ACL, as `setfacl -m u:NAME:r` or
// `g:NAME:r` leaves it (the mask r--).
void add_acl_entry(const fs::path& path, uint16_t tag, uint32_t id) {
  // Linux's binary form of an ACL: a version word of four bytes, then eight bytes for each entry.
  // The length is passed because the literal holds NUL bytes, at the first of which the string
  // would otherwise end. Five entries make 4 + 5 * 8 = 44 bytes.
  std::string acl("\x02\x00\x00\x00", 4);
  // Each entry is tag, permission, id; 0xFFFFFFFF fills the id of entries that name nobody. The
  // owner keeps rw-, the named entry and the mask get r--, the owning group and others nothing.
  // Linux shows the mask as the g bits, so fstat reports 0640 afterwards although the owning group
  // has no access. With gid 0 the mode alone would pass, and only the ACL check can refuse the
  // file.
  std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries = {{0x01, 6, 0xFFFFFFFF},
                                                                   {tag, 4, id},
                                                                   {0x04, 0, 0xFFFFFFFF},
                                                                   {0x10, 4, 0xFFFFFFFF},
                                                                   {0x20, 0, 0xFFFFFFFF}};
  std::sort(entries.begin(), entries.end());  // the kernel takes them in the order of their tags
  for (const auto& [t, perm, who] : entries) {
    // Bytes are written lowest first, whatever the machine's own order: tag 0x08 becomes 08 00,
    // permission 4 becomes 04 00, and an id of 33 becomes 21 00 00 00.
    for (int i = 0; i < 2; ++i) acl += static_cast<char>((t >> (8 * i)) & 0xFF);
    for (int i = 0; i < 2; ++i) acl += static_cast<char>((perm >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) acl += static_cast<char>((who >> (8 * i)) & 0xFF);
  }
  // Fails on a file system without ACL support; errno is printed to tell that apart from a
  // malformed entry list.
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << path << ": " << errno;
}

TEST(LoadConfig, RefusesAFileThatAnotherAccountCouldReadChangeOrReplace) {
  // Giving a file to another account needs privilege, and as root the running account and uid 0
  // are the same, so only truly foreign owners are left to refuse.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner";
  const Account web = web_server();
  const Account other{"nobody", ::getpwnam("nobody")->pw_uid, ::getpwnam("nobody")->pw_gid};
  // `make` changes an accepted Layout, and `cause` builds the expected text from it. Both take the
  // Layout as a parameter because each case gets its own temporary folder, whose path is not known
  // when the table is built.
  struct Case {
    std::string what;
    std::function<void(const Layout&)> make;
    std::function<std::string(const Layout&)> cause;  // empty: read
  };
  const std::vector<Case> cases = {
      {"root:www-data 0640",
       [&](const Layout& l) {
         // The owner stays root and the o bits stay clear, so the checks for owner, others and ACL
         // all pass and the group check is the one that answers.
         ASSERT_EQ(::chown(l.file.c_str(), 0, web.gid), 0);
         fs::permissions(l.file, fs::perms(0640));
       },
       [&](const Layout& l) {
         return "group " + web.name + " may read " + l.file.string() +
                " (mode 0640), and it holds passwords; run chmod 600 " + l.file.string() +
                " and start again";
       }},
      {"root:www-data 0660",
       [&](const Layout& l) {
         ASSERT_EQ(::chown(l.file.c_str(), 0, web.gid), 0);
         fs::permissions(l.file, fs::perms(0660));
       },
       [&](const Layout& l) {
         return "group " + web.name + " may read and write " + l.file.string() +
                " (mode 0660), and it holds passwords; run chmod 600 " + l.file.string() +
                " and start again";
       }},
      {"root:www-data 0610",
       [&](const Layout& l) {
         ASSERT_EQ(::chown(l.file.c_str(), 0, web.gid), 0);
         fs::permissions(l.file, fs::perms(0610));
       },
       [&](const Layout& l) {
         // The g bits here are execute alone. That lets nobody read the passwords, yet any g bit
         // for a group other than gid 0 refuses the file, and the wording falls back to "has
         // access to".
         return "group " + web.name + " has access to " + l.file.string() +
                " (mode 0610), and it holds passwords; run chmod 600 " + l.file.string() +
                " and start again";
       }},
      {"www-data's 0600",
       [&](const Layout& l) { ASSERT_EQ(::chown(l.file.c_str(), web.uid, web.gid), 0); },
       [&](const Layout& l) {
         return l.file.string() + " belongs to " + web.name +
                ", and it holds passwords; run chown root:root " + l.file.string() +
                " and start again";
       }},
      {"www-data's 0644, the owner first",
       [&](const Layout& l) {
         // Two faults at once: a foreign owner and read access for others. The owner is checked
         // first, so the advice is chown and not chmod.
         ASSERT_EQ(::chown(l.file.c_str(), web.uid, 0), 0);
         fs::permissions(l.file, fs::perms(0644));
       },
       [&](const Layout& l) {
         return l.file.string() + " belongs to " + web.name +
                ", and it holds passwords; run chown root:root " + l.file.string() +
                " and start again";
       }},
      {"root 0600 with u:www-data:r",
       [&](const Layout& l) { add_acl_entry(l.file, 0x02, web.uid); },
       [&](const Layout& l) {
         return l.file.string() + " has an ACL entry for user " + web.name +
                ", and it holds passwords; run setfacl -b " + l.file.string() + " and start again";
       }},
      {"root 0600 with g:www-data:r",
       [&](const Layout& l) { add_acl_entry(l.file, 0x08, web.gid); },
       [&](const Layout& l) {
         return l.file.string() + " has an ACL entry for group " + group_name(web.gid) +
                ", and it holds passwords; run setfacl -b " + l.file.string() + " and start again";
       }},
      {"a folder of 0777 with nobody's own file",
       [&](const Layout& l) {
         // The folder and the file are both at fault. The way to the file is judged while it is
         // being opened, before the file's own owner is looked at, so the folder is what gets
         // reported.
         fs::permissions(l.folder, fs::perms(0777));
         ASSERT_EQ(::chown(l.file.c_str(), other.uid, other.gid), 0);
       },
       [&](const Layout& l) {
         return refused_folder(
             l.file, l.folder.string() + " is writable by every account (mode 0777, owner root)",
             "chmod 700 " + l.folder.string());
       }},
      {"a folder of nobody's, 0755",
       [&](const Layout& l) {
         ASSERT_EQ(::chown(l.folder.c_str(), other.uid, other.gid), 0);
         fs::permissions(l.folder, fs::perms(0755));
       },
       [&](const Layout& l) {
         // The file's own folder is to become 700, while a folder further up would only lose its
         // write bits for group and others.
         return refused_folder(l.file, l.folder.string() + " belongs to nobody (mode 0755)",
                               "chown root:root " + l.folder.string() + ", then chmod 700 " +
                                   l.folder.string() + ",");
       }},
      {"a folder www-data's group may write",
       [&](const Layout& l) {
         // Mode 0770 is refused here only because the group is not gid 0; the last case of the
         // table uses the same mode with root's group and passes.
         ASSERT_EQ(::chown(l.folder.c_str(), 0, web.gid), 0);
         fs::permissions(l.folder, fs::perms(0770));
       },
       [&](const Layout& l) {
         return refused_folder(l.file,
                               l.folder.string() + " is writable by group " + group_name(web.gid) +
                                   " (mode 0770, owner root)",
                               "chmod 700 " + l.folder.string());
       }},
      {"a folder above that others may write",
       [&](const Layout& l) { fs::permissions(l.etc, fs::perms(0777)); },
       [&](const Layout& l) {
         // This folder is not the file's direct parent, so the advice is go-w: 700 would shut
         // other accounts out of everything else below it.
         return refused_folder(
             l.file, l.etc.string() + " is writable by every account (mode 0777, owner root)",
             "chmod go-w " + l.etc.string());
       }},
      {"a sticky folder with nobody's file",
       [&](const Layout& l) {
         // In a sticky folder only the owner of an entry, the folder's owner or root can rename or
         // remove it. The folder's write bits are therefore tolerated, and what counts is who owns
         // the name inside it.
         fs::permissions(l.folder, fs::perms(01777));
         ASSERT_EQ(::chown(l.file.c_str(), other.uid, other.gid), 0);
       },
       [&](const Layout& l) {
         return refused_folder(l.file,
                               l.file.string() + " belongs to nobody, in " + l.folder.string() +
                                   ", a sticky folder that others may write (mode 1777)",
                               "chown -h root:root " + l.file.string());
       }},
      {"nobody's link to root's file",
       [&](const Layout& l) {
         fs::rename(l.file, l.folder / "real.json");
         fs::create_symlink("real.json", l.file);
         // lchown changes the link itself; chown would follow it and give away real.json. The file
         // stays root's 0600, so only the owner of the link can be the reason for the refusal.
         ASSERT_EQ(::lchown(l.file.c_str(), other.uid, other.gid), 0);
       },
       [&](const Layout& l) {
         return refused_folder(l.file,
                               l.file.string() + " is a symbolic link that belongs to nobody",
                               "chown -h root:root " + l.file.string());
       }},
      // What the rule lets through.
      {"root 0600 in a folder of 0700", [](const Layout&) {}, nullptr},
      {"root:root 0640 in a folder of 0755",
       [](const Layout& l) {
         // The folder may be read by everyone, and the file by gid 0, because the rules are about
         // who can write on the way and who can read at its end.
         fs::permissions(l.folder, fs::perms(0755));
         fs::permissions(l.file, fs::perms(0640));
       },
       nullptr},
      {"root's link to root's file",
       [](const Layout& l) {
         fs::rename(l.file, l.folder / "real.json");
         // The target is relative and so resolves inside the same folder. The checks then apply to
         // real.json, which kept its owner and mode through the rename.
         fs::create_symlink("real.json", l.file);
       },
       nullptr},
      {"root's sticky folder with root's file",
       [](const Layout& l) { fs::permissions(l.folder, fs::perms(01777)); }, nullptr},
      {"root's folder of root's group, 0770",
       [](const Layout& l) { fs::permissions(l.folder, fs::perms(0770)); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that changed owners and modes do not carry over to the next
    // one.
    testing::TempDir dir;
    const Layout layout(dir);
    c.make(layout);
    auto loaded = load_config(layout.file);
    auto fault = settings_access_fault(layout.file);
    // An empty std::function tests as false, which marks the cases that must be read.
    if (!c.cause) {
      ASSERT_TRUE(loaded) << loaded.error().cause;
      EXPECT_EQ(loaded->config, (Config{"u", "p", "i", "s"}));
      EXPECT_FALSE(fault) << fault->cause;
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "refusing kta_config.json");
    EXPECT_EQ(loaded.error().cause, c.cause(layout));
    ASSERT_TRUE(fault);
    // The two functions open the file separately, so this shows that they reach the same verdict
    // on the same state.
    EXPECT_EQ(fault->message, loaded.error().message);
    EXPECT_EQ(fault->cause, loaded.error().cause);
  }
}

TEST(SettingsAccessFault, GivesWhatLoadConfigStopsWithBeforeReading) {
  testing::TempDir dir;
  const Layout layout(dir);
  // Not a document at all: its access alone is judged.
  testing::write_file(layout.file, "not JSON");
  // No fault although the content is not JSON: this function opens and judges the file but does
  // not read it, and the next line shows load_config stopping later on the same file.
  EXPECT_FALSE(settings_access_fault(layout.file));
  EXPECT_EQ(load_config(layout.file).error().message, "failed to parse kta_config.json");

  fs::permissions(layout.file, fs::perms(0604));
  auto open = settings_access_fault(layout.file);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->message, "refusing kta_config.json");
  EXPECT_EQ(open->cause, "others have access to " + layout.file.string() +
                             " (mode 0604), and it holds passwords; run chmod 600 " +
                             layout.file.string() + " and start again");

  // One path lacks only its last name, the other a folder on the way. Both are the same ENOENT to
  // the caller.
  for (const fs::path& missing : {layout.folder / "absent.json", dir / "absent" / "x.json"}) {
    auto absent = settings_access_fault(missing);
    ASSERT_TRUE(absent) << missing;
    EXPECT_EQ(absent->message, "file kta_config.json not found");
    EXPECT_EQ(absent->cause, "No such file or directory (os error 2, ENOENT)");
  }
  // The path names a folder with mode 0700 here, so it is the type and not the access that stops
  // it.
  auto folder = settings_access_fault(layout.folder);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->message, "failed to parse kta_config.json");
  EXPECT_EQ(folder->cause, "Is a directory (os error 21, EISDIR)");

  // A folder on the way that others may write, whoever runs the test.
  fs::permissions(layout.etc, fs::perms(0757));
  // Others gain write access one level above the file's folder. The file still has the 0604 set
  // earlier, but the way to it is judged first. Without root the folders belong to the running
  // account, which is trusted like root, so the expected owner is taken from geteuid.
  auto way = settings_access_fault(layout.file);
  ASSERT_TRUE(way);
  EXPECT_EQ(way->message, "refusing kta_config.json");
  EXPECT_EQ(way->cause, refused_folder(layout.file,
                                       layout.etc.string() +
                                           " is writable by every account (mode 0757, owner " +
                                           account_name(::geteuid()) + ")",
                                       "chmod go-w " + layout.etc.string()));
}

}  // namespace
}  // namespace kt
