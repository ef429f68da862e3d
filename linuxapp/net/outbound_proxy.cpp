/*
 * Decides whether a connection goes through an outbound proxy and with which host, port and
 * credentials. `outboundProxyFromEnvironment` collects the raw settings; `outboundProxyFor` picks
 * one by scheme, lets loopback hosts and NO_PROXY matches go direct, and only then parses the
 * proxy address. A malformed proxy address is therefore an error only for targets that would use
 * it. Host names are compared as text and never resolved here.
 */
#include "net/outbound_proxy.h"

#include <openssl/evp.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdlib>

#include "core/text.h"

namespace orvane::net {

namespace {

namespace ip = boost::asio::ip;
namespace urls = boost::urls;

// The upper-case name wins, but a variable that is set and empty counts as unset, so the
// lower-case one is still tried.
std::string environmentValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

// Accepts literals only. An empty result means the text is a name, and the matching below relies
// on that difference.
std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) {
    return std::nullopt;
  }
  return address;
}

// Splits "host:port" / "[v6]:port"; nullopt when the text has no port part.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text) {
  // For "[::1]:80" the bracket closes at index 4, which gives "::1" and "80". The brackets are
  // dropped, so the host part can be parsed as an address.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{text.substr(1, close - 1), text.substr(close + 2)};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) {
    return std::nullopt;  // no port, or a bare IPv6 address
  }
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

bool inNetwork(const ip::address& address, const ip::address& network, unsigned prefix) {
  ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped() && network.is_v4()) {
    a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4() && network.is_v4()) {
    // The range check must come first: Asio's network constructors throw on a prefix that is too
    // long, and the cast could shorten a huge number into a valid one.
    return prefix <= 32 && ip::network_v4(a.to_v4(), static_cast<unsigned short>(prefix)).network() ==
                               ip::network_v4(network.to_v4(), static_cast<unsigned short>(prefix)).network();
  }
  if (a.is_v6() && network.is_v6()) {
    return prefix <= 128 && ip::network_v6(a.to_v6(), static_cast<unsigned short>(prefix)).network() ==
                                ip::network_v6(network.to_v6(), static_cast<unsigned short>(prefix)).network();
  }
  return false;
}

bool sameAddress(const ip::address& a, const ip::address& b) {
  auto unmapped = [](const ip::address& x) {
    if (x.is_v6() && x.to_v6().is_v4_mapped()) {
      return ip::address(ip::make_address_v4(ip::v4_mapped, x.to_v6()));
    }
    return x;
  };
  return unmapped(a) == unmapped(b);
}

// One NO_PROXY entry: "*" (everything), an address or CIDR network, or a domain that also
// covers its subdomains ("example.com"), or only them (".example.com", "*.example.com"); each
// may name a port.
bool noProxyEntryMatches(std::string_view entry, const std::string& host, std::string_view port,
                         const std::optional<ip::address>& hostAddress) {
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = parseAddress(entry.substr(0, slash));
    unsigned prefix = 0;
    const auto bits = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (!network || ec != std::errc() || end != bits.data() + bits.size() || bits.empty()) {
      return false;
    }
    return hostAddress && inNetwork(*hostAddress, *network, prefix);
  }
  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (auto split = splitHostPort(entry)) {
    if (split->first.empty()) {
      return false;  // malformed entry
    }
    entryHost = split->first;
    entryPort = split->second;
  }
  // Ports are compared as text, and an entry without one covers every port.
  const bool portMatches = entryPort.empty() || entryPort == port;
  if (const auto entryAddress = parseAddress(entryHost)) {
    return hostAddress && sameAddress(*hostAddress, *entryAddress) && portMatches;
  }
  // From here on only names are compared: an address host never matches a domain entry. The check
  // for an empty name also protects the `front()` call below.
  if (entryHost.empty() || hostAddress) {
    return false;
  }
  std::string suffix(entryHost);
  if (suffix.starts_with("*.")) {
    suffix.erase(0, 1);
  }
  // "*.example.com" has become ".example.com" by now and covers subdomains only. "example.com"
  // gets a dot put in front, so "a.example.com" matches but "notexample.com" does not; dropping
  // that dot again gives the comparison with the host itself.
  const bool matchesItself = suffix.front() != '.';
  if (matchesItself) {
    suffix.insert(0, ".");
  }
  const bool domainMatches = host.ends_with(suffix) || (matchesItself && host == std::string_view(suffix).substr(1));
  return domainMatches && portMatches;
}

// Entries are trimmed and lower-cased here, but `host` must already be lower-case. It is parsed as
// an address once for the whole list.
bool bypassesProxy(const std::string& noProxy, const std::string& host, std::string_view port) {
  const auto hostAddress = parseAddress(host);
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string entry = asciiLower(trimAsciiSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    if (noProxyEntryMatches(entry, host, port, hostAddress)) {
      return true;
    }
  }
  return false;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  const std::string plain = fmt::format("{}:{}", user, password);
  // Base64 turns every 3 bytes, or part of 3, into 4 characters, and `EVP_EncodeBlock` adds a
  // terminating NUL. Nine bytes need 4 * 3 + 1 = 13; the resize below then cuts the NUL off.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return "Basic " + encoded;
}

// The proxy variable's address, read leniently: without a scheme it is taken as http.
Result<urls::url> parseProxyAddress(std::string_view raw) {
  auto parsed = urls::parse_uri(raw);
  if (!parsed || parsed->scheme().empty() || !parsed->has_authority() || parsed->host().empty()) {
    const std::string prefixed = "http://" + std::string(raw);
    auto withScheme = urls::parse_uri(prefixed);
    if (withScheme) {
      return urls::url(*withScheme);
    }
    if (!parsed) {
      // The variable may hold credentials: the message names neither it nor its parts.
      return fail(errorf("invalid outbound proxy address: {}", parsed.error().message()));
    }
  }
  return urls::url(*parsed);
}

}  // namespace

OutboundProxyConfig outboundProxyFromEnvironment() {
  return OutboundProxyConfig{
      .httpProxy = environmentValue("HTTP_PROXY", "http_proxy"),
      .httpsProxy = environmentValue("HTTPS_PROXY", "https_proxy"),
      .noProxy = environmentValue("NO_PROXY", "no_proxy"),
  };
}

// Judges the text alone: a name other than "localhost" is not loopback here, even if it resolves
// to such an address.
bool isLoopbackHost(std::string_view host) {
  if (asciiLower(host) == "localhost") {
    return true;
  }
  const auto address = parseAddress(host);
  return address && address->is_loopback();
}

Result<std::optional<OutboundProxy>> outboundProxyFor(const OutboundProxyConfig& config, std::string_view scheme,
                                                      std::string_view host, std::string_view port) {
  // Any scheme other than "https" takes the plain http setting.
  const std::string& raw = scheme == "https" ? config.httpsProxy : config.httpProxy;
  if (raw.empty() || scheme.empty()) {
    return std::nullopt;
  }
  const std::string lowerHost = asciiLower(trimAsciiSpace(host));
  if (isLoopbackHost(lowerHost) || bypassesProxy(config.noProxy, lowerHost, port)) {
    return std::nullopt;
  }
  auto address = parseProxyAddress(raw);
  if (!address) {
    return fail(std::move(address.error()));
  }
  const std::string proxyScheme = asciiLower(address->scheme());
  if (proxyScheme != "http") {
    // Quotes the scheme alone, since the full address may contain a password.
    return fail(errorf("unsupported outbound proxy scheme {}", quote(proxyScheme)));
  }
  OutboundProxy proxy;
  proxy.host = address->host_address();  // without the brackets of an IPv6 literal
  // An address ending in a bare colon has a port that is empty, so it gets the default too.
  proxy.port = address->has_port() && !address->port().empty() ? std::string(address->port()) : "80";
  if (address->has_userinfo()) {
    // `user()` and `password()` return percent-decoded text, so "p%40ss" is encoded as "p@ss".
    proxy.authorization = basicAuthorization(address->user(), address->password());
  }
  return proxy;
}

}  // namespace orvane::net
