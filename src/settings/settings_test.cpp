#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "text/text.h"

namespace kt {
namespace {

Settings settings_of(Config config, WriterSettings writer = {}) {
  return {std::move(config), std::move(writer)};
}

const Config kUsual{"uid", "pwd", "10.0.0.5", "secret"};

TEST(ParseSettings, AcceptsTheObjectAndTheArrayForm) {
  struct Case {
    std::string document;
    Settings expected;
  };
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
    EXPECT_EQ(*parsed, c.expected) << c.document;
  }
  EXPECT_EQ(WriterSettings{}.apartment_password, "480917");
  EXPECT_EQ(WriterSettings{}.pjsip_auth_password, "morel_vick");
}

TEST(ParseSettings, DescribesEachFaultWithItsPosition) {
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
      {R"({"ip_intercom":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"ip_intercom":-1.5e2})",
       "invalid type: floating point `-1.5e2`, expected a string at line 1 column 21"},
      {R"({"kta_uid":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"kta_uid":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {R"({"kta_uid":{}})", "invalid type: map, expected a string at line 1 column 12"},
      {R"({"pjsip_auth_password":[]})",
       "invalid type: sequence, expected a string at line 1 column 24"},
      {R"(["a","b",3,"d"])", "invalid type: integer `3`, expected a string at line 1 column 10"},
      {"42", "invalid type: integer `42`, expected struct Config at line 1 column 2"},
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
  for (const Case& c : cases) {
    auto parsed = parse_settings(c.document);
    ASSERT_FALSE(parsed) << c.document.substr(0, 200);
    EXPECT_EQ(parsed.error(), c.fault) << c.document.substr(0, 200);
  }
}

TEST(ParseSettings, SkipsDeeplyNestedUnknownValuesWithoutRecursion) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto parsed =
      parse_settings(R"({"x":)" + deep +
                     R"(,"kta_uid":"u","kta_pwd":"p","ip_intercom":"i","password_intercom":"s"})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->config.kta_uid, "u");
}

TEST(ParseSettings, KeepsLongValuesWhole) {
  const std::string filler(8190, ' ');
  const std::string uid(20000, 'u');
  auto parsed = parse_settings(filler + R"({"kta_uid":")" + uid +
                               R"(","kta_pwd":"p","ip_intercom":"i","password_intercom":"s"})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->config.kta_uid, uid);
}

TEST(LoadConfig, TellsAMissingFileFromABadOne) {
  testing::TempDir dir;
  auto missing = load_config(dir / "absent" / "kta_config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "file kta_config.json not found");
  EXPECT_EQ(missing.error().cause, "No such file or directory (os error 2, ENOENT)");

  // A directory opens but cannot be read: a parse failure, not a crash.
  auto directory = load_config(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "failed to parse kta_config.json");
  EXPECT_EQ(directory.error().cause, "Is a directory (os error 21, EISDIR)");

  // A FIFO would block a reader until a writer comes; /dev/zero never ends.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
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
  std::filesystem::permissions(dir / "big.json", std::filesystem::perms(0600));
  auto big = load_config(dir / "big.json");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "failed to parse kta_config.json");
  EXPECT_EQ(big.error().cause, "the file is larger than 1 MiB, which no settings file is");

  testing::write_file(dir / "kta_config.json", R"(["u","p","i","s"])"
                                               "\n");
  // Its passwords: any access for others refuses the file, whatever it holds.
  const std::filesystem::path settings = dir / "kta_config.json";
  for (unsigned mode : {0644U, 0602U, 0601U, 04604U}) {
    std::filesystem::permissions(settings, std::filesystem::perms(mode));
    auto open = load_config(settings);
    ASSERT_FALSE(open) << mode;
    EXPECT_EQ(open.error().message, "refusing kta_config.json");
    EXPECT_EQ(open.error().cause, "others have access to " + settings.string() + " (mode " +
                                      text::octal_mode(mode) + "), and it holds passwords; run " +
                                      "chmod 600 " + settings.string() + " and start again");
  }
  std::filesystem::permissions(settings, std::filesystem::perms(0640));
  auto good = load_config(settings);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->config, (Config{"u", "p", "i", "s"}));
}

}  // namespace
}  // namespace kt
