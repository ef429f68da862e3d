// What the window shows when the site cannot be reached: a page navigation gets a page that
// says so, offers a retry and reloads by itself once the site answers; every other request
// keeps the plain-text 502. Both are the error handler's answer, with the same log line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

#include "proxy/exchange.h"

namespace orvane {

// True for a request that loads a page into the window: "Sec-Fetch-Mode" is "navigate", or,
// without that header, the "Accept" list prefers text/html.
bool isPageNavigation(const http::request_header<>& header);

// The offline page for the community named `communityName` (plain text; escaped here).
std::string offlinePage(std::string_view communityName);

// The start of the app's own notice pages (this one, the oversized-request page): the document
// head with the shared style sheet (and `extraStyle`), up to the opening of `main`.
std::string noticePageStart(std::string_view extraStyle);

// The error handler for a site that could not be reached: one log line, then status 502 with
// the offline page (naming the community `tenantSlug`) for a page navigation, else the plain
// text.
asio::awaitable<void> answerUnreachableSite(ProxyContext& context, const Send& send, const Error& error,
                                            std::string_view tenantSlug, bool pageNavigation);

}  // namespace orvane
