#include "community/controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "community/names.h"
#include "core/fd.h"
#include "unit/community/test_env.h"

namespace orvane {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;
using List = std::vector<std::string>;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(controller.loadSettings());
  }

  [[nodiscard]] std::string settingsFile() const { return dir.path() + "/orvane/chat.settings"; }
  [[nodiscard]] std::string fileContent() const { return readFile(settingsFile()).value_or("<missing>"); }
  [[nodiscard]] bool fileHas(std::string_view text) const { return fileContent().find(text) != std::string::npos; }

  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path()};
  ScopedEnv base{kTenantBaseDomainEnv, "example.com"};
  ScopedEnv publicBase{kPublicBaseURLEnv, std::nullopt};
  appController controller{"", -1};
};

TEST_F(ControllerTest, ChoosingTheMainCommunityByItsHostName) {
  EXPECT_FALSE(controller.isTenantConfigured());
  const TenantSelection chosen = controller.updateTenantSelection("www.example.com");
  ASSERT_TRUE(chosen.status) << chosen.status.error().message;
  EXPECT_EQ(chosen.slug, "");
  EXPECT_FALSE(chosen.changed);
  EXPECT_TRUE(controller.isTenantConfigured());
  EXPECT_TRUE(fileHas("\"tenant_initialized\": true"));
  EXPECT_FALSE(fileHas("tenant_slug"));
  EXPECT_EQ(controller.recentTenants(), List{""});
}

TEST_F(ControllerTest, ChoosingACommunity) {
  const TenantSelection chosen = controller.updateTenantSelection("  https://Acme.Example.com/feed ");
  ASSERT_TRUE(chosen.status);
  EXPECT_EQ(chosen.slug, "acme");
  EXPECT_TRUE(chosen.changed);
  EXPECT_EQ(controller.currentTenantSlug(), "acme");
  EXPECT_EQ(controller.currentHostedDesktopAppURL().value_or("error"), "https://acme.example.com");
  EXPECT_EQ(controller.recentTenants(), List{"acme"});

  ASSERT_TRUE(controller.updateTenantSelection("Chess Club").status);
  EXPECT_EQ(controller.recentTenants(), (List{"chess-club", "acme"}));
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  EXPECT_EQ(controller.recentTenants(), (List{"acme", "chess-club"}));
}

TEST_F(ControllerTest, ChoosingTheSameCommunityAgainStillWrites) {
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  const std::string written = fileContent();
  writeFile(settingsFile(), "overwritten");
  const TenantSelection again = controller.updateTenantSelection("ACME");
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.slug, "acme");
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(fileContent(), written);
}

TEST_F(ControllerTest, AnUnchangedSessionIsNotWrittenAgain) {
  int writes = 0;
  controller.beforeSessionSaveForTests = [&] { ++writes; };
  for (const char* session : {"s1", " s1 ", "s1", "s2", "", ""}) {
    controller.setSavedSession(session);
  }
  EXPECT_EQ(writes, 3);  // s1, s2, and the removal
  EXPECT_FALSE(fileHas("s2"));
}

TEST_F(ControllerTest, SessionsBelongToTheirCommunity) {
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  controller.setSavedSession(" acme-session ");
  EXPECT_EQ(controller.savedSession(), "acme-session");

  ASSERT_TRUE(controller.updateTenantSelection("chess-club").status);
  EXPECT_EQ(controller.savedSession(), "");
  controller.setSavedSession("chess-session");
  EXPECT_EQ(controller.savedSession(), "chess-session");
  EXPECT_TRUE(fileHas(R"("acme": "acme-session")"));
  EXPECT_TRUE(fileHas(R"("chess-club": "chess-session")"));

  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  EXPECT_EQ(controller.savedSession(), "acme-session");
}

// What a request bound to a community saves and reads is that community's, whichever is current.
TEST_F(ControllerTest, SessionsOfANamedCommunityIgnoreTheCurrentOne) {
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  controller.setSavedSessionFor("", " main-session ");
  controller.setSavedSessionFor("Chess Club", "chess-session");
  EXPECT_EQ(controller.savedSession(), "");
  EXPECT_EQ(controller.savedSessionFor(""), "main-session");
  EXPECT_EQ(controller.savedSessionFor("www"), "main-session");
  EXPECT_EQ(controller.savedSessionFor("chess-club"), "chess-session");
  EXPECT_TRUE(fileHas(R"("__default__": "main-session")"));
  EXPECT_TRUE(fileHas(R"("chess-club": "chess-session")"));
  controller.setSavedSessionFor("", "");
  EXPECT_EQ(controller.savedSessionFor(""), "");
  EXPECT_EQ(controller.currentTenantSlug(), "acme");
}

// The stand-in answers for its community alone and never touches the settings file.
TEST_F(ControllerTest, AStandInAnswersForOneCommunityAndWritesNothing) {
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  controller.setSavedSession("acme-session");
  const std::string before = fileContent();
  const auto standIn = controller.standInFor("chess-club");
  EXPECT_EQ(standIn->currentTenantSlug(), "chess-club");
  EXPECT_TRUE(standIn->isTenantConfigured());
  EXPECT_EQ(standIn->settingsFilePath(), controller.settingsFilePath());
  EXPECT_EQ(standIn->savedSession(), "");
  standIn->setSavedSession("stray");
  EXPECT_FALSE(standIn->updateTenantSelection("other").status);
  EXPECT_EQ(fileContent(), before);
  EXPECT_EQ(controller.currentTenantSlug(), "acme");
}

TEST_F(ControllerTest, MainCommunitySessionIsFiledUnderDefault) {
  ASSERT_TRUE(controller.updateTenantSelection("").status);
  controller.setSavedSession("main-session");
  EXPECT_EQ(controller.settingsSnapshot().TenantSessions,
            (std::map<std::string, std::string>{{"__default__", "main-session"}}));
  EXPECT_TRUE(fileHas(R"("__default__": "main-session")"));
}

TEST_F(ControllerTest, BlankSessionRemovesTheCommunitysEntry) {
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  controller.setSavedSession("acme-session");
  ASSERT_TRUE(controller.updateTenantSelection("chess").status);
  controller.setSavedSession("chess-session");

  controller.setSavedSession(" \t ");
  EXPECT_EQ(controller.savedSession(), "");
  EXPECT_TRUE(fileHas("\"remember_login\": true"));
  EXPECT_FALSE(fileHas("chess-session"));

  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  controller.setSavedSession("");
  EXPECT_TRUE(controller.settingsSnapshot().TenantSessions.empty());
  EXPECT_FALSE(fileHas("tenant_sessions"));
  EXPECT_TRUE(fileHas("\"remember_login\": false"));
}

TEST_F(ControllerTest, ForgettingTheChosenCommunityKeepsTheChoice) {
  ASSERT_TRUE(controller.updateTenantSelection("chess").status);
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  controller.setSavedSession("acme-session");
  ASSERT_TRUE(controller.removeRecentTenant("Acme"));
  EXPECT_EQ(controller.currentTenantSlug(), "acme");
  EXPECT_EQ(controller.recentTenants(), List{"chess"});
  EXPECT_EQ(controller.savedSession(), "acme-session");
  EXPECT_EQ(decodeSettings(fileContent()).value_or(appSettings{}).RecentTenants, List{"chess"});

  appController next("", -1);
  ASSERT_TRUE(next.loadSettings());
  EXPECT_EQ(next.recentTenants(), (List{"acme", "chess"}));
}

TEST_F(ControllerTest, ForgettingTheLastEntryDropsTheList) {
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  ASSERT_TRUE(controller.removeRecentTenant("acme"));
  EXPECT_TRUE(controller.recentTenants().empty());
  EXPECT_FALSE(fileHas("recent_tenants"));
}

TEST_F(ControllerTest, RecentTenantsIsACopy) {
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  const std::string written = fileContent();
  List copy = controller.recentTenants();
  copy.push_back("changed");
  copy[0] = "other";
  EXPECT_EQ(controller.recentTenants(), List{"acme"});
  EXPECT_EQ(fileContent(), written);
}

TEST_F(ControllerTest, FailedSaveKeepsTheChangeAndReturnsThePreviousSlug) {
  ASSERT_TRUE(controller.updateTenantSelection("acme").status);
  std::filesystem::remove_all(dir.path() + "/orvane");

  const TenantSelection chosen = controller.updateTenantSelection("chess");
  ASSERT_FALSE(chosen.status);
  EXPECT_EQ(chosen.status.error().message, "could not write " + settingsFile() + ": no such file or directory");
  EXPECT_TRUE(chosen.status.error().is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(chosen.slug, "acme");
  EXPECT_FALSE(chosen.changed);
  EXPECT_EQ(controller.currentTenantSlug(), "chess");
  EXPECT_EQ(controller.recentTenants(), (List{"chess", "acme"}));

  const auto removed = controller.removeRecentTenant("acme");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, chosen.status.error().message);
  EXPECT_EQ(controller.recentTenants(), List{"chess"});
}

TEST_F(ControllerTest, HostedAddressErrorsArePassedOn) {
  ScopedEnv bad(kPublicBaseURLEnv, "https:///x");
  const auto url = controller.currentHostedDesktopAppURL();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message, R"(desktop upstream URL "https:///x" is missing a scheme or host)");
}

// A log file the controller writes to, read back by the test.
class LoggedControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(logFd); }
  [[nodiscard]] std::string logText() const { return readFile(logPath).value_or(""); }

  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path()};
  ScopedEnv base{kTenantBaseDomainEnv, "example.com"};
  std::string logPath = dir.path() + "/test.log";
  UniqueFd logFd{::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
};

TEST_F(LoggedControllerTest, WithoutSettingsPathSessionsLiveInMemoryAndTheSaveFailureIsLogged) {
  appController controller("", logFd.get());
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
    ASSERT_FALSE(controller.loadSettings());
  }
  controller.setSavedSession("secret-value");
  EXPECT_EQ(controller.savedSession(), "secret-value");
  const std::string log = logText();
  EXPECT_TRUE(log.ends_with("] settings save failed: settings path is not set\n")) << log;
  EXPECT_EQ(log.find("secret-value"), std::string::npos);
}

TEST_F(LoggedControllerTest, FailedWriteIsLogged) {
  appController controller("", logFd.get());
  ASSERT_TRUE(controller.loadSettings());
  const std::string settingsDir = dir.path() + "/orvane";
  std::filesystem::remove_all(settingsDir);
  controller.setSavedSession("s");
  EXPECT_EQ(controller.savedSession(), "s");
  EXPECT_TRUE(logText().ends_with("] settings save failed: could not write " + settingsDir +
                                  "/chat.settings: no such file or directory\n"))
      << logText();
}

// Many threads choose communities and save sessions while others read the controller and
// the file: every read sees a whole record, and the file ends equal to the record in memory.
TEST_F(ControllerTest, ConcurrentChangesAndReads) {
  ASSERT_TRUE(controller.updateTenantSelection("c0").status);
  const std::set<std::string> slugs = {"c0", "c1", "c2", "c3", "c4"};
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::atomic<int> writersLeft = kWriters;
  std::atomic<int> failures = 0;
  std::atomic<int> fileReads = 0;

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const TenantSelection chosen = controller.updateTenantSelection("C" + std::to_string((w + i) % 5));
        if (!chosen.status) {
          ++failures;
        }
        controller.setSavedSession(fmt::format("session-{}-{}", w, i));
        if (i % 7 == 0 && !controller.removeRecentTenant("c" + std::to_string(i % 5))) {
          ++failures;
        }
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writersLeft.load() > 0) {
        if (slugs.count(controller.currentTenantSlug()) == 0 || !controller.isTenantConfigured()) {
          ++failures;
        }
        const List recent = controller.recentTenants();
        if (recent.size() > kMaxRecentTenants || std::set(recent.begin(), recent.end()).size() != recent.size()) {
          ++failures;
        }
        const std::string session = controller.savedSession();
        if (!session.empty() && !session.starts_with("session-")) {
          ++failures;
        }
        const auto decoded = decodeSettings(readFile(settingsFile()).value_or("<missing>"));
        if (!decoded || !decoded->TenantInitialized || slugs.count(decoded->TenantSlug) == 0) {
          ++failures;
        }
        ++fileReads;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(fileReads.load(), 0);

  const appSettings inMemory = controller.settingsSnapshot();
  EXPECT_EQ(decodeSettings(fileContent()).value_or(appSettings{}), inMemory);
  EXPECT_EQ(fileContent(), encodeSettings(inMemory).value_or(""));
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir.path() + "/orvane"), std::filesystem::directory_iterator()),
      1);
}

}  // namespace
}  // namespace orvane
