/*
 * Builds the HTML page on which a community is picked, and cleans the return paths that travel
 * with it. Rendering escapes the outside values for the places they land in, then copies a fixed
 * template with one value between each two pieces. A return path is cut to a path and query,
 * tested both as given and as the redirect would write it, and replaced by "/" when a test fails.
 * The functions keep no state between calls. Callers sanitise the path before rendering, which
 * only escapes it.
 */
#include "proxy/selection_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "core/paths.h"
#include "core/text.h"

namespace orvane {
namespace {

// The page template; each "{{}}" is one value, filled in order (titles, optional pieces, form
// targets and fields, the preview, the script's base domain).
constexpr std::string_view kSlot = "{{}}";
// Sizes the array of values in renderTenantSelectionPage and is checked against the template at
// compile time. A new slot means changing this number, the markup and the array together: an
// initialiser with too few entries would still compile and leave the last values empty.
constexpr std::size_t kSlotCount = 19;

// Three forms post to the same address: the visible one with the typed name, and two hidden ones
// that the script fills after a click on a recent entry, to open it or, once the dialog is
// confirmed, to remove it. Only the removal form sends an "action" field. The script finds its
// elements by id and by the data attributes that recentSection writes, so those names must change
// together. The markup may hold "{{}}" only where a value goes, as every occurrence counts as a
// slot.
constexpr std::string_view kPageTemplate = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{}}</title>
<style>
:root{color-scheme:dark;--page:#0a0f1c;--panel:#111827;--panel-edge:rgba(148,163,184,.16);--field:#0b1222;--field-edge:rgba(148,163,184,.24);--text:#e5e7eb;--muted:#94a3b8;--faint:#64748b;--green:#22c55e;--green-deep:#15803d;--red:#ef4444;--red-deep:#b91c1c;--focus:rgba(34,197,94,.35)}
*{box-sizing:border-box}
html{height:100%}
body{margin:0;min-height:100vh;display:grid;place-items:center;padding:2.5rem 1.25rem;background:radial-gradient(60rem 36rem at 12% -8%,rgba(34,197,94,.13),transparent 62%),radial-gradient(52rem 32rem at 108% 112%,rgba(56,189,248,.10),transparent 60%),var(--page);color:var(--text);font:15px/1.55 system-ui,-apple-system,"Segoe UI",Cantarell,Ubuntu,"Noto Sans","DejaVu Sans",sans-serif;-webkit-font-smoothing:antialiased}
.desktop-community-panel{width:100%;max-width:34rem;padding:2.25rem 2.25rem 2rem;border-radius:1.5rem;background:linear-gradient(180deg,rgba(255,255,255,.045),rgba(255,255,255,.01) 40%),var(--panel);border:1px solid var(--panel-edge);box-shadow:0 1px 0 rgba(255,255,255,.05) inset,0 28px 70px -18px rgba(0,0,0,.65),0 10px 24px -12px rgba(0,0,0,.5)}
.desktop-community-eyebrow{display:inline-flex;align-items:center;gap:.5rem;margin:0 0 .9rem;font-size:.72rem;font-weight:700;letter-spacing:.16em;text-transform:uppercase;color:#4ade80}
.desktop-community-eyebrow::before{content:"";width:.5rem;height:.5rem;border-radius:50%;background:var(--green);box-shadow:0 0 0 4px rgba(34,197,94,.18)}
h1{margin:0;font-size:1.8rem;line-height:1.2;font-weight:700;letter-spacing:-.015em}
.desktop-community-intro{margin:.5rem 0 1.5rem;color:var(--muted)}
.desktop-community-error{margin:0 0 1.25rem;padding:.75rem 1rem;border-radius:.8rem;border:1px solid rgba(239,68,68,.38);background:rgba(239,68,68,.10);color:#fecaca;font-size:.92rem}
.desktop-community-history{margin:0 0 1.5rem}
.desktop-community-history-label{margin:0 0 .6rem;font-size:.75rem;font-weight:700;letter-spacing:.12em;text-transform:uppercase;color:var(--faint)}
.desktop-community-history-grid{display:grid;grid-template-columns:1fr;gap:.55rem}
.desktop-community-history-item{position:relative}
.desktop-community-history-open{display:flex;flex-direction:column;align-items:flex-start;gap:.1rem;width:100%;padding:.8rem 2.75rem .8rem 1rem;border:1px solid var(--panel-edge);border-radius:.95rem;background:rgba(255,255,255,.03);color:var(--text);font:inherit;text-align:left;cursor:pointer;transition:border-color .15s,background-color .15s,transform .15s}
.desktop-community-history-open:hover{border-color:rgba(148,163,184,.4);background:rgba(255,255,255,.06)}
.desktop-community-history-open:active{transform:translateY(1px)}
.desktop-community-history-item.is-current .desktop-community-history-open{border-color:var(--green);background:rgba(34,197,94,.08);box-shadow:0 0 0 1px rgba(34,197,94,.25) inset}
.desktop-community-history-name{font-weight:600;font-size:.98rem}
.desktop-community-history-host{font-size:.82rem;color:var(--muted);font-family:ui-monospace,"DejaVu Sans Mono",monospace}
.desktop-community-history-remove{position:absolute;top:.45rem;right:.45rem;z-index:1;display:grid;place-items:center;width:1.45rem;height:1.45rem;padding:0;border:0;border-radius:50%;background:var(--red);color:#fff;font:700 .8rem/1 system-ui,sans-serif;cursor:pointer;opacity:.85;box-shadow:0 2px 6px rgba(0,0,0,.35);transition:opacity .15s,transform .15s}
.desktop-community-history-remove:hover{opacity:1;transform:scale(1.08)}
.desktop-community-label{display:block;margin:0 0 .45rem;font-size:.88rem;font-weight:600;color:#cbd5e1}
#desktop-community-input{display:block;width:100%;padding:.8rem 1rem;border:1px solid var(--field-edge);border-radius:.85rem;background:var(--field);color:var(--text);font:inherit;font-size:1rem;outline:none;transition:border-color .15s,box-shadow .15s}
#desktop-community-input:focus{border-color:var(--green);box-shadow:0 0 0 4px var(--focus)}
.desktop-community-preview{margin:.8rem 0 0;color:var(--muted);font-size:.9rem}
.desktop-community-preview code{padding:.15rem .45rem;border-radius:.45rem;background:rgba(34,197,94,.10);color:#86efac;font:.86rem ui-monospace,"DejaVu Sans Mono",monospace;word-break:break-all}
.desktop-community-caption{margin:.35rem 0 0;color:var(--faint);font-size:.88rem}
.desktop-community-caption strong{color:var(--text);font-weight:600}
.desktop-community-actions{display:flex;justify-content:flex-end;align-items:center;gap:.75rem;margin-top:1.6rem}
.desktop-community-primary,.desktop-community-secondary{display:inline-flex;align-items:center;justify-content:center;min-height:2.6rem;padding:0 1.25rem;border-radius:.8rem;font:inherit;font-weight:600;font-size:.95rem;text-decoration:none;cursor:pointer;transition:filter .15s,transform .15s,background-color .15s}
.desktop-community-primary{border:1px solid rgba(0,0,0,.2);background:linear-gradient(180deg,#34d399,var(--green) 45%,var(--green-deep));color:#04140a;box-shadow:0 1px 0 rgba(255,255,255,.25) inset,0 8px 20px -8px rgba(34,197,94,.6)}
.desktop-community-primary:hover{filter:brightness(1.07)}
.desktop-community-primary:active,.desktop-community-secondary:active{transform:translateY(1px)}
.desktop-community-danger{background:linear-gradient(180deg,#f87171,var(--red) 45%,var(--red-deep));color:#fff;box-shadow:0 1px 0 rgba(255,255,255,.2) inset,0 8px 20px -8px rgba(239,68,68,.6)}
.desktop-community-secondary{border:1px solid var(--field-edge);background:transparent;color:var(--text)}
.desktop-community-secondary:hover{background:rgba(255,255,255,.06)}
button:focus-visible,a:focus-visible{outline:2px solid #4ade80;outline-offset:2px}
.desktop-community-confirm-backdrop{position:fixed;inset:0;z-index:10;display:none;align-items:center;justify-content:center;padding:1.25rem;background:rgba(2,6,23,.68);-webkit-backdrop-filter:blur(3px);backdrop-filter:blur(3px)}
.desktop-community-confirm-backdrop.is-open{display:flex}
.desktop-community-confirm-panel{width:100%;max-width:24rem;padding:1.6rem 1.6rem 1.4rem;border-radius:1.25rem;border:1px solid var(--panel-edge);background:var(--panel);box-shadow:0 30px 70px -20px rgba(0,0,0,.75)}
.desktop-community-confirm-panel h2{margin:0;font-size:1.2rem;font-weight:700}
.desktop-community-confirm-copy{margin:.5rem 0 0;color:var(--muted)}
.desktop-community-confirm-panel .desktop-community-actions{margin-top:1.4rem}
</style>
</head>
<body>
<main class="desktop-community-panel">
<p class="desktop-community-eyebrow">Orvane desktop</p>
<h1>{{}}</h1>
<p class="desktop-community-intro">Enter the community name for this app.</p>
{{}}
{{}}
<form class="desktop-community-form" method="post" action="{{}}">
<input type="hidden" name="settings" value="{{}}">
<input type="hidden" name="return_to" value="{{}}">
<label class="desktop-community-label" for="desktop-community-input">Community name</label>
<input id="desktop-community-input" name="community" type="text" autocomplete="organization" spellcheck="false" value="{{}}">
<p class="desktop-community-preview">This app will open <code id="desktop-community-preview">https://{{}}</code></p>
<p class="desktop-community-caption">Current selection: <strong>{{}}</strong></p>
<div class="desktop-community-actions">{{}}<button type="submit" class="desktop-community-primary">{{}}</button></div>
</form>
<form id="desktop-community-quick-form" method="post" action="{{}}" hidden>
<input type="hidden" name="settings" value="{{}}">
<input type="hidden" name="return_to" value="{{}}">
<input type="hidden" id="desktop-community-quick-input" name="community" value="">
</form>
<form id="desktop-community-remove-form" method="post" action="{{}}" hidden>
<input type="hidden" name="action" value="remove_recent">
<input type="hidden" name="settings" value="{{}}">
<input type="hidden" name="return_to" value="{{}}">
<input type="hidden" id="desktop-community-remove-input" name="community" value="">
</form>
</main>
<div class="desktop-community-confirm-backdrop" id="desktop-community-confirm-backdrop" aria-hidden="true">
<div class="desktop-community-confirm-panel" role="dialog" aria-modal="true" aria-labelledby="desktop-community-confirm-title">
<h2 id="desktop-community-confirm-title">Remove community</h2>
<p class="desktop-community-confirm-copy" id="desktop-community-confirm-copy">Remove this community from your recent list?</p>
<div class="desktop-community-actions">
<button type="button" class="desktop-community-secondary" id="desktop-community-confirm-cancel">Cancel</button>
<button type="button" class="desktop-community-primary desktop-community-danger" id="desktop-community-confirm-remove">Remove</button>
</div>
</div>
</div>
<script>
(function(){
var input=document.getElementById("desktop-community-input");
var preview=document.getElementById("desktop-community-preview");
var quickForm=document.getElementById("desktop-community-quick-form");
var quickInput=document.getElementById("desktop-community-quick-input");
var removeForm=document.getElementById("desktop-community-remove-form");
var removeInput=document.getElementById("desktop-community-remove-input");
var backdrop=document.getElementById("desktop-community-confirm-backdrop");
var confirmCopy=document.getElementById("desktop-community-confirm-copy");
var confirmCancel=document.getElementById("desktop-community-confirm-cancel");
var confirmRemove=document.getElementById("desktop-community-confirm-remove");
var baseDomain={{}};
if(!input||!preview){return;}
var pendingRemoval=null;
// The controller's own rules decide the address, so the preview asks the app; the answer to
// the latest input wins.
var previewAsked=0;
function updatePreview(){
var asked=++previewAsked;
fetch("/__desktop/tenant/preview?community="+encodeURIComponent(input.value),{cache:"no-store",credentials:"same-origin"})
.then(function(r){return r.ok?r.json():null;})
.then(function(a){if(a&&asked===previewAsked&&typeof a.address==="string"){preview.textContent=a.address;}},function(){});
}
function closeDialog(){
pendingRemoval=null;
if(backdrop){backdrop.classList.remove("is-open");backdrop.setAttribute("aria-hidden","true");}
}
function openDialog(trigger){
pendingRemoval=String(trigger.getAttribute("data-remove-community")||"").trim();
var label=trigger.getAttribute("aria-label")||"Remove this community from recent communities";
if(confirmCopy){confirmCopy.textContent=label.replace(/^remove\s*/i,"").replace(/\s+from recent communities$/i," from your recent communities?");}
if(backdrop){backdrop.classList.add("is-open");backdrop.setAttribute("aria-hidden","false");}
}
updatePreview();
input.addEventListener("input",updatePreview);
document.addEventListener("click",function(event){
var target=event.target;
if(!target||!target.closest){return;}
var remove=target.closest("[data-remove-community]");
if(remove){openDialog(remove);return;}
var open=target.closest("[data-open-community]");
if(open&&quickForm&&quickInput){
quickInput.value=String(open.getAttribute("data-open-community")||"").trim();
quickForm.submit();
}
});
if(confirmCancel){confirmCancel.addEventListener("click",closeDialog);}
if(confirmRemove){confirmRemove.addEventListener("click",function(){
if(!removeForm||!removeInput){return;}
removeInput.value=pendingRemoval||"";
removeForm.submit();
});}
if(backdrop){backdrop.addEventListener("click",function(event){if(event.target===backdrop){closeDialog();}});}
input.focus();
input.select();
})();
</script>
</body>
</html>
)PAGE";

// Each search resumes four bytes after the last hit, past the whole marker, just as the fill loop
// in renderTenantSelectionPage does, so both see the same slots.
constexpr std::size_t countSlots(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(kSlot); pos != std::string_view::npos; pos = text.find(kSlot, pos + kSlot.size())) {
    ++count;
  }
  return count;
}
// The fill loop relies on this. With fewer slots than values its search would give npos, and npos
// + 4 wraps round to 3, so the template would be copied again from there; with more slots, the
// surplus markers would stay visible in the page.
static_assert(countSlots(kPageTemplate) == kSlotCount, "the page template has one slot per value");

// Returns finished markup that the caller inserts without escaping it again, so each outside text
// has to be escaped in here. The entries appear in the order of the list.
std::string recentSection(const std::vector<RecentCommunityItem>& recent) {
  if (recent.empty()) {
    // An empty list gives no section at all, so the heading does not stand over an empty grid.
    return {};
  }
  std::string out =
      "<section class=\"desktop-community-history\">"
      "<p class=\"desktop-community-history-label\">Recent communities</p>"
      "<div class=\"desktop-community-history-grid\">";
  for (const auto& item : recent) {
    // The slug goes into quoted attributes, the label into an attribute and into element text.
    // htmlEscape covers quotes as well as angle brackets, so one escaped copy serves both places.
    const std::string slug = htmlEscape(item.slug);
    const std::string label = htmlEscape(item.label);
    out += item.current ? "<div class=\"desktop-community-history-item is-current\">"
                        : "<div class=\"desktop-community-history-item\">";
    // The texts are arguments, not part of the format string, so braces in a label are printed as
    // they are. Both data attributes are written even for the empty slug, because the script finds
    // the buttons by the attribute's presence. The dialog's text is made from the aria-label:
    // "Remove Chess Club from recent communities" becomes "Chess Club from your recent
    // communities?", so this wording and the script's two patterns must change together.
    out += fmt::format(
        "<button type=\"button\" class=\"desktop-community-history-remove\" data-remove-community=\"{0}\" "
        "aria-label=\"Remove {1} from recent communities\">x</button>"
        "<button type=\"button\" class=\"desktop-community-history-open\" data-open-community=\"{0}\">"
        "<span class=\"desktop-community-history-name\">{1}</span>"
        "<span class=\"desktop-community-history-host\">{2}</span></button>",
        slug, label, htmlEscape(item.host));
    out += "</div>";
  }
  out += "</div></section>";
  return out;
}

// `pos` is the index of a "%". The bound is tested first, so no digit is read past the end: for
// "%4" the test is 2 < 2 and fails, for "%41" it is 2 < 3 and both digits are looked at.
bool isPercentEscape(std::string_view text, std::size_t pos) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return pos + 2 < text.size() && hex(text[pos + 1]) && hex(text[pos + 2]);
}

// Stepping on by one byte is enough, since the digits of a good escape can never be "%"
// themselves. "%%41" is bad at its first "%", because the byte after it is not a hex digit; a text
// without "%" has nothing bad in it.
bool hasBadEscape(std::string_view text) {
  for (std::size_t pos = text.find('%'); pos != std::string_view::npos; pos = text.find('%', pos + 1)) {
    if (!isPercentEscape(text, pos)) {
      return true;
    }
  }
  return false;
}

// The cast matters where char is signed: byte 0xc3 would be negative there and count as less than
// 0x20. With it, non-ASCII bytes are not control bytes, and localRedirectLocation tests for them
// separately.
bool isControlByte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Whether the standard URL reader accepts a local target: no control bytes, and well-formed
// escapes in the path and the fragment (the query is taken as it is).
bool parsesAsLocalURL(std::string_view target) {
  // A raw tab or line break fails the whole target, even in the query. localRedirectLocation then
  // skips the cleaning and only encodes the bytes.
  if (std::ranges::any_of(target, isControlByte)) {
    return false;
  }
  // The fragment is cut off before "?" is looked for, because a "?" after "#" belongs to the
  // fragment. Where a mark is absent, find gives npos and substr takes all that is left. So
  // "/a%zz" fails on its path, while "/a?b=%zz" passes.
  const std::size_t hash = target.find('#');
  const std::string_view beforeHash = target.substr(0, hash);
  const std::string_view path = beforeHash.substr(0, beforeHash.find('?'));
  return !hasBadEscape(path) && (hash == std::string_view::npos || !hasBadEscape(target.substr(hash + 1)));
}

// Browsers drop tabs and line breaks anywhere in an address before reading it, and take a
// backslash for a slash: "/\t/x" and "/\x" both name the host "x".
bool namesAnotherHost(std::string_view path) {
  // The first two bytes that survive decide, so the loop stops there instead of copying a long
  // path. A path that shrinks to one byte, such as a slash followed by a tab, names no host.
  std::string seen;
  for (const char c : path) {
    if (c != '\t' && c != '\n' && c != '\r') {
      seen += c;
    }
    if (seen.size() == 2) {
      break;
    }
  }
  // Only "/" is accepted as the first byte. That is enough for sanitizeLocalReturnPath, which has
  // already refused paths that begin with anything else.
  return seen.size() == 2 && seen[0] == '/' && (seen[1] == '/' || seen[1] == '\\');
}

}  // namespace

// The single pass never looks at what it has written, so the "&" of a new entity is not escaped
// again. Text that already holds an entity gets its "&" escaped and is shown as it was typed.
// UTF-8 passes through unchanged, as its multi-byte sequences contain none of the five bytes.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Goes by code point, not by byte, so that the two line separators, three bytes each in UTF-8, can
// be recognised. The surrounding quotes are part of the result, which is why the template's script
// slot has none; an empty text gives just the pair of quotes.
std::string scriptStringLiteral(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    // This call has to move `pos` past what it read: the loop has no other step and would not end
    // otherwise.
    const char32_t cp = decodeUtf8(text, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // "<" is written as an escape so the text can never close the script element or open
        // a comment in it; the line separators end a line in older script engines.
        if (cp < 0x20 || cp == 0x7f || cp == '<' || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          appendUtf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

// A local path that parses is cleaned first; any other target, "//host" included, keeps its shape.
// Both then go through the byte encoding below. Nothing is refused here, so a foreign address
// stays foreign: turning those away is the work of sanitizeLocalReturnPath.
std::string localRedirectLocation(std::string_view target) {
  std::string location(target);
  if (target.starts_with('/') && !target.starts_with("//") && parsesAsLocalURL(target)) {
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    // Only the part before "?" is cleaned, so dots and slashes inside a query survive:
    // "/a/../b/?u=x//y" becomes "/b/?u=x//y".
    location = cleanPath(path);
    // Puts back a final slash that the cleaning took away, since a server may treat the two forms
    // as different pages. The second condition keeps the root from becoming "//", which a browser
    // would read as the start of a host.
    if (path.ends_with('/') && !location.ends_with('/')) {
      location += '/';
    }
    if (question != std::string_view::npos) {
      location += target.substr(question);
    }
  }
  // Header values carry no raw control or non-ASCII bytes.
  std::string out;
  out.reserve(location.size());
  for (const char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    // "%" is left alone, so escapes already in the target are not encoded twice. Each byte is
    // encoded by itself in lowercase hex: the two bytes c3 a9 become "%c3%a9", and a line feed
    // becomes "%0a", so it cannot end the header line.
    if (byte >= 0x80 || isControlByte(c)) {
      out += fmt::format("%{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Every refusal gives the same "/", so the caller has a usable path in each case but does not
// learn that one was refused. An accepted path comes back neither cleaned nor HTML-escaped:
// localRedirectLocation and the renderer do that for their own output.
std::string sanitizeLocalReturnPath(std::string_view raw) {
  const std::string_view trimmed = trimSpace(raw);
  // The length is measured in bytes after trimming: 8192 are accepted, 8193 are not.
  if (trimmed.empty() || trimmed.size() > kMaxReturnPathBytes) {
    return "/";
  }
  std::string path(trimmed);
  // An absolute address is cut down to its path and query; scheme, host and fragment fall away.
  // One with path "/a", query "b=1" and fragment "c" gives "/a?b=1". A local path may also carry
  // "://" inside its query; it parses as a relative reference and keeps both parts.
  if (trimmed.find("://") != std::string_view::npos) {
    if (auto url = boost::urls::parse_uri_reference(trimmed)) {
      // An address with a host and no path means the root. The encoded form is taken, so an
      // escaped slash does not turn into a separator.
      path = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
      if (url->has_query()) {
        path += '?';
        path += url->encoded_query();
      }
    }
  }
  // An absolute address that did not parse is still whole here and fails for want of a leading
  // slash. The second test is a plain prefix match, so addresses below the selection page, such as
  // its preview, are refused too; a save would otherwise lead back to the selection.
  if (!path.starts_with('/') || path.starts_with(kLocalDesktopPath)) {
    return "/";
  }
  // A path a browser reads as another host would send the window off the proxy, both from the
  // Cancel link and from the redirect after a save.
  if (namesAnotherHost(path) || namesAnotherHost(localRedirectLocation(path))) {
    return "/";
  }
  return path;
}

std::string renderTenantSelectionPage(const TenantSelectionPage& page) {
  const std::string title = htmlEscape(page.settingsMode ? "Change community" : "Choose your community");
  const std::string settings = page.settingsMode ? "1" : "0";
  const std::string returnPath = htmlEscape(page.returnPath);
  const std::string target = htmlEscape(kLocalDesktopPath);
  // Outside settings mode the slot stays empty and the form has only its submit button. The return
  // path used here is the copy already escaped for an attribute.
  const std::string cancel =
      page.settingsMode ? "<a class=\"desktop-community-secondary\" href=\"" + returnPath + "\">Cancel</a>" : "";
  // Trimmed before the test, so a message of nothing but spaces does not draw an empty box.
  const std::string_view message = trimSpace(page.errorMessage);
  const std::string error =
      message.empty() ? "" : "<p class=\"desktop-community-error\">" + htmlEscape(message) + "</p>";

  // The order must be that of the slots in the template; the compiler checks only their number, so
  // two swapped entries would go unnoticed. The error, the recent section and the Cancel link are
  // finished markup, and escaping them again would show their tags as text. The base domain lands
  // inside the script, where entities are not decoded, so it becomes a string literal instead.
  const std::array<std::string, kSlotCount> values = {
      title,
      title,
      error,
      recentSection(page.recent),
      target,
      settings,
      returnPath,
      htmlEscape(page.currentSlug),
      htmlEscape(page.previewHost),
      htmlEscape(page.currentLabel),
      cancel,
      htmlEscape(page.settingsMode ? "Switch community" : "Save and continue"),
      target,
      settings,
      returnPath,
      target,
      settings,
      returnPath,
      scriptStringLiteral(page.baseDomain),
  };

  std::string out;
  // The extra 4096 bytes are room for the values, not a limit: a long recent list only makes the
  // string grow.
  out.reserve(kPageTemplate.size() + 4096);
  std::size_t from = 0;
  // The search runs over the template and never over the output, so a label that itself contains
  // "{{}}" is printed as text and uses up no slot. After each round `from` stands just behind the
  // marker that was filled.
  for (const std::string& value : values) {
    const std::size_t slot = kPageTemplate.find(kSlot, from);
    out.append(kPageTemplate.substr(from, slot - from));
    out += value;
    from = slot + kSlot.size();
  }
  // What follows the last slot, the rest of the script and the closing tags, has no value after it
  // and is copied here.
  out.append(kPageTemplate.substr(from));
  return out;
}

}  // namespace orvane
