/*
 * Reduces whatever a person types or pastes for a community to one slug of a-z, 0-9 and single
 * hyphens, and derives session keys, hosted addresses and labels from it. An empty slug is a valid
 * result and stands for the main community, so callers test for it rather than treat it as an
 * error. Session keys and labels normalise their input themselves, while the two-argument address
 * builder expects a slug that is already normalised. Overloads without a base domain read it from
 * the environment at each call; code that must stay consistent over a run passes a fixed one.
 * Nothing here keeps mutable state.
 */
#include "community/names.h"

#include <algorithm>
#include <boost/url.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/text.h"

namespace orvane {

namespace {

// Unicode 14 simple lower-case mappings as runs: every code point from `first` to `last` whose
// distance from `first` is a multiple of `stride` maps to itself plus `delta`.
struct LowerRun {
  char32_t first;
  char32_t last;
  // Signed, because a lower-case form can lie below its capital: 0x178 with delta -121 gives 0xFF.
  std::int32_t delta;
  // Must not be zero, since the lookup divides by it. A stride of 2 serves ranges where capitals
  // and small letters alternate.
  std::uint8_t stride;
};

// The runs must stay in ascending order without overlapping: simpleLowerCase searches them by
// `last` and then examines a single run.
constexpr LowerRun kLowerRuns[] = {
    {0xC0, 0xD6, 32, 1},         {0xD8, 0xDE, 32, 1},         {0x100, 0x12E, 1, 2},        {0x130, 0x130, -199, 1},
    {0x132, 0x136, 1, 2},        {0x139, 0x147, 1, 2},        {0x14A, 0x176, 1, 2},        {0x178, 0x178, -121, 1},
    {0x179, 0x17D, 1, 2},        {0x181, 0x181, 210, 1},      {0x182, 0x184, 1, 2},        {0x186, 0x186, 206, 1},
    {0x187, 0x187, 1, 1},        {0x189, 0x18A, 205, 1},      {0x18B, 0x18B, 1, 1},        {0x18E, 0x18E, 79, 1},
    {0x18F, 0x18F, 202, 1},      {0x190, 0x190, 203, 1},      {0x191, 0x191, 1, 1},        {0x193, 0x193, 205, 1},
    {0x194, 0x194, 207, 1},      {0x196, 0x196, 211, 1},      {0x197, 0x197, 209, 1},      {0x198, 0x198, 1, 1},
    {0x19C, 0x19C, 211, 1},      {0x19D, 0x19D, 213, 1},      {0x19F, 0x19F, 214, 1},      {0x1A0, 0x1A4, 1, 2},
    {0x1A6, 0x1A6, 218, 1},      {0x1A7, 0x1A7, 1, 1},        {0x1A9, 0x1A9, 218, 1},      {0x1AC, 0x1AC, 1, 1},
    {0x1AE, 0x1AE, 218, 1},      {0x1AF, 0x1AF, 1, 1},        {0x1B1, 0x1B2, 217, 1},      {0x1B3, 0x1B5, 1, 2},
    {0x1B7, 0x1B7, 219, 1},      {0x1B8, 0x1B8, 1, 1},        {0x1BC, 0x1BC, 1, 1},        {0x1C4, 0x1C4, 2, 1},
    {0x1C5, 0x1C5, 1, 1},        {0x1C7, 0x1C7, 2, 1},        {0x1C8, 0x1C8, 1, 1},        {0x1CA, 0x1CA, 2, 1},
    {0x1CB, 0x1DB, 1, 2},        {0x1DE, 0x1EE, 1, 2},        {0x1F1, 0x1F1, 2, 1},        {0x1F2, 0x1F4, 1, 2},
    {0x1F6, 0x1F6, -97, 1},      {0x1F7, 0x1F7, -56, 1},      {0x1F8, 0x21E, 1, 2},        {0x220, 0x220, -130, 1},
    {0x222, 0x232, 1, 2},        {0x23A, 0x23A, 10795, 1},    {0x23B, 0x23B, 1, 1},        {0x23D, 0x23D, -163, 1},
    {0x23E, 0x23E, 10792, 1},    {0x241, 0x241, 1, 1},        {0x243, 0x243, -195, 1},     {0x244, 0x244, 69, 1},
    {0x245, 0x245, 71, 1},       {0x246, 0x24E, 1, 2},        {0x370, 0x372, 1, 2},        {0x376, 0x376, 1, 1},
    {0x37F, 0x37F, 116, 1},      {0x386, 0x386, 38, 1},       {0x388, 0x38A, 37, 1},       {0x38C, 0x38C, 64, 1},
    {0x38E, 0x38F, 63, 1},       {0x391, 0x3A1, 32, 1},       {0x3A3, 0x3AB, 32, 1},       {0x3CF, 0x3CF, 8, 1},
    {0x3D8, 0x3EE, 1, 2},        {0x3F4, 0x3F4, -60, 1},      {0x3F7, 0x3F7, 1, 1},        {0x3F9, 0x3F9, -7, 1},
    {0x3FA, 0x3FA, 1, 1},        {0x3FD, 0x3FF, -130, 1},     {0x400, 0x40F, 80, 1},       {0x410, 0x42F, 32, 1},
    {0x460, 0x480, 1, 2},        {0x48A, 0x4BE, 1, 2},        {0x4C0, 0x4C0, 15, 1},       {0x4C1, 0x4CD, 1, 2},
    {0x4D0, 0x52E, 1, 2},        {0x531, 0x556, 48, 1},       {0x10A0, 0x10C5, 7264, 1},   {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},   {0x13A0, 0x13EF, 38864, 1},  {0x13F0, 0x13F5, 8, 1},      {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},  {0x1E00, 0x1E94, 1, 2},      {0x1E9E, 0x1E9E, -7615, 1},  {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},     {0x1F28, 0x1F2F, -8, 1},     {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1},     {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},     {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},     {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1},     {0x1FC8, 0x1FCB, -86, 1},    {0x1FCC, 0x1FCC, -9, 1},     {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1},   {0x1FE8, 0x1FE9, -8, 1},     {0x1FEA, 0x1FEB, -112, 1},   {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},   {0x1FFA, 0x1FFB, -126, 1},   {0x1FFC, 0x1FFC, -9, 1},     {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},  {0x212B, 0x212B, -8262, 1},  {0x2132, 0x2132, 28, 1},     {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1},      {0x24B6, 0x24CF, 26, 1},     {0x2C00, 0x2C2F, 48, 1},     {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},      {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 1, 2},      {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2},      {0xA732, 0xA76E, 1, 2},      {0xA779, 0xA77B, 1, 2},      {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2},      {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},      {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1},    {0xA7B4, 0xA7C2, 1, 2},      {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},      {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2},      {0xA7F5, 0xA7F5, 1, 1},      {0xFF21, 0xFF3A, 32, 1},     {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1},   {0x10570, 0x1057A, 39, 1},   {0x1057C, 0x1058A, 39, 1},   {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},   {0x10C80, 0x10CB2, 64, 1},   {0x118A0, 0x118BF, 32, 1},   {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

// An unset variable and one holding only white space both give an empty string, so callers need a
// single test before using their default. The value is copied because a later change to the
// environment may invalidate the pointer from getenv.
std::string envTrimmed(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(trimSpace(value));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An absolute URL or a relative reference. After an authority the path must be empty or begin
// with '/': the URL library lets "host:abc/" through as an empty port and the path "abc/",
// which is really a port that is not a number.
Result<boost::urls::url_view> parseURLReference(std::string_view text) {
  // The view returned at the end points into `text` and owns nothing, so the caller must keep the
  // characters alive and unchanged while using it.
  const auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return fail(errorf("invalid URL syntax ({})", parsed.error().message()));
  }
  if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
    return fail(makeError("invalid port or host"));
  }
  return *parsed;
}

// The host name of a URL text, when it parses and has a host part (host or port): the host
// without user information or port, IPv6 brackets removed, percent-escapes decoded.
std::optional<std::string> urlHostName(std::string_view text) {
  const auto parsed = parseURLReference(text);
  if (!parsed || parsed->encoded_host_and_port().empty()) {
    return std::nullopt;
  }
  return parsed->host_address();
}

// Joins the runs of non-space text with `sep`; white space at either end vanishes.
std::string joinFields(std::string_view text, char sep) {
  // A separator is held back until more text follows, which is why trailing space leaves none.
  // With '-', " my  club " becomes "my-club".
  std::string out;
  bool pendingSep = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (isUnicodeSpace(decodeUtf8(text, pos))) {
      // Stays false while nothing has been written, so leading space produces no separator.
      pendingSep = !out.empty();
      continue;
    }
    if (pendingSep) {
      out += sep;
      pendingSep = false;
    }
    // decodeUtf8 has moved `pos` past the character, so this copies its original bytes rather than
    // encoding it again.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Keeps a-z and 0-9, turns each run of '-', '.' and ' ' into one '-', drops everything else
// without ending a run, then trims the hyphens at both ends.
std::string filterSlug(std::string_view text) {
  // Expects lower-case input, because capitals are dropped like any other character outside the
  // set. For "a-!-b" the '!' leaves `lastHyphen` set, so the second '-' is skipped and the result
  // is "a-b".
  std::string out;
  bool lastHyphen = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decodeUtf8(text, pos);
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out += static_cast<char>(cp);
      lastHyphen = false;
    } else if (cp == '-' || cp == '.' || cp == ' ') {
      if (!lastHyphen) {
        out += '-';
      }
      lastHyphen = true;
    }
  }
  const std::size_t begin = out.find_first_not_of('-');
  // Text with no letter or digit leaves nothing, or a lone hyphen, and gives an empty slug.
  if (begin == std::string::npos) {
    return {};
  }
  return out.substr(begin, out.find_last_not_of('-') - begin + 1);
}

// What a community's host part keeps as it is: unreserved bytes, sub-delimiters, ':', brackets,
// quotes and angles. The rest is percent-escaped, so that a base domain holding odd characters
// still gives a well-formed address.
constexpr boost::urls::grammar::lut_chars kHostChars =
    boost::urls::unreserved_chars + boost::urls::sub_delim_chars + ":[]<>\"";

// Takes unescaped text: '%' is outside kHostChars, so it is itself escaped to "%25".
std::string escapeHost(std::string_view host) { return boost::urls::encode(host, kHostChars); }

std::string_view trimTrailingSlashes(std::string_view text) {
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

char32_t simpleLowerCase(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  }
  // Finds the first run ending at or after `cp`, the only one that could contain it. For 0x102
  // that is 0x100 to 0x12E with stride 2: the distance 2 is a multiple, so the result is 0x103.
  // For 0x101 the distance is 1, so it stays as it is.
  const auto* run = std::lower_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                     [](const LowerRun& r, char32_t c) { return r.last < c; });
  // A code point in a gap lands on the run after it: 0xD7 finds the run starting at 0xD8 and is
  // returned unchanged. The comparison with `first` must precede the subtraction, which is
  // unsigned and would wrap.
  if (run == std::end(kLowerRuns) || cp < run->first || (cp - run->first) % run->stride != 0) {
    return cp;
  }
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta);
}

std::string unicodeLower(std::string_view text) {
  std::string out;
  // Only an estimate, since lowering can change the byte length: 0x130 shrinks from two bytes to
  // the single byte 'i', and 0x23A grows from two to three.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decodeUtf8(text, pos);
    if (cp < 0x80) {
      out += static_cast<char>(simpleLowerCase(cp));
    } else {
      // The lowered form may be ASCII even though the input was not: the Kelvin sign 0x212A
      // becomes 'k', and so survives in a slug.
      appendUtf8(out, simpleLowerCase(cp));
    }
  }
  return out;
}

std::string tenantBaseDomain() {
  std::string domain = unicodeLower(envTrimmed(kTenantBaseDomainEnv));
  // Allows the ".example.org" notation. One dot is removed, and a value of "." alone ends up empty
  // and takes the default.
  if (domain.starts_with('.')) {
    domain.erase(0, 1);
  }
  return domain.empty() ? std::string(kDefaultTenantBaseDomain) : domain;
}

std::string normalizeTenantSlugInput(std::string_view raw, std::string_view base) {
  const std::string text = unicodeLower(trimSpace(raw));
  if (text.empty()) {
    return {};
  }

  // A pasted address stands for its host; anything that does not parse as one is taken as typed.
  std::optional<std::string> host;
  if (contains(text, "://")) {
    host = urlHostName(text);
  }
  const std::string& source = host ? *host : text;
  // `candidate` is a view into `host` or `text`, so both must stay unchanged until it has been
  // copied into `dashed`.
  std::string_view candidate = trimSpace(source);
  // A fully qualified name may end in a dot, which would defeat the comparisons with the base
  // domain below.
  if (candidate.ends_with('.')) {
    candidate.remove_suffix(1);
  }

  if (candidate.empty() || candidate == "www" || candidate == base || candidate == "www." + std::string(base)) {
    return {};
  }
  // A host under another domain keeps all its parts, so with base "example.org" the input
  // "club.other.org" becomes "club-other-org".
  if (const std::string suffix = "." + std::string(base); candidate.ends_with(suffix)) {
    candidate.remove_suffix(suffix.size());
  }

  std::string dashed(candidate);
  // filterSlug drops underscores, so without this step "my_club" would turn into "myclub". Joining
  // the fields first does the same service for tabs and Unicode spaces, as filterSlug turns only
  // the plain space into a hyphen.
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  return filterSlug(joinFields(dashed, '-'));
}

std::string normalizeTenantSlugInput(std::string_view raw) { return normalizeTenantSlugInput(raw, tenantBaseDomain()); }

// Every spelling of the main community, such as "", "www" or the base domain itself, shares the
// default key, so a session saved under one is found under the others.
std::string tenantSessionKey(std::string_view raw, std::string_view baseDomain) {
  std::string slug = normalizeTenantSlugInput(raw, baseDomain);
  return slug.empty() ? std::string(kDefaultTenantSessionKey) : slug;
}

std::string tenantSessionKey(std::string_view raw) { return tenantSessionKey(raw, tenantBaseDomain()); }

HostedSiteBase hostedSiteBaseFromEnvironment() {
  std::string address = envTrimmed(kPublicBaseURLEnv);
  if (address.empty()) {
    address = kDefaultPublicBaseURL;
  }
  return HostedSiteBase{.publicBaseURL = std::move(address), .baseDomain = tenantBaseDomain()};
}

// Normalises first, so raw input is accepted here, unlike in the overload below.
Result<std::string> hostedDesktopAppURLForTenant(std::string_view tenantSlug) {
  return hostedDesktopAppURLForTenant(normalizeTenantSlugInput(tenantSlug), hostedSiteBaseFromEnvironment());
}

Result<std::string> hostedDesktopAppURLForTenant(std::string_view slug, const HostedSiteBase& base) {
  std::string address = base.publicBaseURL;
  if (!contains(address, "://")) {
    address.insert(0, "https://");
  }
  // The parsed view points into `address`, which must not be modified from here on.
  const auto parsed = parseURLReference(address);
  if (!parsed) {
    return fail(wrapf(parsed.error(), "could not parse desktop upstream URL {}", quote(address)));
  }
  const boost::urls::url_view& url = *parsed;
  if (url.scheme().empty() || url.encoded_host_and_port().empty()) {
    return fail(errorf("desktop upstream URL {} is missing a scheme or host", quote(address)));
  }

  // A community's host replaces the whole host part, port included; the main community keeps it.
  const std::string hostPart =
      slug.empty() ? std::string(url.encoded_host_and_port()) : escapeHost(std::string(slug) + "." + base.baseDomain);

  std::string out = asciiLower(url.scheme());
  out += "://";
  if (url.has_userinfo()) {
    out.append(url.encoded_userinfo());
    out += '@';
  }
  out += hostPart;
  out.append(trimTrailingSlashes(url.encoded_path()));
  return std::string(trimTrailingSlashes(out));
}

Result<std::string> hostedDesktopAppURL() { return hostedDesktopAppURLForTenant(""); }

std::string communityDisplayLabel(std::string_view tenantSlug) {
  return communityDisplayLabel(tenantSlug, tenantBaseDomain());
}

// The slug is plain ASCII with single inner hyphens, so working byte by byte is enough and no
// double spaces arise: "my-club" becomes "My Club". A leading digit uses up the word start, so
// "2nd-club" becomes "2nd Club".
std::string communityDisplayLabel(std::string_view tenantSlug, std::string_view baseDomain) {
  const std::string slug = normalizeTenantSlugInput(tenantSlug, baseDomain);
  if (slug.empty()) {
    return "Main community";
  }
  std::string label;
  bool wordStart = true;
  for (const char c : slug) {
    if (c == '-') {
      label += ' ';
      wordStart = true;
      continue;
    }
    label += (wordStart && c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
    wordStart = false;
  }
  return label;
}

// Built from the base domain alone, without the public address or its port, and not escaped. The
// main community's "www" form normalises back to an empty slug under the same base domain.
std::string communityHostLabel(std::string_view tenantSlug, std::string_view baseDomain) {
  const std::string slug = normalizeTenantSlugInput(tenantSlug, baseDomain);
  return (slug.empty() ? std::string("www") : slug) + "." + std::string(baseDomain);
}

std::string communityHostLabel(std::string_view tenantSlug) {
  return communityHostLabel(tenantSlug, tenantBaseDomain());
}

}  // namespace orvane
