#include "helper/cipher.h"

#include <gtest/gtest.h>

#include <regex>

#include "helper/process.h"
#include "helper/process_support.h"

namespace korvex {
namespace {

using proc_test::error_of;
using proc_test::error_records;

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string run_with_input(const std::vector<std::string>& argv, const std::string& input) {
  CommandOptions options;
  options.stdin_text = input;
  return run_command(argv, options);
}

std::string base64_decoded(const std::string& text) { return run_with_input({"openssl", "base64", "-d", "-A"}, text); }

std::string stored_form(const std::string& nonce, const std::string& cipher_text) {
  return "{\"nonce\": \"" + nonce + "\", \"ciphertext\": \"" + cipher_text + "\"}";
}

// The cipher run in a process of its own under another settings file.
struct ProbeResult {
  std::string status;  // "OK", "NULL" or "ERROR"
  std::string text;
};
ProbeResult probe(const std::string& conf, const std::string& mode, const std::string& input) {
  CommandOptions options;
  options.env = {{"KORVEX_CONF", conf}};
  options.stdin_text = input;
  const std::string out = run_command({KORVEX_CIPHER_PROBE, mode}, options);
  const size_t nl = out.find('\n');
  if (nl == std::string::npos) return {out, ""};
  return {out.substr(0, nl), out.substr(nl + 1)};
}

class CipherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::prepare_app_dir(); }
};

TEST_F(CipherTest, RoundTripKeepsThePasswordExactlyInTheStoredLayout) {
  const std::regex layout(R"re(\{"nonce": "[A-Za-z0-9+/]{11}=", "ciphertext": "([A-Za-z0-9+/]*)(={0,2})"\})re");
  const std::string cases[] = {
      "a",
      "abc",
      "secret",
      "  blanks around\t\n",
      "\u043f\u0430\u0440\u043e\u043b\u044c \u00fc \u6f22\u5b57 \U0001F642",
      "{\"nonce\": \"looks like a form\"}",
      std::string(1000, 'x') + "/+=",
  };
  for (const auto& password : cases) {
    SCOPED_TRACE(password);
    const Map first = encrypt_password(password);
    const Map second = encrypt_password(password);
    ASSERT_TRUE(first.is_string());
    const std::string text = first.get<std::string>();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
    // As many cipher bytes as the password's UTF-8 form.
    const size_t n = password.size();
    EXPECT_EQ(m[1].length() + m[2].length(), 4 * ((n + 2) / 3));
    EXPECT_EQ(static_cast<size_t>(m[2].length()), (3 - n % 3) % 3);
    EXPECT_NE(first, second);  // a fresh nonce each time
    EXPECT_EQ(decrypt_password(first), password);
    EXPECT_EQ(decrypt_password(second), password);
  }
}

TEST_F(CipherTest, EmptyOrMissingPasswordIsStoredAsNone) {
  EXPECT_EQ(encrypt_password(Map()), Map());
  EXPECT_EQ(encrypt_password(""), Map());
  struct Case {
    const char* name;
    Map password;
    std::string error;
  } cases[] = {
      {"number", 42, "cannot encrypt a password that is not text"},
      {"list", Map::array({"pw"}), "cannot encrypt a password that is not text"},
      {"bytes that are not UTF-8", "pa\xffss", "cannot encrypt a password that is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = error_records(c.error);
    EXPECT_EQ(error_of([&] { encrypt_password(c.password); }), c.error);
    EXPECT_EQ(error_records(c.error), logged + 1);
  }
}

TEST_F(CipherTest, MatchesAes128CtrOfTheOpensslTool) {
  const std::string key_hex = hex(test::kSecretKey);
  // More than three blocks, so the counter has to advance.
  const std::string password = "Gr\u00fc\u00dfe aus K\u00f6ln, 0123456789 \U0001F511 and some more text";

  const Map stored = Map::parse(encrypt_password(password).get<std::string>());
  const std::string nonce = base64_decoded(stored["nonce"].get<std::string>());
  ASSERT_EQ(nonce.size(), 8u);
  const std::string cipher_text = base64_decoded(stored["ciphertext"].get<std::string>());
  EXPECT_EQ(run_with_input({"openssl", "enc", "-d", "-aes-128-ctr", "-K", key_hex, "-iv", hex(nonce) + std::string(16, '0')},
                           cipher_text),
            password);

  std::string theirs = run_with_input(
      {"openssl", "enc", "-aes-128-ctr", "-K", key_hex, "-iv", "0001020304050607" + std::string(16, '0'), "-a", "-A"},
      password);
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  EXPECT_EQ(decrypt_password(stored_form("AAECAwQFBgc=", theirs)), password);
}

TEST_F(CipherTest, ReadsMembersInAnyOrderAndSpacing) {
  const Map stored = Map::parse(encrypt_password("order / spacing").get<std::string>());
  const std::string n = stored["nonce"].get<std::string>(), c = stored["ciphertext"].get<std::string>();
  const std::string forms[] = {
      "{\"ciphertext\": \"" + c + "\", \"nonce\": \"" + n + "\"}",
      "{\n  \"nonce\":\"" + n + "\" ,\n\t\"ciphertext\" :  \"" + c + "\"\n}\n",
      "{\"version\": 2, \"nonce\": \"" + n + "\", \"ciphertext\": \"" + c + "\", \"tag\": null}",
  };
  for (const auto& form : forms) EXPECT_EQ(decrypt_password(form), "order / spacing") << form;
}

TEST_F(CipherTest, MalformedStoredFormsFailClearly) {
  const std::string nonce = "AAECAwQFBgc=";
  struct Case {
    const char* name;
    Map stored;
    std::string error;  // the error text, or its beginning when it ends in "..."
  } cases[] = {
      {"none", Map(), "cannot decrypt a password: there is no stored password"},
      {"number", 12, "cannot decrypt a password: the stored form is not text"},
      // The stored text is never repeated, only the position.
      {"not JSON", "not json", "the stored password is not valid JSON (at byte 2)"},
      {"empty text", "", "the stored password is not valid JSON (at byte 1)"},
      {"cut short", "{\"nonce\": \"AAECAwQFBgc=\", \"ciphertext\": \"c2VjcmV0",
       "the stored password is not valid JSON (at byte 50)"},
      {"not an object", "[\"" + nonce + "\", \"YWJj\"]", "the stored password is not a JSON object"},
      {"no nonce", "{\"ciphertext\": \"YWJj\"}", "the stored password has no \"nonce\" member"},
      {"no ciphertext", "{\"nonce\": \"" + nonce + "\"}", "the stored password has no \"ciphertext\" member"},
      {"nonce not text", "{\"nonce\": 12345678, \"ciphertext\": \"YWJj\"}",
       "the \"nonce\" member of the stored password is not text"},
      {"nonce not base64", stored_form("AAECAwQFBgc", "YWJj"), "the \"nonce\" member of the stored password is not base64"},
      {"blank inside", stored_form(nonce, "YW Jj"), "the \"ciphertext\" member of the stored password is not base64"},
      {"line break inside", stored_form(nonce, "YWJj\\n"), "the \"ciphertext\" member of the stored password is not base64"},
      {"misplaced padding", stored_form(nonce, "YQ=A"), "the \"ciphertext\" member of the stored password is not base64"},
      {"other alphabet", stored_form(nonce, "YW-_"), "the \"ciphertext\" member of the stored password is not base64"},
      {"short nonce", stored_form("AAECAwQF", "YWJj"), "the nonce of the stored password has 6 bytes instead of 8"},
      {"long nonce", stored_form("AAECAwQFBgcICQoLDA0ODw==", "YWJj"),
       "the nonce of the stored password has 16 bytes instead of 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = error_of([&] { decrypt_password(c.stored); });
    ASSERT_TRUE(error.has_value());
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(error->starts_with(c.error.substr(0, c.error.size() - 3))) << *error;
    } else {
      EXPECT_EQ(*error, c.error);
    }
    EXPECT_GE(error_records(*error), 1u);
  }
}

TEST_F(CipherTest, WorksOnlyUnderTheKeyOfTheInstallation) {
  const std::string dir = proc_test::scratch_dir("cipher-keys");
  const auto conf = [&](const std::string& name, const std::string& content) {
    proc_test::write_file(dir + name, content);
    return dir + name;
  };
  const std::string password = "under one key only, 24+";
  const std::string stored = encrypt_password(password).get<std::string>();

  // The same key in another process reads the form back.
  const std::string same = conf("same.conf", std::string("SECRET_KEY=") + test::kSecretKey + "\n");
  EXPECT_EQ(probe(same, "decrypt", stored).text, password);
  const ProbeResult theirs = probe(same, "encrypt", password);
  ASSERT_EQ(theirs.status, "OK");
  EXPECT_EQ(decrypt_password(theirs.text), password);

  // Another valid key gives either a failure or a wrong text, both ways.
  const std::string other = conf("other.conf", "SECRET_KEY=Other-Key_654321\n");
  const ProbeResult read_there = probe(other, "decrypt", stored);
  EXPECT_TRUE(read_there.status == "ERROR" || read_there.text != password);
  const ProbeResult written_there = probe(other, "encrypt", password);
  ASSERT_EQ(written_there.status, "OK");
  std::string read_here;
  auto error = error_of([&] { read_here = decrypt_password(written_there.text); });
  EXPECT_TRUE(error.has_value() || read_here != password);

  // Any 16 printable characters the settings file can hold make a key, an
  // inner blank too: a form written under it is read back under it.
  const std::string blank = conf("blank.conf", "SECRET_KEY=abc def_ghijk#=n\n");
  const ProbeResult under_blank = probe(blank, "encrypt", password);
  ASSERT_EQ(under_blank.status, "OK") << under_blank.text;
  EXPECT_EQ(probe(blank, "decrypt", under_blank.text).text, password);

  // No valid key: both refuse.
  const auto unset = [](const std::string& path) {
    return "SECRET_KEY is not set: the installation settings file " + path +
           " must hold a line SECRET_KEY=<16 printable ASCII characters>";
  };
  const auto malformed = [](const std::string& path) {
    return "SECRET_KEY in " + path +
           " is malformed: it must be exactly 16 printable ASCII characters, the first and the last not blank";
  };
  struct Case {
    const char* name;
    std::string conf;
    std::string error;
  } cases[] = {
      {"no settings file", dir + "absent.conf", unset(dir + "absent.conf")},
      {"no key line", conf("nokey.conf", "WebApiPath=http://127.0.0.1/\n"), unset(dir + "nokey.conf")},
      {"empty key", conf("empty.conf", "SECRET_KEY=\n"), unset(dir + "empty.conf")},
      {"short key", conf("short.conf", "SECRET_KEY=short\n"), malformed(dir + "short.conf")},
      {"17 characters", conf("long.conf", "SECRET_KEY=0123456789abcdefg\n"), malformed(dir + "long.conf")},
      // The file drops the blank after the value: 15 characters remain.
      {"blank at the end", conf("end.conf", "SECRET_KEY=0123456789abcde \n"), malformed(dir + "end.conf")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [mode, input] : {std::pair<std::string, std::string>{"encrypt", password}, {"decrypt", stored}}) {
      const ProbeResult r = probe(c.conf, mode, input);
      EXPECT_EQ(r.status, "ERROR") << mode;
      EXPECT_EQ(r.text, c.error) << mode;
      EXPECT_EQ(r.text.find(password), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korvex
