/*
 * Judges answers by status and address and words the member's notices, keeping no state between
 * calls.
 */
#include "window/site_notice.h"

#include <boost/url/parse.hpp>

#include "window/link_rules.h"

namespace orvane {

bool answerSaysSiteDown(int status) { return status == 502 || status == 504; }

bool answerSpeaksForSite(std::string_view address, std::string_view proxyOrigin, std::string_view pageOrigin) {
  const std::string origin = originOf(address);
  // Without the empty check, an address with no origin would match an empty proxyOrigin or
  // pageOrigin.
  if (origin.empty() || (origin != proxyOrigin && origin != pageOrigin)) {
    return false;
  }
  // The closing slash counts: /__desktop/x gives false, /__desktopx true.
  const auto parsed = boost::urls::parse_uri(address);
  return parsed && !parsed->encoded_path().starts_with("/__desktop/");
}

std::string unreachableNotice(std::string_view community) {
  // An empty name reads "Can't reach the community."
  return "Can't reach " + std::string(community.empty() ? "the community" : community) + ". Retrying\u2026";
}

std::string pageProcessEndedNotice(PageProcessEnd end) {
  return end == PageProcessEnd::outOfMemory ? "The page used too much memory and was reloaded."
                                            : "The page stopped unexpectedly and was reloaded.";
}

}  // namespace orvane
