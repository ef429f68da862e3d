/*
 * Pins down when and how a proxied page gets the desktop shell's style and script blocks. One
 * function decides from the headers whether a response wants them; another puts the style before
 * the first closing head tag and the script before the first closing body tag, and leaves a page
 * alone that already carries the marker. The marker is also the id of the style block, which is
 * what makes a second injection do nothing. The last two tests read the blocks themselves as plain
 * text, without a browser.
 */
#include "proxy/shell_markup.h"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

namespace orvane {
namespace {

namespace http = boost::beast::http;

// The five characters HTML counts as white space; a vertical tab is not among them.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether white space follows any `after` character or precedes any `before` character.
bool spaceAround(const std::string& text, char after, char before) {
  // Comparing i + 1 with the size keeps the pair in range and skips empty text, where size() - 1
  // would wrap round to a huge number.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if ((text[i] == after && isSpace(text[i + 1])) || (isSpace(text[i]) && text[i + 1] == before)) {
      return true;
    }
  }
  return false;
}

std::string style() { return std::string(desktopShellStyleBlock()); }
std::string script() { return std::string(desktopShellScriptBlock()); }

TEST(WantsDesktopShellMarkup, OnlyTheFirstContentTypeNamingHtml) {
  struct Case {
    // A vector, since the header may be missing ({}), present but empty ({""}) or repeated.
    std::vector<std::string> contentTypes;
    bool wanted;
  } cases[] = {
      {{"text/html"}, true},
      {{"TEXT/HTML; charset=UTF-8"}, true},
      {{"  text/html;charset=utf-8\t"}, true},
      {{"application/json; profile=text/html"}, true},  // "contains", as the proxy has always read it
      {{"application/xhtml+xml"}, false},
      {{"text/plain"}, false},
      {{""}, false},
      {{}, false},
      {{"application/json", "text/html"}, false},  // only the first value counts
      {{"text/html", "application/json"}, true},
  };
  for (const auto& c : cases) {
    http::fields headers;
    for (const auto& value : c.contentTypes) {
      // insert adds another field of the same name where set would replace it, so a case with two
      // values really holds two headers, in order.
      headers.insert(http::field::content_type, value);
    }
    EXPECT_EQ(wantsDesktopShellMarkup(headers), c.wanted) << testing::PrintToString(c.contentTypes);
  }
}

// Each block falls back on its own: the style goes to the page's start and the script to its end
// when the lower-case tag is missing. In "mixed case", "</Head>" does not match, so the style
// leads the page, while "</body>" does and has the script put before it. The search is plain text,
// so a tag inside an HTML comment counts as well.
TEST(InjectDesktopShellMarkup, PlacesTheBlocksAtTheFirstClosingTags) {
  const std::string s = style();
  const std::string j = script();
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"page", "<!DOCTYPE html><html><head><title>x</title></head><body><p>hi</p></body></html>",
       "<!DOCTYPE html><html><head><title>x</title>" + s + "</head><body><p>hi</p>" + j + "</body></html>"},
      {"two heads and bodies", "<head></head><head></head><body></body><body></body>",
       "<head>" + s + "</head><head></head><body>" + j + "</body><body></body>"},
      {"upper-case tags", "<!DOCTYPE html><HTML><HEAD></HEAD><BODY>x</BODY></HTML>",
       s + "<!DOCTYPE html><HTML><HEAD></HEAD><BODY>x</BODY></HTML>" + j},
      {"mixed case", "<head></Head><body></body>", s + "<head></Head><body>" + j + "</body>"},
      {"head only", "<head></head>text", "<head>" + s + "</head>text" + j},
      {"body only", "<p>x</p></body>", s + "<p>x</p>" + j + "</body>"},
      {"fragment", "<p>x</p>", s + "<p>x</p>" + j},
      {"empty", "", s + j},
      {"closing body inside head comment", "<head><!-- </body> --></head><body></body>",
       "<head><!-- " + j + "</body> -->" + s + "</head><body></body>"},
  };
  for (const auto& c : cases) {
    const std::string out = injectDesktopShellMarkup(c.in);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(out.size(), c.in.size() + s.size() + j.size()) << c.name;
  }
}

// The tags and the marker are found at every place of a page, whatever its alignment, with
// near misses ("</bodx>", a marker cut short) before them and at the page's very end.
TEST(InjectDesktopShellMarkup, FindsTheTagsAtEveryPlace) {
  const std::string s = style();
  const std::string j = script();
  // Forty offsets cover each position within an 8, 16 or 32 byte block, so a search that reads in
  // blocks meets tags lying across its borders.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string lead(pad, 'x');
    // The second lead varies the distance from the near miss to the real tag, which ends the page.
    const std::string body = lead + "<hea></head><body></bodx>" + lead + "</body>";
    EXPECT_EQ(injectDesktopShellMarkup(body), lead + "<hea>" + s + "</head><body></bodx>" + lead + j + "</body>")
        << pad;
    const std::string marked = lead + "orvane-desktop-shell-server-styl " + lead + std::string(kDesktopShellMarker);
    EXPECT_EQ(injectDesktopShellMarkup(marked), marked) << pad;
  }
}

// A page with the marker anywhere, even in an attribute or with no tags at all, comes back
// unchanged. Feeding the function its own output shows that a page passing through twice gets the
// blocks once. The last case needs its length, 48 = 1 + 6 + 1 + 7 + 33 bytes, because a string
// built from the bare literal would end at the leading zero byte.
TEST(InjectDesktopShellMarkup, LeavesMarkedPagesByteForByte) {
  const std::string cases[] = {
      "<head><meta name=\"x\" content=\"orvane-desktop-shell-server-style\"></head><body></body>",
      "orvane-desktop-shell-server-style",
      injectDesktopShellMarkup("<head></head><body></body>"),
      std::string("\0<head>\xff</head>orvane-desktop-shell-server-style", 48),
  };
  for (const auto& page : cases) {
    EXPECT_EQ(injectDesktopShellMarkup(page), page);
  }
  // The marker is case-sensitive and must be whole.
  EXPECT_NE(injectDesktopShellMarkup("ORVANE-DESKTOP-SHELL-SERVER-STYLE"), "ORVANE-DESKTOP-SHELL-SERVER-STYLE");
  EXPECT_NE(injectDesktopShellMarkup("orvane-desktop-shell-server-styl"), "orvane-desktop-shell-server-styl");
}

TEST(DesktopShellStyle, HoldsEveryRuleWithoutWhiteSpaceBetweenThem) {
  const std::string s = style();
  ASSERT_TRUE(s.starts_with("<style id=\"orvane-desktop-shell-server-style\">"));
  ASSERT_TRUE(s.ends_with("</style>"));
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_FALSE(spaceAround(s, '}', '{'));
  EXPECT_FALSE(spaceAround(s, '>', '<'));

  // Each selector once, with exactly these declarations in this order.
  const std::pair<std::string, std::string> rules[] = {
      {".site-shell",
       "--site-sidebar-width:clamp(18.5rem,21vw,23.5rem)!important;"
       "--site-sidebar-collapsed-width:6.4rem!important;"
       "grid-template-columns:var(--site-sidebar-width) minmax(0,1fr)!important;"
       "padding-left:.5rem!important;padding-right:.5rem!important"},
      {".site-header",
       "display:grid!important;position:fixed!important;inset:.5rem auto .5rem .5rem!important;"
       "width:var(--site-sidebar-width)!important;height:calc(100vh - 1rem)!important;"
       "max-height:calc(100vh - 1rem)!important;overflow-y:auto!important;overflow-x:hidden!important"},
      {".site-main", "grid-column:2!important;padding-top:0!important"},
      {".site-shell.is-sidebar-collapsed",
       "grid-template-columns:var(--site-sidebar-collapsed-width) minmax(0,1fr)!important"},
      {".site-shell.is-sidebar-collapsed .site-header", "width:var(--site-sidebar-collapsed-width)!important"},
      {".desktop-community-settings",
       "display:flex!important;align-items:center;justify-content:space-between;gap:1rem;"
       "padding:1rem 1.1rem;border:1px solid rgba(15,98,254,.12);border-radius:1.1rem;"
       "background:rgba(255,255,255,.5);margin-top:1rem"},
      {".desktop-community-settings strong", "display:block;font-size:.95rem"},
      {".desktop-community-settings p", "margin:.25rem 0 0;font-size:.88rem;color:var(--muted-text,#667085)"},
      {".desktop-community-button", "white-space:nowrap!important"},
  };
  // The first '>' ends the opening tag, and taking 8 bytes off the end drops "</style>", which
  // leaves the bare rules. The asserts above guarantee both.
  std::string css = s.substr(s.find('>') + 1);
  css.resize(css.size() - std::string("</style>").size());
  std::string expected;
  for (const auto& [selector, declarations] : rules) {
    expected += selector + "{" + declarations + "}";
  }
  // Whole-text equality also fails on an extra rule, a changed order or a semicolon before a
  // closing brace.
  EXPECT_EQ(css, expected);
}

TEST(DesktopShellScript, IsOneGuardedFunctionWithThePanelContract) {
  const std::string j = script();
  ASSERT_TRUE(j.starts_with("<script id=\"orvane-desktop-shell-settings-script\">(function(){"));
  ASSERT_TRUE(j.ends_with("})();</script>"));
  // An HTML parser would end the script at an inner "</script"; the check is stricter and allows
  // no "</" before the last 9 bytes.
  EXPECT_EQ(j.find("</", 1), j.size() - std::string("</script>").size()) << "nothing may close the element early";
  // The pieces may stand in any order, and the script is never run here. The guard's two
  // statements form one piece, so the flag must be set directly after it is tested.
  for (const std::string piece : {
           "if(window.__orvaneDesktopCommunitySettingsInstalled){return;}"
           "window.__orvaneDesktopCommunitySettingsInstalled=true;",
           "\"/__desktop/tenant?settings=1&return_to=\"+encodeURIComponent(here)",
           "\"#preferences-modal .preferences-form\"",
           "\"[data-desktop-community-settings]\"",
           "panel.className=\"desktop-community-settings\"",
           "panel.setAttribute(\"data-desktop-community-settings\",\"1\")",
           "copy.className=\"desktop-community-copy\"",
           "title.textContent=\"Community\"",
           "text.textContent=\"Switch this app to another community.\"",
           "button.type=\"button\"",
           "button.className=\"button desktop-community-button\"",
           "button.textContent=\"Change community\"",
           "{childList:true,subtree:true}",
           "\"DOMContentLoaded\"",
       }) {
    EXPECT_NE(j.find(piece), std::string::npos) << piece;
  }
}

}  // namespace
}  // namespace orvane
