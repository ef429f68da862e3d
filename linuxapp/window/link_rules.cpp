/*
 * Decides what happens to a link in two steps that keep no state. routeLink sorts the address by
 * origin and scheme and may rewrite it, either onto the local origin or as a reduced mail link.
 * decideLink then weighs that result against the original address, the user gesture and the kind
 * of navigation. Origins are compared as plain strings, so those passed in must have the form
 * originOf produces.
 */
#include "window/link_rules.h"

#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <cctype>

namespace orvane {

namespace urls = boost::urls;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string originOf(const urls::url_view& url) {
  const std::string scheme = lower(url.scheme());
  if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.encoded_host().empty()) {
    return {};
  }
  std::string origin = scheme + "://" + lower(url.encoded_host());
  const auto port = url.port_number();
  if (url.has_port() && port != 0 && port != (scheme == "http" ? 80 : 443)) {
    origin += ":" + std::to_string(port);
  }
  return origin;
}

// The link on `proxyOrigin` when it points into the current community's site, else "".
std::string ontoProxy(const urls::url_view& url, std::string_view proxyOrigin, std::string_view siteOrigin) {
  // An empty site origin must be ruled out first, since originOf also returns "" for addresses
  // that have no web origin.
  if (siteOrigin.empty() || originOf(url) != siteOrigin) {
    return {};
  }
  // Path, query and fragment keep their escaping.
  std::string onProxy(proxyOrigin);
  onProxy += url.encoded_path().empty() ? std::string_view("/") : std::string_view(url.encoded_path());
  // Tests for presence rather than content, so a bare "?" at the end of a link survives.
  if (url.has_query()) {
    onProxy += "?";
    onProxy += url.encoded_query();
  }
  if (url.has_fragment()) {
    onProxy += "#";
    onProxy += url.encoded_fragment();
  }
  return onProxy;
}

}  // namespace

std::string originOf(std::string_view address) {
  const auto parsed = urls::parse_uri(address);
  return parsed ? originOf(*parsed) : std::string();
}

std::string mailLinkForDesktop(std::string_view address) {
  const auto parsed = urls::parse_uri(address);
  if (!parsed || lower(parsed->scheme()) != "mailto") {
    return {};
  }
  static constexpr std::array<std::string_view, 5> kKept = {"to", "cc", "bcc", "subject", "body"};
  std::string query;
  for (const auto param : parsed->encoded_params()) {
    if (std::ranges::find(kKept, lower(param.key.decode())) == kKept.end()) {
      continue;
    }
    query += query.empty() ? "" : "&";
    query += param.key;
    // Keeps "cc" and "cc=" distinct.
    if (param.has_value) {
      query += "=";
      query += param.value;
    }
  }
  std::string link = "mailto:";
  link += parsed->encoded_path();
  if (!query.empty()) {
    link += "?" + query;
  }
  return link;
}

RoutedLink routeLink(std::string_view address, std::string_view proxyOrigin, std::string_view siteOrigin,
                     std::string_view pageOrigin) {
  const auto parsed = urls::parse_uri(address);
  if (!parsed) {
    return {LinkRoute::refused, std::string(address)};
  }
  const std::string origin = originOf(*parsed);
  // Without the check for an empty origin, a "file:" address would match an empty pageOrigin and
  // be loaded in the window.
  if (!origin.empty() && (origin == proxyOrigin || origin == pageOrigin)) {
    return {LinkRoute::inWindow, std::string(address)};
  }
  const std::string scheme = lower(parsed->scheme());
  if (scheme == "http" || scheme == "https") {
    if (origin.empty()) {
      return {LinkRoute::refused, std::string(address)};
    }
    std::string onProxy = ontoProxy(*parsed, pageOrigin.empty() ? proxyOrigin : pageOrigin, siteOrigin);
    return onProxy.empty() ? RoutedLink{LinkRoute::outside, std::string(address)}
                           : RoutedLink{LinkRoute::inWindow, std::move(onProxy)};
  }
  if (scheme == "mailto") {
    return {LinkRoute::outside, mailLinkForDesktop(address)};
  }
  if (scheme == "about") {
    return {LinkRoute::keep, std::string(address)};
  }
  return {LinkRoute::refused, std::string(address)};
}

LinkAction decideLink(const RoutedLink& link, std::string_view original, bool userGesture, NavigationKind kind) {
  switch (link.route) {
    case LinkRoute::keep:
      return LinkAction::load;
    case LinkRoute::inWindow:
      // A rewritten address differs from the original and has to be loaded in its place. When that
      // load is routed in turn, its origin is already the local one, the address comes back
      // unchanged and the engine goes on, so the rewriting ends after one round.
      return link.address == original ? LinkAction::load : LinkAction::loadRouted;
    case LinkRoute::outside: {
      // These kinds repeat an earlier navigation, so they are refused quietly even when a key or
      // click started them.
      const bool revisit = kind == NavigationKind::backForward || kind == NavigationKind::reload ||
                           kind == NavigationKind::formResubmitted;
      return userGesture && !revisit ? LinkAction::handOut : LinkAction::refuseQuiet;
    }
    case LinkRoute::refused:
      // Both outcomes refuse the link; the gesture changes just how it is logged.
      return userGesture ? LinkAction::refuse : LinkAction::refuseQuiet;
  }
  return LinkAction::refuseQuiet;
}

}  // namespace orvane
