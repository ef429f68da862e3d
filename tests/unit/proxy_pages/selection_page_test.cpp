/*
 * Pins down the markup of the tenant selection page and the string helpers tested beside it. The
 * page tests fill a TenantSelectionPage, render it, and check the result in two ways: exact
 * fragments of the raw HTML, where whitespace and attribute order matter, and PageProbe lookups,
 * where they do not. The helper tests run tables of input and expected output for HTML escaping,
 * script literals, return paths and redirect locations. Each test builds its own page, so none
 * depends on another having run.
 */
#include "proxy/selection_page.h"

#include <gtest/gtest.h>

#include "unit/proxy_pages/page_probe.h"

namespace orvane {
namespace {

// Baseline page shared by most of the render tests. It leaves errorMessage and recent unset, so a
// test that wants an error paragraph or a history list has to fill them in itself.
TenantSelectionPage chessClubPage(bool settingsMode) {
  TenantSelectionPage page;
  page.settingsMode = settingsMode;
  page.returnPath = "/chat?room=1";
  page.currentSlug = "chess-club";
  page.currentLabel = "Chess Club";
  page.previewHost = "chess-club.example.org";
  page.baseDomain = "example.org";
  return page;
}

TEST(RenderTenantSelectionPage, BothModesFillEveryPlaceholder) {
  struct Case {
    bool settingsMode;
    // The settings value is what the hidden field should post, "0" or "1", and cancel is the whole
    // link or nothing, because only settings mode offers a way back to returnPath.
    std::string title, button, settings, cancel;
  } cases[] = {
      {false, "Choose your community", "Save and continue", "0", ""},
      {true, "Change community", "Switch community", "1",
       "<a class=\"desktop-community-secondary\" href=\"/chat?room=1\">Cancel</a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string html = renderTenantSelectionPage(chessClubPage(c.settingsMode));
    const PageProbe probe(html);

    EXPECT_TRUE(pageHas(html, "<title>" + c.title + "</title>"));
    EXPECT_TRUE(pageHas(html, "<h1>" + c.title + "</h1>"));
    EXPECT_FALSE(pageHas(html, "class=\"desktop-community-error\""));
    // The needle stops before the closing quote on purpose, so it matches every class value that
    // starts with this prefix, including the label, grid and item classes.
    EXPECT_FALSE(pageHas(html, "class=\"desktop-community-history"));
    // Every form has to carry the mode and the return path, whichever one is submitted. A missing
    // hidden field makes at() throw, which GoogleTest reports as a failure of this test.
    for (const auto& form : probe.forms()) {
      EXPECT_EQ(form.action, "/__desktop/tenant");
      EXPECT_EQ(form.method, "post");
      EXPECT_EQ(form.hidden.at("settings"), c.settings);
      EXPECT_EQ(form.hidden.at("return_to"), "/chat?room=1");
    }
    // This must be an ASSERT placed before the indexing below, because reading element 2 of a
    // shorter vector is undefined. It also catches a page without forms, for which the loop above
    // would have checked nothing.
    ASSERT_EQ(probe.forms().size(), 3u);
    EXPECT_EQ(probe.forms()[2].hidden.at("action"), "remove_recent");
    EXPECT_EQ(probe.attribute("desktop-community-input", "value"), "chess-club");
    EXPECT_TRUE(pageHas(html, "<code id=\"desktop-community-preview\">https://chess-club.example.org</code>"));
    EXPECT_TRUE(pageHas(html, "Current selection: <strong>Chess Club</strong>"));
    // The cancel link is concatenated directly before the button, so in the first mode, where it
    // is empty, the button must follow the opening div with nothing in between.
    EXPECT_TRUE(pageHas(html, "<div class=\"desktop-community-actions\">" + c.cancel +
                                  "<button type=\"submit\" class=\"desktop-community-primary\">" + c.button +
                                  "</button></div>"));
    EXPECT_TRUE(pageHas(html, "var baseDomain=\"example.org\";"));
  }
}

TEST(RenderTenantSelectionPage, HasTheFixedStructure) {
  const std::string html = renderTenantSelectionPage(chessClubPage(false));
  const PageProbe probe(html);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_TRUE(pageHas(html, "<meta charset=\"utf-8\">"));
  EXPECT_TRUE(pageHas(html, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
  EXPECT_TRUE(pageHas(html,
                      "<main class=\"desktop-community-panel\">\n"
                      "<p class=\"desktop-community-eyebrow\">Orvane desktop</p>"));
  EXPECT_TRUE(pageHas(html, "<p class=\"desktop-community-intro\">Enter the community name for this app.</p>"));
  EXPECT_TRUE(pageHas(html,
                      "<label class=\"desktop-community-label\" for=\"desktop-community-input\">"
                      "Community name</label>"));
  EXPECT_EQ(probe.attribute("desktop-community-input", "name"), "community");
  EXPECT_EQ(probe.attribute("desktop-community-input", "type"), "text");
  EXPECT_EQ(probe.attribute("desktop-community-input", "autocomplete"), "organization");
  EXPECT_EQ(probe.attribute("desktop-community-input", "spellcheck"), "false");
  EXPECT_TRUE(pageHas(html, "<p class=\"desktop-community-preview\">This app will open <code"));
  EXPECT_TRUE(pageHas(html, "<p class=\"desktop-community-caption\">Current selection: <strong>"));

  // Presence is tested instead of a value because hidden is a bare attribute, which the probe
  // stores with an empty string.
  for (const std::string id : {"desktop-community-quick-form", "desktop-community-remove-form"}) {
    EXPECT_TRUE(probe.hasAttribute(id, "hidden")) << id;
  }
  EXPECT_EQ(probe.attribute("desktop-community-quick-input", "name"), "community");
  // An empty result here means that the attribute exists and is empty. Had the page left it out,
  // the probe would return "<missing>" and the check would fail.
  EXPECT_EQ(probe.attribute("desktop-community-quick-input", "value"), "");
  EXPECT_EQ(probe.attribute("desktop-community-remove-input", "name"), "community");
  EXPECT_EQ(probe.attribute("desktop-community-remove-input", "value"), "");

  EXPECT_EQ(probe.attribute("desktop-community-confirm-backdrop", "class"), "desktop-community-confirm-backdrop");
  EXPECT_EQ(probe.attribute("desktop-community-confirm-backdrop", "aria-hidden"), "true");
  EXPECT_TRUE(pageHas(html,
                      "<div class=\"desktop-community-confirm-panel\" role=\"dialog\" aria-modal=\"true\" "
                      "aria-labelledby=\"desktop-community-confirm-title\">"));
  EXPECT_TRUE(pageHas(html, "<h2 id=\"desktop-community-confirm-title\">Remove community</h2>"));
  EXPECT_TRUE(pageHas(html,
                      "<p class=\"desktop-community-confirm-copy\" id=\"desktop-community-confirm-copy\">"
                      "Remove this community from your recent list?</p>"));
  EXPECT_EQ(probe.attribute("desktop-community-confirm-cancel", "class"), "desktop-community-secondary");
  EXPECT_EQ(probe.text("desktop-community-confirm-cancel"), "Cancel");
  EXPECT_EQ(probe.attribute("desktop-community-confirm-remove", "class"),
            "desktop-community-primary desktop-community-danger");
  EXPECT_EQ(probe.text("desktop-community-confirm-remove"), "Remove");
}

TEST(RenderTenantSelectionPage, ListsRecentCommunitiesInOrder) {
  TenantSelectionPage page = chessClubPage(false);
  // The rows are in neither slug, label nor host order, so a renderer that sorted them would fail.
  // The second row has an empty slug, which must still produce both data attributes with empty
  // values, and only the first row is flagged as current.
  page.recent = {
      {"chess-club", "Chess Club", "chess-club.example.org", true},
      {"", "Main community", "www.example.org", false},
      {"3d-club", "3d Club", "3d-club.example.org", false},
  };
  const std::string html = renderTenantSelectionPage(page);
  // The list is compared as one string, so row order, attribute order and the absence of
  // whitespace between elements are all fixed. Changing the row markup in the renderer means
  // changing this text in step.
  const std::string expected =
      "<section class=\"desktop-community-history\">"
      "<p class=\"desktop-community-history-label\">Recent communities</p>"
      "<div class=\"desktop-community-history-grid\">"
      "<div class=\"desktop-community-history-item is-current\">"
      "<button type=\"button\" class=\"desktop-community-history-remove\" data-remove-community=\"chess-club\" "
      "aria-label=\"Remove Chess Club from recent communities\">x</button>"
      "<button type=\"button\" class=\"desktop-community-history-open\" data-open-community=\"chess-club\">"
      "<span class=\"desktop-community-history-name\">Chess Club</span>"
      "<span class=\"desktop-community-history-host\">chess-club.example.org</span></button></div>"
      "<div class=\"desktop-community-history-item\">"
      "<button type=\"button\" class=\"desktop-community-history-remove\" data-remove-community=\"\" "
      "aria-label=\"Remove Main community from recent communities\">x</button>"
      "<button type=\"button\" class=\"desktop-community-history-open\" data-open-community=\"\">"
      "<span class=\"desktop-community-history-name\">Main community</span>"
      "<span class=\"desktop-community-history-host\">www.example.org</span></button></div>"
      "<div class=\"desktop-community-history-item\">"
      "<button type=\"button\" class=\"desktop-community-history-remove\" data-remove-community=\"3d-club\" "
      "aria-label=\"Remove 3d Club from recent communities\">x</button>"
      "<button type=\"button\" class=\"desktop-community-history-open\" data-open-community=\"3d-club\">"
      "<span class=\"desktop-community-history-name\">3d Club</span>"
      "<span class=\"desktop-community-history-host\">3d-club.example.org</span></button></div>"
      "</div></section>";
  // Placeholder 4 follows the intro paragraph and the (empty) error slot, before the main form.
  EXPECT_TRUE(pageHas(html, "for this app.</p>\n\n" + expected + "\n<form class=\"desktop-community-form\""));
}

TEST(RenderTenantSelectionPage, ShowsTheTrimmedMessageOnlyWhenNotBlank) {
  struct Case {
    std::string message, paragraph;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  Could not save that community just now. Please try again.\n",
       "<p class=\"desktop-community-error\">Could not save that community just now. Please try again.</p>"},
      {"<b>bold</b> & \"quoted\" 'single'",
       "<p class=\"desktop-community-error\">&lt;b&gt;bold&lt;/b&gt; &amp; &#34;quoted&#34; &#39;single&#39;</p>"},
  };
  for (const auto& c : cases) {
    TenantSelectionPage page = chessClubPage(false);
    page.errorMessage = c.message;
    const std::string html = renderTenantSelectionPage(page);
    // The paragraph sits on a line of its own, followed by the empty history slot. A blank message
    // therefore leaves three newlines in a row between the intro and the form, and a trimmed one
    // must not add any whitespace inside the paragraph.
    EXPECT_TRUE(pageHas(html, "for this app.</p>\n" + c.paragraph + "\n\n<form")) << c.message;
  }
}

TEST(RenderTenantSelectionPage, EscapesEveryOutsideValue) {
  // The value tries to close a double-quoted attribute, add an event handler, open a script
  // element and pass off a ready-made entity. The escaped form below turns its "&amp;" into
  // "&amp;amp;", which shows that each value is escaped exactly once and that existing entities
  // get no special treatment.
  const std::string hostile = "x\" autofocus onfocus=\"alert(1)\" '<script>&amp;";
  const std::string escaped = "x&#34; autofocus onfocus=&#34;alert(1)&#34; &#39;&lt;script&gt;&amp;amp;";
  TenantSelectionPage page;
  page.settingsMode = true;
  page.returnPath = "/" + hostile;
  page.currentSlug = hostile;
  page.currentLabel = hostile;
  page.previewHost = hostile;
  // The base domain stays harmless here because it lands inside the script, where other escaping
  // rules apply. WritesTheBaseDomainAsAScriptLiteral covers it.
  page.baseDomain = "example.org";
  page.errorMessage = hostile;
  page.recent = {{hostile, hostile, hostile, true}};
  const std::string html = renderTenantSelectionPage(page);
  const PageProbe probe(html);

  // The word onfocus still appears in the page as plain text, followed by "=&#34;". Only the form
  // with a raw quote would mean that the value had broken out of its attribute.
  EXPECT_FALSE(pageHas(html, "onfocus=\""));
  EXPECT_FALSE(pageHas(html, "'<script>"));
  // The single match is the page's own script element. Any unescaped copy of the hostile value
  // would raise the count.
  EXPECT_EQ(probe.count("<script>"), 1u);
  // PageProbe returns attribute values as written, without decoding entities, so the comparison is
  // with the escaped text and not with the original.
  EXPECT_EQ(probe.attribute("desktop-community-input", "value"), escaped);
  for (const auto& form : probe.forms()) {
    EXPECT_EQ(form.hidden.at("return_to"), "/" + escaped);
  }
  EXPECT_TRUE(pageHas(html, "href=\"/" + escaped + "\">Cancel</a>"));
  EXPECT_TRUE(pageHas(html, "<p class=\"desktop-community-error\">" + escaped + "</p>"));
  EXPECT_TRUE(pageHas(html, "https://" + escaped + "</code>"));
  EXPECT_TRUE(pageHas(html, "<strong>" + escaped + "</strong>"));
  EXPECT_TRUE(pageHas(html, "data-remove-community=\"" + escaped + "\" aria-label=\"Remove " + escaped +
                                " from recent communities\">x</button>"));
  EXPECT_TRUE(pageHas(html, "data-open-community=\"" + escaped + "\"><span class=\"desktop-community-history-name\">" +
                                escaped + "</span><span class=\"desktop-community-history-host\">" + escaped +
                                "</span>"));
  // Every tag still parses into the attributes the page wrote, none smuggled in.
  EXPECT_TRUE(probe.everyAttributeKnown()) << probe.firstUnknownAttribute();
}

TEST(RenderTenantSelectionPage, WritesTheBaseDomainAsAScriptLiteral) {
  TenantSelectionPage page = chessClubPage(false);
  page.baseDomain = "example.org\"</script><script>alert(1)</script>\\\n<!--";
  const std::string html = renderTenantSelectionPage(page);
  EXPECT_TRUE(pageHas(html,
                      "var baseDomain=\"example.org\\\"\\u003c/script>\\u003cscript>alert(1)\\u003c/script>"
                      "\\\\\\n\\u003c!--\";"));
  const PageProbe probe(html);
  // The one closing tag left is the page's own, and no comment opener may survive, since "<!--"
  // changes how the parser reads the rest of a script.
  EXPECT_EQ(probe.count("</script>"), 1u);
  EXPECT_EQ(probe.count("<!--"), 0u);
}

TEST(HtmlEscape, EscapesTheFiveCharacters) {
  EXPECT_EQ(htmlEscape(""), "");
  EXPECT_EQ(htmlEscape("plain text"), "plain text");
  // With the ampersand first and the other characters after it, a second pass over already escaped
  // output would show up as "&amp;lt;" in place of "&lt;".
  EXPECT_EQ(htmlEscape("&<>'\""), "&amp;&lt;&gt;&#39;&#34;");
  // Bytes outside ASCII pass through untouched, and an entity in the input is treated as ordinary
  // text, so its ampersand is escaped again.
  EXPECT_EQ(htmlEscape("caf\xc3\xa9 &amp;"), "caf\xc3\xa9 &amp;amp;");
}

TEST(ScriptStringLiteral, CannotLeaveTheStringOrTheElement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"example.org", R"("example.org")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\x01\x7f", R"("\n\r\t\u0001\u007f")"},
      {"</script>", R"("\u003c/script>")"},
      {"<!-- x", R"("\u003c!-- x")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scriptStringLiteral(c.in), c.out) << c.in;
  }
}

TEST(SanitizeLocalReturnPath, KeepsOnlyLocalPathsOutsideThePage) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},
      {"   ", "/"},
      {"/", "/"},
      {"/chat", "/chat"},
      {"  /chat?room=1#m5 \n", "/chat?room=1#m5"},
      {"/chat/", "/chat/"},
      {"rooms", "/"},
      {"chat/x", "/"},
      {"?x=1", "/"},
      {"#top", "/"},
      {"https://example.org/rooms?a=1", "/rooms?a=1"},
      {"https://evil.example", "/"},
      {"https://evil.example?x=1", "/?x=1"},
      {"https://evil.example/x?", "/x?"},
      {"https://evil.example/a%2Fb#frag", "/a%2Fb"},
      {"http://user:pw@host:8080/p?q=1", "/p?q=1"},
      {"/next?to=https://elsewhere.example/", "/next?to=https://elsewhere.example/"},
      {"https://bad host/x", "/"},  // does not parse: kept, and then not a local path
      {"/__desktop/tenant", "/"},
      {"/__desktop/tenant?settings=1", "/"},
      {"/__desktop/tenantx", "/"},
      {"https://x/__desktop/tenant?settings=1", "/"},
      {"/__desktop/tenan", "/__desktop/tenan"},
      {"/__DESKTOP/tenant", "/__DESKTOP/tenant"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeLocalReturnPath(c.in), c.out) << c.in;
  }
}

// A browser reads "//host" and "/\host" as another host: saving must not send the window off the
// proxy, neither through the redirect nor through the Cancel link.
TEST(SanitizeLocalReturnPath, RefusesPathsThatNameAnotherHost) {
  const std::string cases[] = {
      "//evil.example/x",           "//evil.example",    "/\\evil.example",
      "/\\/evil.example",           "/\\\\evil.example", "  //evil.example  ",
      "/\t/evil.example",           "/\n\\evil.example", "https://host//evil.example/x",
      "https://host//evil.example",
      "/./\\evil.example",     // the redirect cleans it to /\evil.example
      "/x/../\\evil.example",  // likewise
      "/.//\\evil.example",
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeLocalReturnPath(c), "/") << c;
  }
  // A backslash further in, or an escaped slash, stays on this host.
  EXPECT_EQ(sanitizeLocalReturnPath("/a\\b"), "/a\\b");
  // Accepted paths come back exactly as given. "/./x" keeps its dot segment here, although
  // localRedirectLocation would clean such a path.
  EXPECT_EQ(sanitizeLocalReturnPath("/%2F/evil.example"), "/%2F/evil.example");
  EXPECT_EQ(sanitizeLocalReturnPath("/./x"), "/./x");
  EXPECT_EQ(sanitizeLocalReturnPath("/x/..//evil.example?q=1"), "/x/..//evil.example?q=1");  // cleans to /evil.example
}

TEST(LocalRedirectLocation, CleansThePathLikeTheStandardRedirect) {
  // Dot segments and doubled slashes are resolved up to the first "?", and a trailing slash
  // survives: "/a/./b/../c/" becomes "/a/c/". If the input does not parse as a URL, as with the
  // bad escape in "/a/../b%zz", the cleaning is skipped. Percent-encoding still happens then, so
  // "/a/../b\x01" keeps its dots but ends in "%01". Encoding carriage return and newline keeps a
  // path from ending the Location header and starting another one.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/", "/"},
      {"/chat", "/chat"},
      {"/chat/", "/chat/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/../c/", "/a/c/"},
      {"/../..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/chat?room=1&x=/../y", "/chat?room=1&x=/../y"},
      {"/a/../b?", "/b?"},
      {"/rooms/./?a=1", "/rooms/?a=1"},
      {"/a/b#x/../y", "/a/y"},  // the fragment is part of what gets cleaned
      {"/caf\xc3\xa9", "/caf%c3%a9"},
      {"/a/../b%zz", "/a/../b%zz"},  // not a URL: left as it is
      {"/a/..#%zz", "/a/..#%zz"},
      {"/a/../b?%zz", "/b?%zz"},  // the query is never checked
      {"/a/../b\x01", "/a/../b%01"},
      {"/a\r\nSet-Cookie: x=1", "/a%0d%0aSet-Cookie: x=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localRedirectLocation(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace orvane
