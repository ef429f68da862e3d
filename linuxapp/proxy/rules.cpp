#include "proxy/rules.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <iterator>
#include <vector>

#include "core/text.h"
#include "net/field_lines.h"
#include "net/form.h"
#include "proxy/local_route.h"
#include "proxy/selection_page.h"

namespace orvane {

namespace {

constexpr std::string_view kForwardedFor = "X-Forwarded-For";

// Characters that may stand in a URL as they are; "[" and "]" only in the authority.
constexpr urls::grammar::lut_chars kURLChars(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    "-._~:/?#@!$&'()*+,;=[]");
constexpr urls::grammar::lut_chars kURLCharsAfterAuthority(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    "-._~:/?#@!$&'()*+,;=");

// Where the authority of a URL reference ends (0 when it has none).
std::size_t authorityEnd(std::string_view text) {
  std::size_t start = std::string_view::npos;
  if (text.starts_with("//")) {
    start = 2;
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos &&
                                                text.substr(colon + 1).starts_with("//") &&
                                                text.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    start = colon + 3;
  }
  if (start == std::string_view::npos) {
    return 0;
  }
  const auto end = text.find_first_of("/?#", start);
  return end == std::string_view::npos ? text.size() : end;
}

// Speed: a switch rather than a search of a list, for every line of both headers (-330
// instructions per small answer).
bool isHopByHopHeader(http::field name) {
  switch (name) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

// Encodes what `allowed` does not hold, leaving every "%" (an escape already) as it is.
void appendLenient(std::string& out, std::string_view text, const urls::grammar::lut_chars& allowed) {
  for (;;) {
    const auto percent = text.find('%');
    out += urls::encode(text.substr(0, percent), allowed);
    if (percent == std::string_view::npos) {
      return;
    }
    out += '%';
    text.remove_prefix(percent + 1);
  }
}

// True when appendLenient would copy `text` unchanged: every character is allowed or a "%".
bool holdsOnly(std::string_view text, const urls::grammar::lut_chars& allowed) {
  return std::ranges::all_of(text, [&allowed](char c) { return c == '%' || allowed(c); });
}

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"http", "https", "ws", "wss", "ftp", "file"};

bool isSlash(char c) { return c == '/' || c == '\\'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool startsWithTwoSlashes(std::string_view text) { return text.size() >= 2 && isSlash(text[0]) && isSlash(text[1]); }

// The part of a special URL after its leading slashes, as a browser reads it: every
// backslash before the query or fragment is a slash.
std::string afterSlashes(std::string_view rest) {
  while (!rest.empty() && isSlash(rest.front())) {
    rest.remove_prefix(1);
  }
  std::string text(rest);
  const auto end = text.find_first_of("?#");
  std::replace(text.begin(), end == std::string::npos ? text.end() : text.begin() + static_cast<std::ptrdiff_t>(end),
               '\\', '/');
  return text;
}

}  // namespace

BrowserLocation readLocationAsBrowser(std::string_view location) {
  // Browsers drop leading and trailing controls and spaces, and tabs and line breaks anywhere.
  while (!location.empty() && static_cast<unsigned char>(location.front()) <= 0x20) {
    location.remove_prefix(1);
  }
  while (!location.empty() && static_cast<unsigned char>(location.back()) <= 0x20) {
    location.remove_suffix(1);
  }
  std::string text;
  std::copy_if(location.begin(), location.end(), std::back_inserter(text),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

  const auto colon = text.find(':');
  const std::string_view scheme = std::string_view(text).substr(0, colon);
  const bool hasScheme = colon != std::string::npos && !scheme.empty() && isAsciiLetter(scheme.front()) &&
                         std::ranges::all_of(scheme, [](char c) {
                           return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
                         });
  if (!hasScheme) {
    // "//host/x" and its backslash forms lead to another host with the page's own scheme.
    if (startsWithTwoSlashes(text)) {
      return {"http://" + afterSlashes(text), true};
    }
    return {text, false};
  }
  const std::string lowered = asciiLower(scheme);
  if (std::ranges::find(kSpecialSchemes, lowered) == kSpecialSchemes.end()) {
    return {text, true};  // "mailto:...", "custom://host/..."
  }
  const std::string_view rest = std::string_view(text).substr(colon + 1);
  if (lowered == "http" && !startsWithTwoSlashes(rest)) {
    return {text, false};  // the page's own scheme with fewer than two slashes: a path of the page's host
  }
  // "https:host/x", "https:/host/x", "https:\\host\\x": all lead to https://host/x.
  return {lowered + "://" + afterSlashes(rest), true};
}

Result<urls::url> parseLenientURL(std::string_view text) {
  urls::url url;
  if (auto parsed = parseLenientURL(text, url); !parsed) {
    return fail(std::move(parsed.error()));
  }
  return url;
}

Status parseLenientURL(std::string_view text, urls::url& url) {
  const std::size_t split = authorityEnd(text);
  // A text with nothing to encode, as nearly every request target is, is parsed as it stands.
  std::string encoded;
  std::string_view lenient = text;
  if (!holdsOnly(text.substr(0, split), kURLChars) || !holdsOnly(text.substr(split), kURLCharsAfterAuthority)) {
    appendLenient(encoded, text.substr(0, split), kURLChars);
    appendLenient(encoded, text.substr(split), kURLCharsAfterAuthority);
    lenient = encoded;
  }
  // Speed: a target in origin form, as nearly every one is, is read by the narrower grammar,
  // which spells the same URL (-150 instructions per small answer).
  const bool originForm =
      lenient.starts_with('/') && !lenient.starts_with("//") && lenient.find('#') == std::string_view::npos;
  auto parsed = originForm ? urls::parse_origin_form(lenient) : urls::parse_uri_reference(lenient);
  if (!parsed) {
    return fail(errorf("parse {}: {}", quote(text), parsed.error().message()));
  }
  url = *parsed;
  return {};
}

std::string requestURI(const urls::url_view_base& target) {
  std::string uri = target.encoded_path().empty() ? std::string("/") : std::string(target.encoded_path());
  if (target.has_query()) {
    uri += '?';
    uri += target.encoded_query();
  }
  return uri;
}

std::string selectionPageLocation(std::string_view uri) {
  return fmt::format("{}?return_to={}", kLocalDesktopPath, net::escapeFormComponent(uri));
}

PlainAnswer redirectAnswer(http::verb method, std::string_view location, http::status status) {
  PlainAnswer answer;
  answer.header.result(status);
  answer.header.set(http::field::location, location);
  if (method == http::verb::get || method == http::verb::head) {
    answer.header.set(http::field::content_type, "text/html; charset=utf-8");
  }
  // Older clients that do not follow the status still get a link; only GET carries it.
  if (method == http::verb::get) {
    answer.body = fmt::format("<a href=\"{}\">{}</a>.\n", htmlEscape(location), http::obsolete_reason(status));
  }
  return answer;
}

PlainAnswer plainTextAnswer(http::status status, std::string_view text) {
  PlainAnswer answer;
  answer.header.result(status);
  answer.header.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.header.set("X-Content-Type-Options", "nosniff");
  answer.body = fmt::format("{}\n", text);
  return answer;
}

std::string joinURLPath(std::string_view base, std::string_view path) {
  const bool baseSlash = base.ends_with('/');
  const bool pathSlash = path.starts_with('/');
  if (baseSlash && pathSlash) {
    return concat({base, path.substr(1)});
  }
  if (!baseSlash && !pathSlash) {
    return concat({base, "/", path});
  }
  return concat({base, path});
}

std::string joinQueries(std::string_view targetQuery, std::string_view requestQuery) {
  if (targetQuery.empty() || requestQuery.empty()) {
    return concat({targetQuery, requestQuery});
  }
  return concat({targetQuery, "&", requestQuery});
}

bool headerValuesContainToken(const http::fields& fields, http::field name, std::string_view token) {
  // Read as a list of tokens with optional parameters ("gzip;q=0.5, trailers"), which also
  // covers plain token lists.
  return std::ranges::any_of(net::fieldLines(fields, name),
                             [token](const auto& line) { return http::ext_list(line.value()).exists(token); });
}

std::string upgradeType(const http::fields& fields) {
  if (!headerValuesContainToken(fields, http::field::connection, "upgrade")) {
    return {};
  }
  const auto* line = net::firstFieldLine(fields, http::field::upgrade);
  return line == nullptr ? std::string() : std::string(line->value());
}

bool isPrintableAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) {
      return false;
    }
  }
  return true;
}

void removeHopByHopHeaders(http::fields& fields) {
  // One pass over the fields: the hop-by-hop ones by their known names, and those that
  // "Connection" names. The "Connection" lines go last: the names are read from them.
  boost::container::small_vector<std::string_view, 4> named;
  boost::container::small_vector<http::fields::const_iterator, 2> connectionLines;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->name() == http::field::connection) {
      connectionLines.push_back(it);
      for (const auto token : http::token_list(it->value())) {
        named.emplace_back(token.data(), token.size());
      }
    }
  }
  const auto isNamed = [&named](std::string_view name) {
    return std::ranges::any_of(named, [name](std::string_view token) { return equalsIgnoreAsciiCase(token, name); });
  };
  for (auto it = fields.begin(); it != fields.end();) {
    const bool hopByHop =
        it->name() != http::field::connection &&
        (isHopByHopHeader(it->name()) || isNamed({it->name_string().data(), it->name_string().size()}));
    it = hopByHop ? fields.erase(it) : std::next(it);
  }
  // Speed: by the places found, not by name, which searches the field set again (-620 instructions
  // per small answer).
  for (const auto& line : connectionLines) {
    fields.erase(line);
  }
}

void appendForwardedFor(http::fields& fields, std::string_view clientAddress) {
  // Speed: the name is looked up once, not per request (-180 instructions per small answer).
  static const net::FieldName kForwardedForName(kForwardedFor);
  if (net::firstFieldLine(fields, kForwardedForName) == nullptr) {
    // The usual case: the window is the first hop.
    fields.insert(kForwardedForName.code(), kForwardedFor, clientAddress);
    return;
  }
  std::string chain;
  for (const auto& line : net::fieldLines(fields, kForwardedForName)) {
    chain += line.value();
    chain += ", ";
  }
  chain += clientAddress;
  fields.set(kForwardedFor, chain);
}

std::optional<std::string> requestFramingProblem(const http::request_header<>& header) {
  const auto encodings = net::fieldLineCount(header, http::field::transfer_encoding);
  if (encodings > 1) {
    return "too many Transfer-Encoding headers";
  }
  if (encodings == 1) {
    // Only a plain "chunked" is understood alike by every server; anything else (a list, an
    // unknown coding, a look-alike) could frame the body differently at the site.
    const auto value = net::firstFieldLine(header, http::field::transfer_encoding)->value();
    http::token_list tokens{value};
    auto it = tokens.begin();
    if (it == tokens.end() || !equalsIgnoreAsciiCase(*it, "chunked") || ++it != tokens.end()) {
      return fmt::format("unsupported Transfer-Encoding {}", quote(value));
    }
    if (net::firstFieldLine(header, http::field::content_length) != nullptr) {
      return "both Content-Length and Transfer-Encoding";
    }
  }
  const auto hosts = net::fieldLineCount(header, http::field::host);
  if (hosts > 1) {
    return "too many Host headers";
  }
  if (hosts == 0 && header.version() >= 11) {
    return "missing required Host header";
  }
  return std::nullopt;
}

std::optional<http::status> unsupportedTargetStatus(const http::request_header<>& header) {
  if (header.method() == http::verb::connect) {
    return http::status::method_not_allowed;
  }
  if (header.target() == "*") {
    return http::status::bad_request;
  }
  return std::nullopt;
}

void rewriteProxyRedirect(http::response_header<>& response, std::string_view proxyHost) {
  const auto* it = net::firstFieldLine(response, http::field::location);
  if (it == nullptr) {
    return;
  }
  // More than one Location is ambiguous (which one a browser follows is not certain): only the
  // first is kept, brought onto the proxy like a single one.
  const std::string first(it->value());
  const std::string location(trimSpace(first));
  response.erase(http::field::location);
  if (location.empty()) {
    response.set(http::field::location, first);
    return;
  }
  const auto reading = readLocationAsBrowser(location);
  if (!reading.leavesPage) {
    response.set(http::field::location, location);  // relative: it stays on the proxy
    return;
  }
  auto url = parseLenientURL(reading.text);
  if (!url || !url->has_scheme()) {
    return;  // a browser would go elsewhere, and it cannot be brought back: dropped
  }
  if (!url->has_authority()) {
    response.set(http::field::location, location);  // opaque ("mailto:..."): no host to change
    return;
  }
  if (!url->encoded_path().empty() && !url->encoded_path().starts_with('/')) {
    return;  // a path glued to the authority ("http://[::1]0/"): joined to our port it would change it
  }
  const auto colon = proxyHost.rfind(':');
  url->set_scheme_id(urls::scheme::http);
  url->set_encoded_host(proxyHost.substr(0, colon));
  if (colon != std::string_view::npos) {
    url->set_port(proxyHost.substr(colon + 1));
  } else {
    url->remove_port();
  }
  response.set(http::field::location, url->buffer());
}

}  // namespace orvane
