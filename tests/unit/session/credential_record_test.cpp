/*
 * Fixes the JSON form in which an identifier and a password are stored, and how forgiving its
 * reader is. Writing gives one exact compact text; reading accepts other spacing, member order and
 * letter case, and ignores unknown members. Wrong types and broken syntax are errors whose text
 * must not give away the password. The reader is also held to the settings reader's choice among
 * repeated keys, and a round trip ties writer and reader together.
 */
#include "session/credential_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "community/settings.h"

namespace orvane {
namespace {

TEST(EncodeStoredLoginCredentials, WritesCompactJsonInFieldOrderWithMarkupEscaped) {
  struct Case {
    storedLoginCredentials credentials;
    std::string json;
  } cases[] = {
      {{"me@example.org", "secret"}, R"({"identifier":"me@example.org","password":"secret"})"},
      {{"", ""}, R"({"identifier":"","password":""})"},
      {{"a<b>&c", " p w "}, R"({"identifier":"a\u003cb\u003e\u0026c","password":" p w "})"},
      {{"q\"uote\\", "line\nbreak\ttab"}, R"({"identifier":"q\"uote\\","password":"line\nbreak\ttab"})"},
      {{"é", "\xE2\x80\xA8\xE2\x80\xA9"}, "{\"identifier\":\"é\",\"password\":\"\\u2028\\u2029\"}"},
      {{"bad\xFF", "x"}, "{\"identifier\":\"bad\xEF\xBF\xBD\",\"password\":\"x\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeStoredLoginCredentials(c.credentials), c.json);
  }
}

// Empty input, white space and null count as empty credentials, not as errors. Key letters match
// in any case; the identifier loses its outer spaces while the password keeps them, since a space
// may be part of it. With a repeated key the later value wins, and an "identifier" nested inside
// an unknown member is not picked up.
TEST(DecodeStoredLoginCredentials, ReadsTheRecordAsWritten) {
  struct Case {
    std::string payload;
    storedLoginCredentials credentials;
  } cases[] = {
      {"", {}},
      {" \n\t ", {}},
      {"null", {}},
      {"{}", {}},
      {R"({"identifier":"me@example.org","password":"secret"})", {"me@example.org", "secret"}},
      {" \n{ \"password\" : \"pw\" , \"identifier\" : \"id\" }\n ", {"id", "pw"}},
      {R"({"IDENTIFIER":"id","PassWord":"pw"})", {"id", "pw"}},
      {"{\"pa\xC5\xBF\xC5\xBFword\":\"pw\"}", {"", "pw"}},  // long s folds to s
      {R"({"identifier":"  id  ","password":"  pw  "})", {"id", "  pw  "}},
      {R"({"identifier":"a\u003cb\u003e\u0026c","password":"\u00e9"})", {"a<b>&c", "é"}},
      {R"({"identifier":"first","Identifier":"second"})", {"second", ""}},
      {R"({"identifier":null,"password":"pw"})", {"", "pw"}},
      {R"({"identifier":"id","other":{"identifier":"nested","x":[1,{"password":2}]},"n":5})", {"id", ""}},
      {"{\"identifier\":\"bad\xFF\",\"password\":\"x\"}", {"bad\xEF\xBF\xBD", "x"}},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeStoredLoginCredentials(c.payload);
    ASSERT_TRUE(decoded) << c.payload << ": " << decoded.error().message;
    EXPECT_EQ(decoded->Identifier, c.credentials.Identifier) << c.payload;
    EXPECT_EQ(decoded->Password, c.credentials.Password) << c.payload;
  }
}

// Messages are pinned where the JSON is sound but of the wrong type; for syntax errors any
// non-empty text will do. The field is named as the payload spells it, so "Password" keeps its
// capital.
TEST(DecodeStoredLoginCredentials, RejectsWhatIsNotTheRecord) {
  struct Case {
    std::string payload;
    std::optional<std::string> message;  // checked when given
  } cases[] = {
      {"not json", std::nullopt},
      {R"({"identifier":"id")", std::nullopt},
      {R"({"identifier":"id"} trailing)", std::nullopt},
      {"[]", "credentials must be a JSON object, not a array value"},
      {R"("text")", "credentials must be a JSON object, not a string value"},
      {"42", "credentials must be a JSON object, not a number value"},
      {R"({"identifier":42})", R"(field "identifier" holds a number value, not a string)"},
      {R"({"Password":true})", R"(field "Password" holds a boolean value, not a string)"},
      {R"({"password":["pw"]})", R"(field "password" holds a array value, not a string)"},
      {R"({"identifier":{"x":"y"}})", R"(field "identifier" holds a object value, not a string)"},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeStoredLoginCredentials(c.payload);
    ASSERT_FALSE(decoded) << c.payload;
    EXPECT_FALSE(decoded.error().message.empty());
    if (c.message) {
      EXPECT_EQ(decoded.error().message, *c.message);
    }
  }
}

// What the secret service printed, or a decrypted file, cut or damaged inside the password: the
// error, which reaches the log, names the place and the kind of fault only.
TEST(DecodeStoredLoginCredentials, AnErrorHoldsNoByteOfThePayload) {
  const std::string secret = "Qz9Ba6Ci8Xn9St3M";
  // The damage differs from case to case: a cut string, a bad escape, a raw tab, a missing opening
  // quote, an oversized number, a missing comma and text after the end.
  const std::string cases[] = {
      R"({"identifier":"me@example.org","password":")" + secret,
      R"({"identifier":"me@example.org","password":")" + secret + R"(\q"})",
      R"({"identifier":"me@example.org","password":")" + secret + "\t\"}",
      R"({"identifier":"me@example.org","password":)" + secret + "}",
      R"({"password":1)" + std::string(400, '9') + "e99999,\"x\":\"" + secret + "\"}",
      R"({"password":")" + secret + R"(" "identifier":"x"})",
      R"({"password":")" + secret + R"("})" + " trailing " + secret,
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto decoded = decodeStoredLoginCredentials(cases[i]);
    ASSERT_FALSE(decoded);
    const std::string& message = decoded.error().message;
    EXPECT_FALSE(message.empty());
    // Three characters are short enough to notice a partial quote and long enough not to match
    // ordinary words by chance. The 16-character secret gives 14 such pieces, starting at 0 to 13.
    for (std::size_t at = 0; at + 3 <= secret.size(); ++at) {
      EXPECT_EQ(message.find(secret.substr(at, 3)), std::string::npos) << "a piece of the password at " << at;
    }
  }
}

// A key repeated in other letter cases: the settings file and the credential record both take
// the last one in the file, whichever of its spellings.
TEST(RepeatedKeys, TheSettingsAndTheCredentialReadersAgree) {
  // %s stands for the field's name as spelt in each member.
  const auto spell = [](std::string_view name, std::string_view how) {
    std::string out(name);
    if (how == "upper") {
      // toupper needs a value in the unsigned char range; a negative char would be undefined
      // behaviour.
      std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    } else if (how == "title") {
      out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    } else if (how == "long s") {
      // Only the first s is replaced, so one of the two in "password" stays plain. The name must
      // contain an s, or replace would throw for a position past the end.
      out.replace(out.find('s'), 1, "\u017f");
    }
    return out;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;  // spelling, value
    std::string wins;
  } cases[] = {
      {{{"lower", "one"}, {"upper", "two"}}, "two"},
      {{{"upper", "one"}, {"lower", "two"}}, "two"},
      {{{"title", "one"}, {"lower", "two"}, {"upper", "three"}}, "three"},
      {{{"lower", "one"}, {"upper", "two"}, {"lower", "three"}}, "three"},
      {{{"lower", "one"}, {"long s", "two"}}, "two"},
      {{{"long s", "one"}, {"title", "two"}, {"upper", "three"}, {"title", "four"}}, "four"},
  };
  for (const auto& c : cases) {
    std::string settings = "{";
    std::string record = R"({"identifier":"me",)";
    for (const auto& [how, value] : c.members) {
      settings += "\"" + spell("saved_session", how) + "\": \"" + value + "\",";
      record += "\"" + spell("password", how) + "\":\"" + value + "\",";
    }
    // Each member ends in a comma, and the last comma is overwritten by the closing brace. This
    // needs at least one member: without any, the settings text would be a lone "}".
    settings.back() = '}';
    record.back() = '}';
    SCOPED_TRACE(settings);
    const auto fromSettings = decodeSettings(settings);
    const auto fromRecord = decodeStoredLoginCredentials(record);
    ASSERT_TRUE(fromSettings) << fromSettings.error().message;
    ASSERT_TRUE(fromRecord) << fromRecord.error().message;
    EXPECT_EQ(fromSettings->SavedSession, c.wins);
    EXPECT_EQ(fromRecord->Password, c.wins);
  }
}

TEST(DecodeStoredLoginCredentials, ReadsBackWhatWasWritten) {
  // Identifiers here have no outer spaces, because the reader would trim them and the records
  // would differ; the password may have them.
  const storedLoginCredentials cases[] = {
      {"me@example.org", " pass word "},
      {"<script>&amp;", "\"\\/\b\f\n\r\t"},
      {"ünïcødé", "\xE2\x80\xA8 \xF0\x9F\x94\x91"},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeStoredLoginCredentials(encodeStoredLoginCredentials(c));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, c);
  }
}

}  // namespace
}  // namespace orvane
