// What the window tells the member about the site above the page, free of the toolkit: when
// an answer means the site is out of reach, and the notices' texts.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// True for an answer through the proxy that means the site did not answer: 502 (the proxy
// could not reach it) and 504 (it did not answer in time). Any other answer came from the site.
bool answerSaysSiteDown(int status);

// True when the answer for `address` came from the site through the proxy (either of its
// origins, the proxy's own local pages aside), so that it can tell whether the site answers.
bool answerSpeaksForSite(std::string_view address, std::string_view proxyOrigin, std::string_view pageOrigin);

// "Can't reach <community>. Retrying…"; the community is named as the member knows it.
std::string unreachableNotice(std::string_view community);

// Why the engine's page process ended, as the notice says it.
enum class PageProcessEnd { crashed, outOfMemory };
std::string pageProcessEndedNotice(PageProcessEnd end);

}  // namespace orvane
