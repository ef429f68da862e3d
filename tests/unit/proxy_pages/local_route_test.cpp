/*
 * Drives the proxy's own community selection page by passing requests straight to
 * handleLocalDesktopRoute and reading the answer, the settings file and the log. The fixture
 * points the configuration directory at a temporary one and creates the controller on first use,
 * so a test writes its settings before it first asks for an answer. A GET shows the page, while a
 * POST saves a choice or removes a recent entry, and both carry the mode and the way back along.
 * The last tests cover the address preview and the background sign-in check, which answer in JSON.
 */
#include "proxy/local_route.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "core/fd.h"
#include "net/form.h"
#include "session/background_sign_in.h"
#include "support/temp_dir.h"
#include "unit/proxy_pages/page_probe.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The default for posted bodies. The save test passes other types to show that a form is
// recognised without regard to case or charset, and that other text is not read.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

Request makeRequest(http::verb method, std::string target, std::string body = "",
                    std::string_view contentType = kFormType) {
  Request request(method, target, 11);
  // Only a POST carries the body; for other methods the argument is ignored. prepare_payload then
  // sets the length from the body, so it has to come after it.
  if (method == http::verb::post) {
    request.set(http::field::content_type, contentType);
    request.body() = std::move(body);
    request.prepare_payload();
  }
  return request;
}

// Returns a marker for an absent field, which an empty string could not tell from a field with an
// empty value.
std::string header(const Response& response, http::field field) {
  const auto found = response.find(field);
  return found == response.end() ? "<none>" : std::string(found->value());
}

// A page answer: 200, not cached, HTML, with an exact length.
void expectPageAnswer(const Response& response) {
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(header(response, http::field::cache_control), "no-store");
  EXPECT_EQ(header(response, http::field::content_type), "text/html; charset=utf-8");
  // The length counts bytes of the finished body, so it must agree even when the page holds
  // escaped or non-ASCII text.
  EXPECT_EQ(header(response, http::field::content_length), std::to_string(response.body().size()));
  EXPECT_TRUE(response.body().starts_with("<!DOCTYPE html>"));
}

// A bodiless answer (the redirect after a save, the 405) carries neither page header.
void expectBareAnswer(const Response& response) {
  EXPECT_EQ(header(response, http::field::cache_control), "<none>");
  EXPECT_EQ(header(response, http::field::content_type), "<none>");
  EXPECT_EQ(response.body(), "");
  // The length is still stated as 0, which tells the client that the answer is complete.
  EXPECT_EQ(header(response, http::field::content_length), "0");
}

// Mode and way back as the page's three forms carry them.
void expectModeAndReturn(const Response& response, bool settingsMode, const std::string& returnPath) {
  const PageProbe probe(response.body());
  const auto forms = probe.forms();
  // A fatal assertion leaves only this helper; the calling test goes on with its own checks.
  ASSERT_EQ(forms.size(), 3u);
  for (const auto& form : forms) {
    EXPECT_EQ(form.hidden.at("settings"), settingsMode ? "1" : "0");
    // The probe hands out attribute text as it stands in the page, so the expected path has to be
    // escaped as well.
    EXPECT_EQ(form.hidden.at("return_to"), htmlEscape(returnPath));
  }
  const std::string title = settingsMode ? "Change community" : "Choose your community";
  EXPECT_TRUE(pageHas(response.body(), "<h1>" + title + "</h1>"));
  EXPECT_TRUE(pageHas(response.body(), settingsMode ? ">Switch community</button>" : ">Save and continue</button>"));
  // The Cancel link must be present in settings mode and absent otherwise. Comparing with the flag
  // checks both directions at once.
  EXPECT_EQ(pageHas(response.body(),
                    "<a class=\"desktop-community-secondary\" href=\"" + htmlEscape(returnPath) + "\">Cancel</a>"),
            settingsMode);
}

// Holds one temporary home per test. The environment is set before the controller exists, because
// the controller's settings and the addresses on the page depend on it.
class LocalRouteTest : public ::testing::Test {
 protected:
  LocalRouteTest() : configHome_("XDG_CONFIG_HOME", dir_), baseDomain_("ORVANE_TENANT_BASE_DOMAIN", "example.org") {}
  ~LocalRouteTest() override {
    // The controller logs through the descriptor, so it is released before the descriptor is
    // closed.
    controller_.reset();
    logFd_.reset();
  }

  std::string settingsPath() const { return dir_ + "/orvane/chat.settings"; }

  // Has to run before the first controller() call, since the settings are loaded once, at that
  // moment.
  void writeSettings(const nlohmann::json& content) {
    fs::create_directories(dir_ + "/orvane");
    std::ofstream(settingsPath()) << content.dump(2);
  }

  // Created on first use and then kept, so successive requests in a test share one state. That is
  // why table rows in the tests below can build on the rows before them.
  appController& controller() {
    if (!controller_) {
      logFd_ = UniqueFd(::open((dir_ + "/test.log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644));
      controller_ = std::make_unique<appController>("", logFd_.get());
      auto loaded = controller_->loadSettings();
      EXPECT_TRUE(loaded) << loaded.error().message;
    }
    return *controller_;
  }

  Response answer(const Request& request) {
    auto response = handleLocalDesktopRoute(controller(), request);
    // A route that declines is reported as a failure here, and an empty response stands in for it
    // so that the caller can go on without reading an empty optional.
    EXPECT_TRUE(response.has_value()) << request.target();
    return response ? std::move(*response) : Response{};
  }

  std::optional<nlohmann::json> settingsFile() const {
    std::ifstream in(settingsPath());
    // No file means nothing has been saved yet, which the tests of refused requests rely on.
    if (!in) {
      return std::nullopt;
    }
    return nlohmann::json::parse(in);
  }

  std::string logText() const {
    std::ifstream in(dir_ + "/test.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Saving fails from now on: the configuration directory is no longer a directory.
  void breakSettingsDirectory() {
    // A plain file takes the directory's place, so the settings path beneath it can no longer be
    // created, whatever rights the user running the test has.
    fs::remove_all(dir_ + "/orvane");
    std::ofstream(dir_ + "/orvane") << "not a directory";
  }

  // The empty slug in the recent list is the main community, placed between the other two so that
  // the order can be checked.
  void chooseChessClubWithHistory() {
    writeSettings({{"tenant_initialized", true},
                   {"tenant_slug", "chess-club"},
                   {"recent_tenants", {"chess-club", "", "3d-club"}}});
  }

  const testing::TempDir tempDir_;
  // Copied from tempDir_, so it must be declared after it, and before the two environment guards
  // that use it.
  const std::string dir_ = tempDir_.str();

 private:
  testing::ScopedEnv configHome_;
  testing::ScopedEnv baseDomain_;
  UniqueFd logFd_;
  std::unique_ptr<appController> controller_;
};

// The match covers the path alone, decoded but with case and slashes significant: "%74enant" is
// "tenant", while "Tenant" and a trailing slash are other paths. A broken escape rules the target
// out in the path but not in the query.
TEST(IsLocalDesktopRoute, MatchesTheExactPathOnly) {
  struct Case {
    std::string target;
    bool local;
  } cases[] = {
      {"/__desktop/tenant", true},
      {"/__desktop/tenant?settings=1&return_to=%2Fchat", true},
      {"/__desktop/%74enant", true},  // the path is compared decoded
      {"http://127.0.0.1:8080/__desktop/tenant?x", true},
      {"/__desktop/tenant/", false},
      {"/__desktop/tenantx", false},
      {"/__desktop/Tenant", false},
      {"/__desktop", false},
      {"/x/__desktop/tenant", false},
      {"//__desktop/tenant", false},
      {"/", false},
      {"", false},
      {"*", false},
      {"/__desktop/tenant%zz", false},    // not a URL
      {"/__desktop/tenant?x=%zz", true},  // the query is not checked here
      {"/__desktop/tenant/preview?community=x", true},
      {"/__desktop/tenant/session", true},
      {"/__desktop/tenant/preview/", false},
      {"/__desktop/tenant/other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocalDesktopRoute(c.target), c.local) << c.target;
  }
}

// The optional stays empty for these paths, which leaves the request to the caller. Even a POST
// with a community in its body must not create the settings file.
TEST_F(LocalRouteTest, LeavesOtherPathsAlone) {
  for (const std::string target : {"/", "/chat", "/__desktop/tenant/", "/__desktop/tenantx"}) {
    for (const auto method : {http::verb::get, http::verb::post, http::verb::put}) {
      EXPECT_FALSE(handleLocalDesktopRoute(controller(), makeRequest(method, target, "community=x")).has_value())
          << target;
    }
  }
  EXPECT_FALSE(settingsFile().has_value());
}

// HEAD is refused along with the rest, so Allow lists just GET and POST.
TEST_F(LocalRouteTest, RefusesOtherMethodsWithAnEmptyAnswer) {
  for (const auto method :
       {http::verb::put, http::verb::delete_, http::verb::head, http::verb::patch, http::verb::options}) {
    const Response response = answer(makeRequest(method, "/__desktop/tenant?settings=1"));
    EXPECT_EQ(response.result(), http::status::method_not_allowed) << method;
    EXPECT_EQ(header(response, http::field::allow), "GET, POST") << method;
    expectBareAnswer(response);
  }
  EXPECT_FALSE(settingsFile().has_value());
}

TEST_F(LocalRouteTest, GetWithoutQueryIsTheNormalMode) {
  const Response response = answer(makeRequest(http::verb::get, "/__desktop/tenant"));
  expectPageAnswer(response);
  expectModeAndReturn(response, false, "/");
  EXPECT_TRUE(pageHas(response.body(), "<title>Choose your community</title>"));
  EXPECT_FALSE(pageHas(response.body(), "class=\"desktop-community-history\""));
  EXPECT_EQ(PageProbe(response.body()).attribute("desktop-community-input", "value"), "");
  EXPECT_TRUE(pageHas(response.body(), "https://www.example.org</code>"));
  EXPECT_TRUE(pageHas(response.body(), "Current selection: <strong>Main community</strong>"));
  EXPECT_TRUE(pageHas(response.body(), "var baseDomain=\"example.org\";"));
}

// Settings mode needs the first "settings" value to be exactly "1"; "01", "true" or a leading
// space do not count. From a full address the path and query are kept as the way back. A path that
// a browser would read as another host, or one that leads back to this page, becomes "/".
TEST_F(LocalRouteTest, GetTakesModeAndReturnPathFromTheQuery) {
  struct Case {
    std::string query;
    bool settingsMode;
    std::string returnPath;
  } cases[] = {
      {"?settings=1&return_to=/chat", true, "/chat"},
      {"?settings=1&return_to=%2Fchat%3Froom%3D1%23m5", true, "/chat?room=1#m5"},
      {"?settings=true&return_to=/chat", false, "/chat"},
      {"?settings=yes", false, "/"},
      {"?settings=%201", false, "/"},
      {"?settings=01", false, "/"},
      {"?settings=1&settings=0", true, "/"},
      {"?settings=0&settings=1", false, "/"},
      {"?return_to=https%3A%2F%2Fhost.example%2Frooms%3Fa%3D1", false, "/rooms?a=1"},
      {"?return_to=rooms", false, "/"},
      {"?settings=1&return_to=%2F__desktop%2Ftenant%3Fsettings%3D1", true, "/"},
      {"?settings=1&return_to=//evil.example/x", true, "/"},
      {"?settings=1&return_to=/%5Cevil.example", true, "/"},
      {"?settings=1&return_to=%2F%5C%2Fevil.example", true, "/"},
      {"?settings=1;x=1&return_to=/chat", false, "/chat"},  // the unreadable pair is skipped
      {"?return_to=%2Fa%22%3E%3Cb%3E", false, "/a\"><b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Response response = answer(makeRequest(http::verb::get, "/__desktop/tenant" + c.query));
    expectPageAnswer(response);
    expectModeAndReturn(response, c.settingsMode, c.returnPath);
  }
}

// The list keeps the stored order and marks the current community. Names are built from the slug,
// so "3d-club" is shown as "3d Club", and the empty slug as the main community with its www
// address.
TEST_F(LocalRouteTest, ShowsTheCurrentCommunityAndTheRecentList) {
  chooseChessClubWithHistory();
  const Response response = answer(makeRequest(http::verb::get, "/__desktop/tenant"));
  expectPageAnswer(response);
  const std::string& html = response.body();
  EXPECT_EQ(PageProbe(html).attribute("desktop-community-input", "value"), "chess-club");
  EXPECT_TRUE(pageHas(html, "<code id=\"desktop-community-preview\">https://chess-club.example.org</code>"));
  EXPECT_TRUE(pageHas(html, "Current selection: <strong>Chess Club</strong>"));
  EXPECT_TRUE(pageHas(html,
                      "<div class=\"desktop-community-history-item is-current\">"
                      "<button type=\"button\" class=\"desktop-community-history-remove\" "
                      "data-remove-community=\"chess-club\""));
  EXPECT_TRUE(pageHas(html,
                      "<div class=\"desktop-community-history-item\">"
                      "<button type=\"button\" class=\"desktop-community-history-remove\" "
                      "data-remove-community=\"\" aria-label=\"Remove Main community from recent communities\">"
                      "x</button><button type=\"button\" class=\"desktop-community-history-open\" "
                      "data-open-community=\"\"><span class=\"desktop-community-history-name\">Main community"
                      "</span><span class=\"desktop-community-history-host\">www.example.org</span>"));
  EXPECT_TRUE(pageHas(html, "data-open-community=\"3d-club\"><span class=\"desktop-community-history-name\">3d Club"));
  // The closing quote ties the match to the end of an attribute value, so just one entry may be
  // marked.
  EXPECT_EQ(PageProbe(html).count("is-current\""), 1u);
  // Positions in the page stand in for order: chess-club, then the main community, then 3d-club.
  EXPECT_LT(html.find("chess-club\" aria-label"), html.find("data-remove-community=\"\""));
  EXPECT_LT(html.find("data-remove-community=\"\""), html.find("data-remove-community=\"3d-club\""));
}

TEST_F(LocalRouteTest, SaveWritesTheChoiceAndRedirectsBack) {
  struct Case {
    std::string query, body;
    std::string_view contentType;
    std::string location, slug;
  } cases[] = {
      {"", "community=Chess+Club&return_to=%2Fchat&settings=1", kFormType, "/chat", "chess-club"},
      {"", "community=&return_to=%2Fchat", kFormType, "/chat", ""},
      {"", "community=https%3A%2F%2FAcme.example.org%2Ffeed", kFormType, "/", "acme"},
      {"", "community=acme&return_to=%2Fa%2F.%2Fb%2F..%2F%2Fc%2F%3Fq%3D1", kFormType, "/a/c/?q=1", "acme"},
      {"", "community=acme&return_to=%2Fcaf%C3%A9", kFormType, "/caf%c3%a9", "acme"},
      {"", "community=acme&return_to=https%3A%2F%2Fevil.example%2Frooms%3Fa%3D1", kFormType, "/rooms?a=1", "acme"},
      {"", "community=acme&return_to=%2F%2Fevil.example%2Fx", kFormType, "/", "acme"},
      {"", "community=acme&return_to=%2F%5Cevil.example", kFormType, "/", "acme"},
      {"", "community=acme&return_to=%2F%5C%2Fevil.example", kFormType, "/", "acme"},
      {"", "community=acme&return_to=%2F.%2F%5Cevil.example", kFormType, "/", "acme"},
      {"", "community=acme&return_to=%2F__desktop%2Ftenant%3Fsettings%3D1", kFormType, "/", "acme"},
      {"?return_to=%2Fq", "community=acme", kFormType, "/q", "acme"},
      {"?return_to=%2Fq&community=ignored", "community=acme&return_to=%2Fb", kFormType, "/b", "acme"},
      {"?community=from-query", "return_to=%2Fx", kFormType, "/x", "from-query"},
      {"", "community=acme&return_to=%2Fx", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "/x", "acme"},
      {"", "community=acme&return_to=%2Fx", "text/plain", "/", ""},  // not a form body: nothing read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response response =
        answer(makeRequest(http::verb::post, "/__desktop/tenant" + c.query, c.body, c.contentType));
    EXPECT_EQ(response.result(), http::status::see_other);
    EXPECT_EQ(header(response, http::field::location), c.location);
    expectBareAnswer(response);

    // The file is read again after each row, since all rows save into the same one. The last row
    // follows several that chose acme, so an empty slug there proves that a body that is not a
    // form still replaces the choice with the main community.
    const auto file = settingsFile();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->value("tenant_initialized", false), true);
    EXPECT_EQ(file->value("tenant_slug", std::string()), c.slug);
    ASSERT_TRUE(file->contains("recent_tenants"));
    // The newest choice stands first in the recent list.
    EXPECT_EQ((*file)["recent_tenants"][0], c.slug);
    EXPECT_EQ(controller().currentTenantSlug(), c.slug);
  }
}

// The rows share one list and shorten it in turn, from three entries to two, one and none. The
// action is matched without regard to case or surrounding spaces, and the community is normalised
// as in a save, so "Chess Club" removes chess-club. An empty community names the main one.
TEST_F(LocalRouteTest, RemoveAnswersWithThePageWithoutTheEntry) {
  chooseChessClubWithHistory();
  struct Case {
    std::string body;
    std::vector<std::string> left;
    bool settingsMode;
    std::string returnPath;
  } cases[] = {
      {"action=+REMOVE_RECENT+&community=3d-club&settings=1&return_to=%2Fchat", {"chess-club", ""}, true, "/chat"},
      {"action=remove_recent&community=&settings=0", {"chess-club"}, false, "/"},
      {"action=Remove_Recent&community=Chess+Club&return_to=%2Fx", {}, false, "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response response = answer(makeRequest(http::verb::post, "/__desktop/tenant", c.body));
    expectPageAnswer(response);
    expectModeAndReturn(response, c.settingsMode, c.returnPath);
    EXPECT_FALSE(pageHas(response.body(), "class=\"desktop-community-error\""));
    // Every recent entry has one remove button, so their number is the length of the list shown.
    EXPECT_EQ(PageProbe(response.body()).count("data-remove-community=\""), c.left.size());

    const auto file = settingsFile();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->value("recent_tenants", std::vector<std::string>{}), c.left);
    // Removing changes only the list, even for the current community.
    EXPECT_EQ(file->value("tenant_slug", std::string()), "chess-club");
  }
}

// One unreadable pair, in the body or the query, is enough to stop both saving and removing, even
// if the community itself was readable. Mode and way back are still taken from the pairs that
// could be read.
TEST_F(LocalRouteTest, UnreadableFormsGetTheReadMessage) {
  chooseChessClubWithHistory();
  const std::string before = settingsFile()->dump();
  struct Case {
    std::string query, body;
    bool settingsMode;
    std::string returnPath;
  } cases[] = {
      {"", "community=%zz", false, "/"},
      {"", "community=a;b", false, "/"},
      {"", "settings=1&return_to=%2Fchat&community=%zz", true, "/chat"},  // what could be read still counts
      {"?x=%zz", "community=acme&return_to=%2Fchat", false, "/chat"},
      {"", "action=remove_recent&community=chess-club&x=%", false, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.body);
    const Response response = answer(makeRequest(http::verb::post, "/__desktop/tenant" + c.query, c.body));
    expectPageAnswer(response);
    expectModeAndReturn(response, c.settingsMode, c.returnPath);
    EXPECT_TRUE(pageHas(response.body(),
                        "<p class=\"desktop-community-error\">Could not read that community name. "
                        "Please try again.</p>"));
    // The whole file is compared, so a change to the recent list would be noticed as well as one
    // to the choice.
    EXPECT_EQ(settingsFile()->dump(), before);
  }
  // Bad input is answered on the page and leaves no trace in the log, unlike a failed write.
  EXPECT_EQ(logText(), "");
}

TEST_F(LocalRouteTest, FailedSaveShowsTheMessageAndLogs) {
  chooseChessClubWithHistory();
  // Loads the settings while the directory still exists. Without this call the controller would be
  // created inside answer, after the directory is gone.
  controller();
  breakSettingsDirectory();
  const Response response =
      answer(makeRequest(http::verb::post, "/__desktop/tenant", "community=acme&settings=1&return_to=%2Fchat"));
  expectPageAnswer(response);
  expectModeAndReturn(response, true, "/chat");
  EXPECT_TRUE(pageHas(response.body(),
                      "<p class=\"desktop-community-error\">Could not save that community just now. "
                      "Please try again.</p>"));
  // The leading "] " is the end of the log's prefix, so the message has to start right there. The
  // system's reason after the last colon is left open, since its wording varies.
  EXPECT_NE(logText().find("] desktop tenant save failed: could not write " + settingsPath() + ": "), std::string::npos)
      << logText();
}

// A failed removal has its own message on the page and in the log, apart from those of a failed
// save.
TEST_F(LocalRouteTest, FailedRemoveShowsTheMessageAndLogs) {
  chooseChessClubWithHistory();
  controller();
  breakSettingsDirectory();
  const Response response =
      answer(makeRequest(http::verb::post, "/__desktop/tenant", "action=remove_recent&community=3d-club"));
  expectPageAnswer(response);
  expectModeAndReturn(response, false, "/");
  EXPECT_TRUE(pageHas(response.body(),
                      "<p class=\"desktop-community-error\">Could not remove that community just now. "
                      "Please try again.</p>"));
  EXPECT_NE(logText().find("] desktop tenant history remove failed: could not write " + settingsPath() + ": "),
            std::string::npos)
      << logText();
}

// The page can be shown without a request, and then takes the default mode and "/" as the way
// back. The message is trimmed and escaped before it is shown.
TEST_F(LocalRouteTest, PageWithoutARequestIsTheNormalMode) {
  const Response response = serveTenantSelectionPage(controller(), nullptr, "  Something <odd> happened  ");
  expectPageAnswer(response);
  expectModeAndReturn(response, false, "/");
  EXPECT_TRUE(pageHas(response.body(), "<p class=\"desktop-community-error\">Something &lt;odd&gt; happened</p>"));
}

TEST_F(LocalRouteTest, EscapesHostileEntriesFromTheSettings) {
  // A hand-edited file: the controller normalises what it loads, so only the message and the
  // return path can still carry markup; both must stay inside their attribute or text.
  chooseChessClubWithHistory();
  // The body has no return_to, so the one in the query is used. Decoded it holds a double quote
  // followed by what looks like an onfocus attribute.
  const Response response =
      answer(makeRequest(http::verb::post, "/__desktop/tenant?return_to=%2F%22%20onfocus%3D%22x%27%3C%3E%26",
                         "action=remove_recent&community=%3Cb%3E%22"));
  expectPageAnswer(response);
  const PageProbe probe(response.body());
  // A quote that ended its attribute early would make "onfocus" an attribute of its own, which the
  // probe would not know.
  EXPECT_TRUE(probe.everyAttributeKnown()) << probe.firstUnknownAttribute();
  for (const auto& form : probe.forms()) {
    EXPECT_EQ(form.hidden.at("return_to"), "/&#34; onfocus=&#34;x&#39;&lt;&gt;&amp;");
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Encodes the text as a form would, so that "&", "=" and "#" in "a&b=c#d" arrive as part of the
// name and do not split it into further pairs.
std::string communityField(const std::string& text) {
  net::FormValues form;
  form.add("community", text);
  return net::encodeForm(form);
}

// The preview names exactly the address that saving the same text opens: the controller's own
// normalisation, not a copy of it in the page.
TEST_F(LocalRouteTest, ThePreviewIsTheAddressThatSavingOpens) {
  const std::string typed[] = {
      "https://other-site.example.org/page",
      "Chess Club",
      "https://Chess.Club.example.org",
      "www.",
      "",
      "  --My..Club--  ",
      "WWW.Robotics-Lab.EXAMPLE.ORG",
      "Caf\u00e9 Cr\u00e8me!",
      "\u0130stanbul Runners",
      "acme.example.org.example.org",
      "a&b=c#d",
  };
  for (const auto& text : typed) {
    SCOPED_TRACE(text);
    // Asked for before the save, while the controller still holds the previous choice. The preview
    // must therefore work from the text it is given and not from the current selection.
    const Response preview = answer(makeRequest(http::verb::get, "/__desktop/tenant/preview?" + communityField(text)));
    EXPECT_EQ(preview.result(), http::status::ok);
    EXPECT_EQ(header(preview, http::field::content_type), "application/json");
    EXPECT_EQ(header(preview, http::field::cache_control), "no-store");
    const auto shown = nlohmann::json::parse(preview.body());

    const Response saved = answer(makeRequest(http::verb::post, "/__desktop/tenant", communityField(text)));
    // Only a save that went through changes the current community, so the comparison below would
    // otherwise be with the previous row's address.
    ASSERT_EQ(saved.result(), http::status::see_other);
    auto opened = controller().currentHostedDesktopAppURL();
    ASSERT_TRUE(opened);
    EXPECT_EQ(shown["address"], *opened);
    EXPECT_EQ(shown["community"], controller().currentTenantSlug());
  }
}

// Posting a community here is refused and saves nothing; Allow names GET alone, unlike the page
// itself.
TEST_F(LocalRouteTest, ThePreviewAnswersGetOnly) {
  const Response response = answer(makeRequest(http::verb::post, "/__desktop/tenant/preview", "community=x"));
  EXPECT_EQ(response.result(), http::status::method_not_allowed);
  EXPECT_EQ(header(response, http::field::allow), "GET");
  EXPECT_FALSE(settingsFile().has_value());
}

// The offline page asks the app to sign in again once the site is back, and waits while that
// runs; without a background sign-in (a test harness, say) there is nothing to wait for.
TEST_F(LocalRouteTest, TheSessionCheckStartsTheBackgroundSignInAndSaysWhileItRuns) {
  // Sends one request to the session route and returns its "busy" flag, after checking that the
  // answer is a 200 with JSON.
  const auto busy = [this](http::verb method) {
    const Response response = answer(makeRequest(method, "/__desktop/tenant/session"));
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(header(response, http::field::content_type), "application/json");
    return nlohmann::json::parse(response.body())["busy"].get<bool>();
  };
  // No background sign-in is set yet, so even a POST has nothing to start.
  EXPECT_FALSE(busy(http::verb::post));

  // Shared between the test and the sign-in attempt, and guarded by mu. The attempt blocks until
  // release is set, which keeps it running for as long as the test needs to look at it.
  std::mutex mu;
  std::condition_variable changed;
  bool running = false;
  bool release = false;
  int attempts = 0;
  // The fixture owns the controller, so this pointer has a deleter that does nothing; an ordinary
  // one would destroy the controller a second time.
  auto signIn = startBackgroundSignIn(std::shared_ptr<appController>(&controller(), [](appController*) {}), "",
                                      [&](appController&, std::string_view) {
                                        std::unique_lock lock(mu);
                                        ++attempts;
                                        running = true;
                                        changed.notify_all();
                                        // Waiting gives up mu, so the test can take the lock and
                                        // set release meanwhile.
                                        changed.wait(lock, [&] { return release; });
                                        return AutoLoginOutcome::kSignedIn;
                                      });
  setAppBackgroundSignIn(signIn);
  EXPECT_FALSE(busy(http::verb::get));  // asking is a POST
  // The answer must already say busy, although the attempt may not have entered its callback yet;
  // the wait below covers that gap.
  EXPECT_TRUE(busy(http::verb::post));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running; }));
  }
  EXPECT_TRUE(busy(http::verb::get));
  {
    // The flag is set under the lock, so the attempt cannot check it, find it false and then miss
    // the notification.
    const std::lock_guard lock(mu);
    release = true;
  }
  changed.notify_all();
  // The flag clears some time after the callback returns, so this polls for it.
  EXPECT_TRUE(testing::eventually([&] { return !busy(http::verb::get); }));
  // Taken out of the route first, so that no later request can reach a sign-in that is being
  // stopped.
  setAppBackgroundSignIn(nullptr);
  stopBackgroundSignIn(*signIn);
  const std::lock_guard lock(mu);
  // One POST started one attempt, and the GETs in between added none.
  EXPECT_EQ(attempts, 1);
  const Response refused = answer(makeRequest(http::verb::put, "/__desktop/tenant/session"));
  EXPECT_EQ(refused.result(), http::status::method_not_allowed);
}

}  // namespace
}  // namespace orvane
