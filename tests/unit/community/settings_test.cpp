/*
 * Checks how settings records become JSON text and back, how the session map and the recent list
 * are normalised, and how a controller loads and saves them on disk. The first tests call the
 * encoding, decoding and list functions directly on values in memory. The later ones run in a
 * fixture that points XDG_CONFIG_HOME at a temporary directory: they put something at the settings
 * path, load it through a controller, usually change something, and read the result back. Several
 * saved files are compared as whole texts, so a change in spacing, member order or omitted members
 * fails here.
 */
#include "community/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>

#include "community/controller.h"
#include "community/names.h"
#include "core/json_text.h"
#include "unit/community/test_env.h"

// The tables below name only the fields that matter; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;
using Sessions = std::map<std::string, std::string>;
using List = std::vector<std::string>;

constexpr std::string_view kExampleFile = R"({
  "remember_login": true,
  "tenant_initialized": true,
  "tenant_slug": "acme",
  "tenant_sessions": {
    "__default__": "main-session",
    "acme": "acme\u003c\u0026\u003esession"
  },
  "recent_tenants": [
    "acme",
    "",
    "chess-club"
  ]
})";

// SavedSession stays empty, which is why the example text has no saved_session member. The
// sessions are listed in the opposite order to the text, so the order in the output has to come
// from the map and not from insertion.
appSettings exampleRecord() {
  appSettings record;
  record.RememberLogin = true;
  record.TenantInitialized = true;
  record.TenantSlug = "acme";
  record.TenantSessions = {{"acme", "acme<&>session"}, {"__default__", "main-session"}};
  record.RecentTenants = {"acme", "", "chess-club"};
  return record;
}

// ---- the file format ----

TEST(EncodeSettings, ExampleFileByteForByte) {
  const auto encoded = encodeSettings(exampleRecord());
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, kExampleFile);
}

// remember_login is written even when false, while the other members are left out when empty or
// false. If encoding failed, value_or would put "error" into the comparison and the test would
// fail there.
TEST(EncodeSettings, EmptyRecord) {
  EXPECT_EQ(encodeSettings(appSettings{}).value_or("error"), "{\n  \"remember_login\": false\n}");
}

TEST(EncodeSettings, EveryFieldInOrder) {
  appSettings record;
  record.SavedSession = "legacy";
  record.TenantInitialized = true;
  // Byte order puts capitals first: "B" is 0x42, "a" is 0x61 and "b" is 0x62, so the keys come out
  // as B, a, b. A case-insensitive sort would give a different file.
  record.TenantSessions = {{"b", "2"}, {"B", "1"}, {"a", "3"}};
  EXPECT_EQ(encodeSettings(record).value_or("error"), R"({
  "remember_login": false,
  "saved_session": "legacy",
  "tenant_initialized": true,
  "tenant_sessions": {
    "B": "1",
    "a": "3",
    "b": "2"
  }
})");
}

TEST(EncodeSettings, StringEscapes) {
  // Angle brackets, the ampersand and U+2028/U+2029 are escaped although JSON would allow them
  // raw, while 0x7f and other non-ASCII text pass through. Bytes that are not UTF-8 become U+FFFD
  // (ef bf bd): ff fe gives two of them, one for each byte, but the cut sequence e2 82 gives one
  // for the pair.
  struct Case {
    std::string value, json;
  } cases[] = {
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"tab\tnl\n\x01\x7f", "\"tab\\tnl\\n\\u0001\x7f\""},
      {"caf\u00e9 \u4e2d", "\"caf\u00e9 \u4e2d\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"bad\xff\xfe", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
      {"cut\xe2\x82", "\"cut\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    appSettings record;
    record.TenantSlug = c.value;
    const auto encoded = encodeSettings(record);
    ASSERT_TRUE(encoded.has_value()) << c.value;
    EXPECT_EQ(*encoded, "{\n  \"remember_login\": false,\n  \"tenant_slug\": " + c.json + "\n}") << c.value;
  }
}

// The file's layout as its readers know it, written out by hand: one member a line, two spaces a
// level, members in field order, map keys in byte order; string literals as jsonString has them.
std::string layoutByHand(const appSettings& settings) {
  // remember_login is the one member written unconditionally. It therefore comes first without a
  // comma, and each later member can start with its own comma without knowing what preceded it.
  std::string out = "{\n  \"remember_login\": " + std::string(settings.RememberLogin ? "true" : "false");
  const auto member = [&out](std::string_view key) { out += ",\n  \"" + std::string(key) + "\": "; };
  if (!settings.SavedSession.empty()) {
    member("saved_session");
    out += jsonString(settings.SavedSession);
  }
  if (settings.TenantInitialized) {
    member("tenant_initialized");
    out += "true";
  }
  if (!settings.TenantSlug.empty()) {
    member("tenant_slug");
    out += jsonString(settings.TenantSlug);
  }
  if (!settings.TenantSessions.empty()) {
    member("tenant_sessions");
    // sep holds the opening brace for the first entry and a comma afterwards, so no trailing comma
    // has to be removed. This works because the block runs for a non-empty map; an empty one would
    // get a closing brace without an opening one.
    const char* sep = "{\n";
    for (const auto& [key, value] : settings.TenantSessions) {
      out += sep + std::string("    ") + jsonString(key) + ": " + jsonString(value);
      sep = ",\n";
    }
    out += "\n  }";
  }
  if (!settings.RecentTenants.empty()) {
    member("recent_tenants");
    // The same separator trick with a bracket. An empty slug, which stands for the main community,
    // is still written as "" and takes its own line.
    const char* sep = "[\n";
    for (const std::string& slug : settings.RecentTenants) {
      out += sep + std::string("    ") + jsonString(slug);
      sep = ",\n";
    }
    out += "\n  ]";
  }
  return out + "\n}";
}

TEST(EncodeSettings, RandomRecordsHaveTheLayoutByteForByte) {
  // Texts from pieces that need escaping or are not UTF-8 at all, besides plain ones.
  using namespace std::string_literals;
  // The last piece needs the s suffix: built from a plain literal, the string would end at the NUL
  // and be empty. "\xe2\x82" is the start of a three-byte sequence, and no piece begins with a
  // byte that could complete it.
  const std::string pieces[] = {"a",          "Z",      "-",      " ",    "<",        ">",    "&",      "\"",
                                "\\",         "/",      "\n",     "\t",   "\x01",     "\x7f", "\u00e9", "\u4e2d",
                                "\U0001F511", "\u2028", "\u2029", "\xff", "\xe2\x82", "\0"s};
  // The fixed seed gives the same records on each run, so the index printed on failure is enough
  // to find the record again.
  std::mt19937 random(20240615);
  const auto text = [&](std::size_t most) {
    std::string out;
    // The count runs from 0 to most, both included, so empty texts occur as well. It counts pieces
    // and not bytes: text(4) can be up to sixteen bytes long.
    for (std::size_t n = random() % (most + 1); n > 0; --n) {
      out += pieces[random() % std::size(pieces)];
    }
    return out;
  };
  for (int i = 0; i < 500; ++i) {
    appSettings record;
    record.RememberLogin = random() % 2 == 0;
    record.SavedSession = random() % 4 == 0 ? text(6) : "";
    record.TenantInitialized = random() % 2 == 0;
    record.TenantSlug = text(4);
    for (std::size_t n = random() % 4; n > 0; --n) {
      // The right side of an assignment is evaluated first, so the value is drawn before the key.
      // A key drawn twice overwrites its entry, which leaves the map with fewer entries than n.
      record.TenantSessions[text(3)] = text(8);
    }
    for (std::size_t n = random() % 4; n > 0; --n) {
      record.RecentTenants.push_back(text(3));
    }
    const auto encoded = encodeSettings(record);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
    ASSERT_EQ(*encoded, layoutByHand(record)) << "record " << i;
  }
}

TEST(DecodeSettings, ReadsWhatEncodeWrites) {
  appSettings record = exampleRecord();
  // exampleRecord leaves this field empty, so it is set here to make the round trip cover all the
  // fields, with characters that get escaped on the way.
  record.SavedSession = "old <one>";
  // A failed encode turns into empty text, which decodes to an empty record, so it would show up
  // in the last comparison.
  const auto decoded = decodeSettings(encodeSettings(record).value_or(""));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, record);
}

TEST(DecodeSettings, KeysMatchWithoutRegardToCase) {
  const auto decoded = decodeSettings(R"({"Remember_Login": true, "SAVED_SESSION": "s", "Tenant_Initialized": true,
    "tenant_\u017flug": "acme", "TENANT_SESSIONS": {"Acme": "x"}, "Recent_Tenants": ["a"]})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_TRUE(decoded->RememberLogin);
  EXPECT_EQ(decoded->SavedSession, "s");
  EXPECT_TRUE(decoded->TenantInitialized);
  EXPECT_EQ(decoded->TenantSlug, "acme");
  EXPECT_EQ(decoded->TenantSessions, (Sessions{{"Acme", "x"}}));  // as read: normalising is loading's job
  EXPECT_EQ(decoded->RecentTenants, List{"a"});
}

TEST(DecodeSettings, UnknownKeysAndNullsAndBlankContent) {
  // A null for a member leaves its default, but a null inside a map or list keeps its place as an
  // empty string. "remember" shows that a mere prefix of a known name counts as unknown, so its
  // number is no type error. The literal with \xff is split in two because "b" would otherwise be
  // read as a further hex digit of the escape.
  struct Case {
    std::string content;
    appSettings record;
  } cases[] = {
      {"", {}},
      {" \n\t\r ", {}},
      {"\u00a0\u3000", {}},
      {"null", {}},
      {"{}", {}},
      {R"({"other": [1, {"x": null}], "remember": 3, "tenant_slug": null, "tenant_sessions": null,
           "recent_tenants": null, "remember_login": null, "tenant_initialized": null, "saved_session": null})",
       {}},
      {R"({"tenant_sessions": {"a": null}, "recent_tenants": [null, "b"]})",
       {.TenantSessions = {{"a", ""}}, .RecentTenants = {"", "b"}}},
      {"\n  {\"tenant_slug\": \"acme\"}  \n", {.TenantSlug = "acme"}},
      {"{\"tenant_slug\": \"a\xff"
       "b\"}",
       {.TenantSlug = "a\xef\xbf\xbd"
                      "b"}},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeSettings(c.content);
    ASSERT_TRUE(decoded.has_value()) << c.content << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.record) << c.content;
  }
}

TEST(DecodeSettings, WrongTypesAndBadSyntaxAreErrors) {
  // The first nine cases are valid JSON with a wrong type inside a known member, the next four
  // have something other than an object at the top, and the rest break the syntax. Nothing is
  // converted: 1 is not accepted for true, nor a number for a string.
  for (const std::string content : {
           R"({"remember_login": "yes"})",
           R"({"tenant_initialized": 1})",
           R"({"tenant_slug": 1})",
           R"({"saved_session": ["x"]})",
           R"({"tenant_sessions": ["x"]})",
           R"({"tenant_sessions": {"a": 1}})",
           R"({"recent_tenants": "acme"})",
           R"({"recent_tenants": [1]})",
           R"({"recent_tenants": [["acme"]]})",
           R"([])",
           R"("text")",
           R"(true)",
           R"(12)",
           R"({)",
           R"({"tenant_slug": "acme"} trailing)",
           R"({"tenant_slug": "acme",})",
           "{\"tenant_slug\": \"a\x01\"}",
       }) {
    const auto decoded = decodeSettings(content);
    EXPECT_FALSE(decoded.has_value()) << content;
    // EXPECT_FALSE lets the loop go on after a failure, so the error may be read only after
    // checking that there is one.
    if (!decoded) {
      EXPECT_FALSE(decoded.error().message.empty());
    }
  }
}

// ---- list and map functions ----

TEST(TenantSessions, Normalise) {
  ScopedEnv base(kTenantBaseDomainEnv, "example.com");
  EXPECT_TRUE(normalizeTenantSessions({}).empty());
  EXPECT_TRUE(normalizeTenantSessions({{"acme", " \t"}, {"b", ""}}).empty());
  // Values are trimmed, and an entry whose value is blank is dropped whatever its key. The
  // no-break space under "x" counts as blank too, so three of the four entries remain.
  const Sessions raw = {{"Acme Club", "  s1 "}, {"__default__", "main"}, {"x", "\u00a0"}, {"Chess", "c"}};
  EXPECT_EQ(normalizeTenantSessions(raw), (Sessions{{"acme-club", "s1"}, {"__default__", "main"}, {"chess", "c"}}));
  EXPECT_EQ(raw.at("Acme Club"), "  s1 ");  // the input is left alone
  // With example.com as the base domain, each of these keys leads to the main community, which is
  // stored under "__default__". That includes "!!", of which nothing usable is left.
  for (const char* key : {"www", "", "!!", "www.example.com", "__default__"}) {
    EXPECT_EQ(normalizeTenantSessions({{key, "v"}}), (Sessions{{"__default__", "v"}})) << key;
  }
}

// One value that is not blank is enough. The ideographic space U+3000 counts as blank, so trimming
// must know more than the ASCII spaces.
TEST(TenantSessions, HasTenantSessions) {
  EXPECT_FALSE(hasTenantSessions({}));
  EXPECT_FALSE(hasTenantSessions({{"acme", " \u3000"}, {"b", ""}}));
  EXPECT_TRUE(hasTenantSessions({{"acme", " "}, {"b", "x"}}));
}

// The second argument is a count and not an end: numbered(4, 12) yields t4 to t15.
List numbered(int from, int count) {
  List out;
  for (int i = from; i < from + count; ++i) {
    out.push_back("t" + std::to_string(i));
  }
  return out;
}

TEST(RecentTenants, Normalise) {
  ScopedEnv base(kTenantBaseDomainEnv, "example.com");
  struct Case {
    List in, out;
  } cases[] = {
      {{}, {}},
      {{"Acme", "acme", "ACME"}, {"acme"}},
      {{"www", ""}, {""}},
      {{"", "www.example.com", "Chess Club", "chess-club"}, {"", "chess-club"}},
      {{"www!", ""}, {"www"}},  // "www" has the main community's key
      {numbered(1, 15), numbered(1, 12)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeRecentTenants(c.in), c.out);
  }
}

TEST(RecentTenants, StopsAfterTwelveKeptEntries) {
  // The input is t1 to t3 twice and then t4 to t15, eighteen entries in all. Repeats must not use
  // up the limit of twelve: if they did, the result would end at t9 instead of t12.
  List items = numbered(1, 3);
  items.insert(items.end(), {"t1", "t2", "t3"});
  const List more = numbered(4, 12);
  items.insert(items.end(), more.begin(), more.end());
  EXPECT_EQ(normalizeRecentTenants(items), numbered(1, 12));
}

TEST(RecentTenants, Prepend) {
  ScopedEnv base(kTenantBaseDomainEnv, "example.com");
  const List full = numbered(1, 12);
  List expected{"new"};
  // The new slug takes one of the twelve places, so eleven old entries stay and t12 drops off the
  // end.
  expected.insert(expected.end(), full.begin(), full.begin() + 11);
  EXPECT_EQ(prependRecentTenant(full, "New"), expected);
  EXPECT_EQ(full, numbered(1, 12));  // the input is left alone

  // An entry already in the list moves to the front instead of appearing twice, and the others
  // keep their order. The argument is normalised first, so "B" finds "b" and the full main domain
  // finds the empty slug.
  EXPECT_EQ(prependRecentTenant({"a", "b", "c"}, "B"), (List{"b", "a", "c"}));
  EXPECT_EQ(prependRecentTenant({"a", "", "c"}, "www.example.com"), (List{"", "a", "c"}));
  EXPECT_EQ(prependRecentTenant({}, ""), List{""});
  // An entry equal to the new slug is skipped before the limit counts it.
  List withSlug = numbered(1, 5);
  // The list is now t1 to t5, "new", then t6 to t15. Were the old "new" counted among the eleven
  // entries kept, t11 would be missing from the result.
  withSlug.push_back("new");
  const List rest = numbered(6, 10);
  withSlug.insert(withSlug.end(), rest.begin(), rest.end());
  List expectedWithSlug{"new"};
  const List firstEleven = numbered(1, 11);
  expectedWithSlug.insert(expectedWithSlug.end(), firstEleven.begin(), firstEleven.end());
  EXPECT_EQ(prependRecentTenant(withSlug, "new"), expectedWithSlug);
}

// The argument is normalised before comparing, so a full host name removes its short slug, and the
// empty slug removes the main community's entry. A slug that is not in the list leaves it as it
// is.
TEST(RecentTenants, Remove) {
  ScopedEnv base(kTenantBaseDomainEnv, "example.com");
  EXPECT_EQ(removeRecentTenantEntry({"acme", "", "chess"}, ""), (List{"acme", "chess"}));
  EXPECT_EQ(removeRecentTenantEntry({"acme", "", "chess"}, "ACME.example.com"), (List{"", "chess"}));
  EXPECT_EQ(removeRecentTenantEntry({"acme"}, "acme"), List{});
  EXPECT_EQ(removeRecentTenantEntry({"acme"}, "other"), List{"acme"});
  // Every entry is looked at; the result is capped like any recent list.
  List long_ = numbered(1, 14);
  long_.insert(long_.begin(), "gone");
  EXPECT_EQ(removeRecentTenantEntry(long_, "gone"), numbered(1, 12));
}

// ---- loading and saving through the controller ----

class SettingsFileTest : public ::testing::Test {
 protected:
  // The members are built before SetUp runs. Without a temporary directory the paths below would
  // start at the root, so a fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  [[nodiscard]] std::string configDir() const { return dir.path() + "/orvane"; }
  [[nodiscard]] std::string settingsFile() const { return configDir() + "/chat.settings"; }

  // Creates the directory first, because a test may call this before a controller has loaded
  // anything, and loading is what otherwise creates it.
  void writeSettings(const std::string& content) const {
    std::filesystem::create_directories(configDir());
    writeFile(settingsFile(), content);
  }

  // Masking with 07777 drops the file type bits, so the result can be compared with plain
  // permissions such as 0600. stat follows links; a test that must see the link itself has to use
  // lstat.
  [[nodiscard]] mode_t fileMode() const {
    struct stat st {};
    EXPECT_EQ(::stat(settingsFile().c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Used to show that a save leaves no temporary file behind. The iteration order is unspecified,
  // so a caller expecting more than one name would have to sort them.
  [[nodiscard]] std::vector<std::string> configDirEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(configDir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Must stay above xdg, whose initialiser reads dir.path(): members are initialised in the order
  // of their declaration.
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path()};
  ScopedEnv base{kTenantBaseDomainEnv, "example.com"};
  ScopedEnv publicBase{kPublicBaseURLEnv, std::nullopt};
};

TEST_F(SettingsFileTest, MissingFileLoadsEmptyAndIsNotCreated) {
  appController controller("", -1);
  ASSERT_TRUE(controller.loadSettings());
  EXPECT_EQ(controller.settingsSnapshot(), appSettings{});
  EXPECT_FALSE(controller.isTenantConfigured());
  EXPECT_FALSE(std::filesystem::exists(settingsFile()));
  EXPECT_TRUE(std::filesystem::is_directory(configDir()));

  // No community has been chosen yet, so the session goes under "__default__" and
  // tenant_initialized stays out of the file. remember_login becomes true because there is now a
  // session to keep.
  controller.setSavedSession("s1");
  EXPECT_EQ(readFile(settingsFile()).value_or(""), R"({
  "remember_login": true,
  "tenant_sessions": {
    "__default__": "s1"
  }
})");
}

TEST_F(SettingsFileTest, BlankFileLoadsLikeAMissingOneUntilTheFirstSave) {
  writeSettings(" \n\t\n");
  appController controller("", -1);
  ASSERT_TRUE(controller.loadSettings());
  EXPECT_EQ(controller.settingsSnapshot(), appSettings{});
  EXPECT_FALSE(controller.isTenantConfigured());
  EXPECT_EQ(readFile(settingsFile()), " \n\t\n");

  // Removing an entry that isn't in the list changes nothing but still saves. Other tests below
  // use the same call to make the controller write out what it loaded.
  ASSERT_TRUE(controller.removeRecentTenant("none"));
  EXPECT_EQ(readFile(settingsFile()), "{\n  \"remember_login\": false\n}");
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct LoadCase {
  const char* name;
  std::string file;
  appSettings record;
};

// Joins the file fixture with the parameter interface, so each case gets a temporary directory and
// environment of its own.
class LoadMigrationTest : public SettingsFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadMigrationTest, LoadsNormalisedRecord) {
  writeSettings(GetParam().file);
  appController controller("", -1);
  const auto loaded = controller.loadSettings();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(controller.settingsSnapshot(), GetParam().record);
  EXPECT_EQ(readFile(settingsFile()), GetParam().file);  // loading never writes
}

// Builds a JSON array without escaping anything, which is enough for plain slugs: t1 and t2 give
// ["t1", "t2"].
std::string quoted(const List& items) {
  std::string out;
  for (const auto& item : items) {
    out += (out.empty() ? "" : ", ") + ("\"" + item + "\"");
  }
  return "[" + out + "]";
}

// What loading makes of the current slug "acme" and a recent list of t1 to t15: the current slug
// goes to the front and eleven others fit behind it.
List acmeAndEleven() {
  List out{"acme"};
  const List first = numbered(1, 11);
  out.insert(out.end(), first.begin(), first.end());
  return out;
}

// Loading recomputes several fields instead of taking them from the file. RememberLogin becomes
// true exactly when a session is left, whatever the file says, and the current slug is moved to
// the front of the recent list. A legacy session goes under the current community's key and
// replaces what was there. For "www!", the first normalising gives "www" and the second the empty
// slug, so the number of passes decides the result.
INSTANTIATE_TEST_SUITE_P(
    Migrations, LoadMigrationTest,
    ::testing::Values(
        LoadCase{"LegacySavedSession",
                 R"({"remember_login": true, "saved_session": "  legacy-1 "})",
                 {.RememberLogin = true,
                  .TenantInitialized = true,
                  .TenantSessions = {{"__default__", "legacy-1"}},
                  .RecentTenants = {""}}},
        LoadCase{"MissingTenantInitialized",
                 R"({"tenant_slug": "Acme.Example.com"})",
                 {.TenantInitialized = true, .TenantSlug = "acme", .RecentTenants = {"acme"}}},
        LoadCase{"FalseTenantInitializedCountsAsChosen",
                 R"({"tenant_initialized": false})",
                 {.TenantInitialized = true, .RecentTenants = {""}}},
        LoadCase{
            "FifteenRecentEntries",
            R"({"tenant_initialized": true, "tenant_slug": "acme", "recent_tenants": )" + quoted(numbered(1, 15)) + "}",
            {.TenantInitialized = true, .TenantSlug = "acme", .RecentTenants = acmeAndEleven()}},
        LoadCase{"RecentDuplicatesBySessionKey",
                 R"({"tenant_initialized": true, "tenant_slug": "acme", "recent_tenants": ["Acme", "acme", "ACME"]})",
                 {.TenantInitialized = true, .TenantSlug = "acme", .RecentTenants = {"acme"}}},
        LoadCase{"RecentMainCommunityDuplicates",
                 R"({"recent_tenants": ["www", ""]})",
                 {.TenantInitialized = true, .RecentTenants = {""}}},
        LoadCase{"BlankSessionsDropped",
                 R"({"remember_login": true, "tenant_initialized": true, "tenant_slug": "acme",
                     "tenant_sessions": {"acme": "  ", "chess": ""}})",
                 {.TenantInitialized = true, .TenantSlug = "acme", .RecentTenants = {"acme"}}},
        LoadCase{"LegacySessionWinsOverTheCommunitysEntry",
                 R"({"tenant_initialized": true, "tenant_slug": "acme", "saved_session": "legacy",
                     "tenant_sessions": {"acme": "newer", "chess": "c"}})",
                 {.RememberLogin = true,
                  .TenantInitialized = true,
                  .TenantSlug = "acme",
                  .TenantSessions = {{"acme", "legacy"}, {"chess", "c"}},
                  .RecentTenants = {"acme"}}},
        LoadCase{"RememberLoginFollowsTheSessions",
                 R"({"remember_login": true, "tenant_initialized": true})",
                 {.TenantInitialized = true, .RecentTenants = {""}}},
        LoadCase{"NotChosenKeepsRecentOrder",
                 R"({"tenant_initialized": true, "tenant_slug": "b", "recent_tenants": ["a", "b"]})",
                 {.TenantInitialized = true, .TenantSlug = "b", .RecentTenants = {"b", "a"}}},
        // A legacy file's slug is normalised twice, which maps "www!" to the main community.
        LoadCase{"LegacySlugNormalisedTwice",
                 R"({"tenant_slug": "www!"})",
                 {.TenantInitialized = true, .RecentTenants = {""}}},
        LoadCase{"ChosenSlugNormalisedOnce",
                 R"({"tenant_initialized": true, "tenant_slug": "www!"})",
                 // ...and the recent list's head is normalised once more.
                 {.TenantInitialized = true, .TenantSlug = "www", .RecentTenants = {""}}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsFileTest, SessionKeysNormalisedOnLoad) {
  writeSettings(R"({"tenant_initialized": true, "tenant_sessions": {"__default__": " main ", "Chess Club": "c",
    "www": "other"}})");
  appController controller("", -1);
  ASSERT_TRUE(controller.loadSettings());
  const appSettings record = controller.settingsSnapshot();
  ASSERT_EQ(record.TenantSessions.size(), 2u);
  EXPECT_EQ(record.TenantSessions.at("chess-club"), "c");
  // "__default__" and "www" normalise to the same key, and which of the two wins is deliberately
  // left open. What must hold is that one entry remains and savedSession returns that same value.
  const std::string main = record.TenantSessions.at("__default__");
  EXPECT_TRUE(main == "main" || main == "other") << main;
  EXPECT_EQ(controller.savedSession(), main);
}

TEST_F(SettingsFileTest, DefaultSessionIsFoundForTheMainCommunity) {
  writeSettings(R"({"tenant_initialized": true, "tenant_sessions": {"__default__": "main-1"}})");
  appController controller("", -1);
  ASSERT_TRUE(controller.loadSettings());
  EXPECT_EQ(controller.currentTenantSlug(), "");
  EXPECT_EQ(controller.savedSession(), "main-1");
  // The file has no remember_login at all; the value follows from the session found.
  EXPECT_TRUE(controller.settingsSnapshot().RememberLogin);
}

TEST_F(SettingsFileTest, LegacyFileIsRewrittenWithoutSavedSession) {
  writeSettings(R"({"remember_login": true, "saved_session": "  legacy-1 "})");
  appController controller("", -1);
  ASSERT_TRUE(controller.loadSettings());
  // The save writes the record as loaded: the old session, trimmed, now stands under
  // "__default__", and the saved_session member is gone.
  ASSERT_TRUE(controller.removeRecentTenant("none"));
  EXPECT_EQ(readFile(settingsFile()).value_or(""), R"({
  "remember_login": true,
  "tenant_initialized": true,
  "tenant_sessions": {
    "__default__": "legacy-1"
  },
  "recent_tenants": [
    ""
  ]
})");
}

// With its only session blank, the file loses the whole tenant_sessions member, and remember_login
// turns from true to false.
TEST_F(SettingsFileTest, BlankSessionsVanishFromTheFile) {
  writeSettings(R"({"remember_login": true, "tenant_initialized": true, "tenant_slug": "acme",
    "tenant_sessions": {"acme": "  "}})");
  appController controller("", -1);
  ASSERT_TRUE(controller.loadSettings());
  ASSERT_TRUE(controller.removeRecentTenant("none"));
  EXPECT_EQ(readFile(settingsFile()).value_or(""), R"({
  "remember_login": false,
  "tenant_initialized": true,
  "tenant_slug": "acme",
  "recent_tenants": [
    "acme"
  ]
})");
}

TEST_F(SettingsFileTest, SessionSavedBeforeAnyChoiceMakesTheMainCommunityChosenAtNextStart) {
  {
    // The inner scope ends the first controller before the second is built, as between two runs of
    // the app, so only the file carries anything over.
    appController first("", -1);
    ASSERT_TRUE(first.loadSettings());
    first.setSavedSession("dev-session");
    EXPECT_FALSE(first.isTenantConfigured());
  }
  EXPECT_EQ(readFile(settingsFile()).value_or("").find("tenant_initialized"), std::string::npos);
  appController second("", -1);
  // The file now holds a session but no tenant_initialized. Loading takes that as a choice of the
  // main community, which also puts the empty slug into the recent list.
  ASSERT_TRUE(second.loadSettings());
  EXPECT_TRUE(second.isTenantConfigured());
  EXPECT_EQ(second.currentTenantSlug(), "");
  EXPECT_EQ(second.savedSession(), "dev-session");
  EXPECT_EQ(second.recentTenants(), List{""});
}

TEST_F(SettingsFileTest, CorruptFileIsLeftAloneAtStartAndReplacedByTheFirstSave) {
  const std::string corrupt = R"({"tenant_slug": "acme", "recent_tenants": [)";
  writeSettings(corrupt);
  appController controller("", -1);
  const auto loaded = controller.loadSettings();
  ASSERT_FALSE(loaded);
  // Only the beginning is compared, since the reason after the path comes from the parser.
  EXPECT_TRUE(loaded.error().message.starts_with("could not parse " + settingsFile() + ": ")) << loaded.error().message;
  EXPECT_EQ(controller.settingsSnapshot(), appSettings{});
  EXPECT_EQ(readFile(settingsFile()), corrupt);

  // A failed parse still leaves the path set, so saving works. The new file is built from the
  // empty record: "acme" from the broken text does not reappear in the recent list.
  const TenantSelection chosen = controller.updateTenantSelection("chess");
  ASSERT_TRUE(chosen.status) << chosen.status.error().message;
  EXPECT_EQ(readFile(settingsFile()).value_or(""), R"({
  "remember_login": false,
  "tenant_initialized": true,
  "tenant_slug": "chess",
  "recent_tenants": [
    "chess"
  ]
})");
}

TEST_F(SettingsFileTest, WronglyTypedFileIsAParseErrorAndNothingSurvives) {
  // The two good members stand before the bad one, so a decoder that filled the record as it went
  // would leave "acme" behind. The checks below show that the record is all or nothing.
  writeSettings(R"({"tenant_slug": "acme", "tenant_initialized": true, "remember_login": "yes"})");
  appController controller("", -1);
  const auto loaded = controller.loadSettings();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with("could not parse " + settingsFile() + ": "));
  EXPECT_FALSE(controller.isTenantConfigured());
  EXPECT_EQ(controller.currentTenantSlug(), "");
}

TEST_F(SettingsFileTest, UnreadableFileIsAReadError) {
  // Creates a directory at the path of the file itself, so something exists there but cannot be
  // read as a file.
  std::filesystem::create_directories(settingsFile());
  appController controller("", -1);
  const auto loaded = controller.loadSettings();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "could not read " + settingsFile() + ": is a directory");
  EXPECT_TRUE(loaded.error().is(std::errc::is_a_directory));
  EXPECT_EQ(controller.settingsSnapshot(), appSettings{});
}

TEST_F(SettingsFileTest, UnresolvableConfigDirectoryLeavesNoPath) {
  // Overrides the fixture's value for this test. A relative path is refused instead of being
  // resolved against the working directory, where the last check would find it.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
  appController controller("", -1);
  ASSERT_FALSE(controller.loadSettings());
  const TenantSelection chosen = controller.updateTenantSelection("acme");
  ASSERT_FALSE(chosen.status);
  EXPECT_EQ(chosen.status.error().message, "settings path is not set");
  // The choice takes effect in memory even though it could not be saved; the status tells the
  // caller that it will not outlast this run.
  EXPECT_EQ(controller.currentTenantSlug(), "acme");
  EXPECT_FALSE(std::filesystem::exists("relative"));
}

TEST_F(SettingsFileTest, NewFileIsCreatedWith0600) {
  // Under this mask a file created with the common 0666 would end up as 0644, readable by others,
  // so 0600 has to be asked for explicitly. The mask belongs to the whole process and is put back
  // afterwards.
  const mode_t oldMask = ::umask(022);
  appController controller("", -1);
  ASSERT_TRUE(controller.loadSettings());
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  ::umask(oldMask);
  EXPECT_EQ(fileMode(), 0600u);
}

TEST_F(SettingsFileTest, ExistingFileKeepsItsMode) {
  // 0444 shows that saving does not depend on write permission for the old file: replacing it by a
  // rename needs permission on the directory. The mode then has to be copied to the new file, or
  // it would come out as 0600.
  for (const mode_t mode : {0640u, 0600u, 0444u}) {
    writeSettings("{}");
    ASSERT_EQ(::chmod(settingsFile().c_str(), mode), 0);
    appController controller("", -1);
    ASSERT_TRUE(controller.loadSettings());
    ASSERT_TRUE(controller.updateTenantSelection("acme").status);
    EXPECT_EQ(fileMode(), mode);
    EXPECT_NE(readFile(settingsFile()).value_or("").find("\"acme\""), std::string::npos);
    EXPECT_EQ(configDirEntries(), List{"chat.settings"});
  }
}

// Whatever stands in the file's place instead of a small regular file is not read (a named pipe
// would hold the start for ever, a huge file would grow the app by its size, a link would let
// the save write elsewhere), and the first save puts a regular file of the member's there.
TEST_F(SettingsFileTest, AnythingButASmallRegularFileIsAReadErrorAndTheFirstSaveReplacesIt) {
  // Lies outside the config directory, so it survives the cleanup of each round and does not
  // appear in configDirEntries.
  const std::string target = dir.path() + "/dotfiles-settings";
  struct Case {
    std::string name;
    // Called in the loop once the directory is empty again, not when the table is built. It
    // returns void because the ASSERT macros need that.
    std::function<void()> place;
    std::string cause;
    mode_t mode;  // of the file saved: a regular file keeps its own
  } cases[] = {
      {"a symbolic link", [&] { std::filesystem::create_symlink(target, settingsFile()); },
       "is a symbolic link, not a regular file", 0600},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(settingsFile().c_str(), 0644), 0); },
       "is a named pipe, not a regular file", 0600},
      {"a file over 4 MiB",
       [&] {
         writeSettings("{}");
         ASSERT_EQ(::chmod(settingsFile().c_str(), 0640), 0);
         // One byte over the limit: 4 << 20 is 4194304, so the file is 4194305 bytes long. Growing
         // it this way avoids writing the content out.
         std::filesystem::resize_file(settingsFile(), (std::uintmax_t{4} << 20) + 1);
       },
       "is larger than 4 MiB", 0640},
  };
  const mode_t oldMask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(configDir());
    std::filesystem::create_directories(configDir());
    // The target holds valid settings, so a load that followed the link would succeed with
    // "dotfiles" instead of failing. Its content and its mode 0644 are checked again after the
    // save, which must not reach through the link.
    writeFile(target, R"({"tenant_initialized": true, "tenant_slug": "dotfiles"})");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    c.place();

    appController controller("", -1);
    const auto loaded = controller.loadSettings();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "could not read " + settingsFile() + ": " + c.cause);
    EXPECT_EQ(controller.settingsSnapshot(), appSettings{});

    ASSERT_TRUE(controller.updateTenantSelection("acme").status);
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link left in place would pass as the regular
    // file it points to.
    ASSERT_EQ(::lstat(settingsFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_NE(readFile(settingsFile()).value_or("").find("\"acme\""), std::string::npos);
    EXPECT_EQ(readFile(target), R"({"tenant_initialized": true, "tenant_slug": "dotfiles"})");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(configDirEntries(), List{"chat.settings"});
  }
  ::umask(oldMask);
}

// The load error reaches the log: it names where the file went wrong and how, never what it
// holds, since it holds the sessions.
TEST_F(SettingsFileTest, AParseErrorHoldsNoByteOfTheFile) {
  const std::string secret = "Qz9Ba6Ci8Xn9St3M";
  // Each case puts the secret where a parser might quote it in its message: in a value, in a key,
  // or close to the point of failure. The number with 400 nines and a huge exponent is a long
  // token of the file that could be quoted as well.
  const std::string cases[] = {
      R"({"tenant_sessions": {"acme": ")" + secret,                   // cut inside the value
      R"({"tenant_sessions": {"acme": ")" + secret + R"(\x"}})",      // a bad escape in it
      R"({"tenant_sessions": {"acme": ")" + secret + "\n\"}}",        // a raw line break in it
      R"({"tenant_sessions": {"acme": ")" + secret + R"(\ud800"}})",  // half a surrogate pair
      R"({"tenant_sessions": {"acme": )" + secret + "}}",             // unquoted
      R"({"saved_session": 1)" + std::string(400, '9') + "e99999, \"x\": \"" + secret + "\"}",
      R"({"tenant_sessions": {")" + secret + R"(": 42}})",  // a key of the file's
      R"({"tenant_sessions": {")" + secret + R"(": ["a"]}})",
      R"({"saved_session": ")" + secret + R"(", })",  // a trailing comma
      R"({")" + secret + R"(" "x"})",                 // a missing colon
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    writeSettings(cases[i]);
    appController controller("", -1);
    const auto loaded = controller.loadSettings();
    ASSERT_FALSE(loaded);
    const std::string prefix = "could not parse " + settingsFile() + ": ";
    ASSERT_TRUE(loaded.error().message.starts_with(prefix));
    // The path is cut off before the search, so that a chance match in the temporary directory's
    // name does not count.
    const std::string reason = loaded.error().message.substr(prefix.size());
    EXPECT_FALSE(reason.empty());
    // Looks for each run of three characters, since a message might quote just a part. The secret
    // has sixteen characters, so at goes from 0 to 13.
    for (std::size_t at = 0; at + 3 <= secret.size(); ++at) {
      // Not printed on failure: in a real file this would be a session.
      EXPECT_EQ(reason.find(secret.substr(at, 3)), std::string::npos) << "a piece of the value at " << at;
    }
  }
}

TEST_F(SettingsFileTest, FailedRenameLeavesNoTemporaryFile) {
  appController controller("", -1);
  ASSERT_TRUE(controller.loadSettings());
  // Made after loading, so the load succeeds and the save is what fails: a file cannot be renamed
  // over a directory. The inner directory keeps it from being empty, so it can't be cleared away
  // by a plain rmdir either.
  std::filesystem::create_directories(settingsFile() + "/inner");  // the path is now a directory
  const TenantSelection chosen = controller.updateTenantSelection("acme");
  ASSERT_FALSE(chosen.status);
  EXPECT_TRUE(chosen.status.error().message.starts_with("could not write " + settingsFile() + ": "))
      << chosen.status.error().message;
  EXPECT_EQ(configDirEntries(), List{"chat.settings"});
  EXPECT_TRUE(std::filesystem::is_directory(settingsFile() + "/inner"));
}

// Writing more than the file size limit allows fails half-way through the temporary file.
TEST_F(SettingsFileTest, FailedWriteLeavesTheOldFileWhole) {
  writeSettings(R"({"tenant_initialized": true, "tenant_slug": "old"})");
  const std::string before = readFile(settingsFile()).value_or("");
  appController controller("", -1);
  ASSERT_TRUE(controller.loadSettings());

  struct rlimit oldLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  struct rlimit small = oldLimit;
  // Lowers the soft limit and keeps the hard one, so the old value can be restored without
  // privileges. Sixteen bytes are less than the text to be saved, whose slug alone is longer.
  small.rlim_cur = 16;
  // Going over the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write fails with EFBIG instead, and that is the "file too large" in the message below.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const TenantSelection chosen = controller.updateTenantSelection("a-much-longer-community-name");
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::signal(SIGXFSZ, oldHandler);

  // The checks start once the limit and the handler are restored, so the test's own output is not
  // cut short by them.
  ASSERT_FALSE(chosen.status);
  EXPECT_EQ(chosen.status.error().message, "could not write " + settingsFile() + ": file too large");
  // After a failed save the result names the community from before and reports no change, while
  // the controller itself already uses the new one.
  EXPECT_EQ(chosen.slug, "old");
  EXPECT_FALSE(chosen.changed);
  EXPECT_EQ(controller.currentTenantSlug(), "a-much-longer-community-name");  // memory keeps the change
  EXPECT_EQ(readFile(settingsFile()), before);
  EXPECT_EQ(configDirEntries(), List{"chat.settings"});
}

}  // namespace
}  // namespace orvane
