/*
 * Assembles one HTML document by appending to the shared notice head, which ends with `main`
 * already open, so the text here closes `main`, the body and the document. The name and both link
 * addresses go through htmlEscape before they enter the markup.
 */
#include "proxy/oversized_request_page.h"

#include "proxy/offline_page.h"
#include "proxy/selection_page.h"

namespace orvane {

namespace {

constexpr std::string_view kStyle =
    R"(.desktop-clear-site-data { display: inline-block; font: inherit; padding: .55rem 1.4rem; border-radius: 6px;
  border: 1px solid #0b5cad; background: #0b5cad; color: #fff; text-decoration: none; }
.desktop-change-community { display: inline-block; margin-top: 1rem; color: #0b5cad; }
)";

}  // namespace

std::string oversizedRequestPage(std::string_view communityName, std::string_view selectionPageAddress) {
  std::string page = noticePageStart(kStyle);
  page += "<h1>This community stored too much data</h1>\n<p>";
  page += htmlEscape(communityName);
  page +=
      " has stored more cookies in this app than a request can carry, so its pages cannot load. Clearing its "
      "site data removes what this community stored on this computer, and nothing of your other communities; "
      "you stay signed in.</p>\n<a class=\"desktop-clear-site-data\" href=\"";
  // The `_top` target makes the click a top-level navigation even from inside a frame, the kind of
  // navigation the window takes as its clear action.
  page += htmlEscape(kClearSiteDataPath);
  page +=
      "\" target=\"_top\">Clear this community's site data</a>\n<br>\n<a class=\"desktop-change-community\" href=\"";
  page += htmlEscape(selectionPageAddress);
  page += "\" target=\"_top\">Choose another community</a>\n</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace orvane
