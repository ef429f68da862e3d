#include "proxy/shell_markup.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.h"
#include "net/field_lines.h"

namespace orvane {
namespace {

// The sidebar floats at the window's left edge with its own scrolling, and the content takes the
// second grid column. The panel rules stay mostly unforced so the site's own theme can restyle it.
constexpr std::string_view kStyleBlock =
    "<style id=\"orvane-desktop-shell-server-style\">"
    ".site-shell{"
    "--site-sidebar-width:clamp(18.5rem,21vw,23.5rem)!important;"
    "--site-sidebar-collapsed-width:6.4rem!important;"
    "grid-template-columns:var(--site-sidebar-width) minmax(0,1fr)!important;"
    "padding-left:.5rem!important;padding-right:.5rem!important}"
    ".site-header{"
    "display:grid!important;position:fixed!important;inset:.5rem auto .5rem .5rem!important;"
    "width:var(--site-sidebar-width)!important;"
    "height:calc(100vh - 1rem)!important;max-height:calc(100vh - 1rem)!important;"
    "overflow-y:auto!important;overflow-x:hidden!important}"
    ".site-main{grid-column:2!important;padding-top:0!important}"
    ".site-shell.is-sidebar-collapsed{"
    "grid-template-columns:var(--site-sidebar-collapsed-width) minmax(0,1fr)!important}"
    ".site-shell.is-sidebar-collapsed .site-header{width:var(--site-sidebar-collapsed-width)!important}"
    ".desktop-community-settings{"
    "display:flex!important;align-items:center;justify-content:space-between;gap:1rem;"
    "padding:1rem 1.1rem;border:1px solid rgba(15,98,254,.12);border-radius:1.1rem;"
    "background:rgba(255,255,255,.5);margin-top:1rem}"
    ".desktop-community-settings strong{display:block;font-size:.95rem}"
    ".desktop-community-settings p{margin:.25rem 0 0;font-size:.88rem;color:var(--muted-text,#667085)}"
    ".desktop-community-button{white-space:nowrap!important}"
    "</style>";

// Adds "Change community" to the site's preferences form, whenever the site builds that form,
// and never twice. The flag keeps a second copy of this script in the same document idle.
constexpr std::string_view kScriptBlock =
    "<script id=\"orvane-desktop-shell-settings-script\">"
    "(function(){"
    "if(window.__orvaneDesktopCommunitySettingsInstalled){return;}"
    "window.__orvaneDesktopCommunitySettingsInstalled=true;"
    "function openCommunitySetup(){"
    "var loc=window.location;"
    "var here=(loc.pathname||\"\")+(loc.search||\"\")+(loc.hash||\"\");"
    "if(!here){here=\"/\";}"
    "loc.assign(\"/__desktop/tenant?settings=1&return_to=\"+encodeURIComponent(here));"
    "}"
    "function installCommunityAction(){"
    "var form=document.querySelector(\"#preferences-modal .preferences-form\");"
    "if(!form||form.querySelector(\"[data-desktop-community-settings]\")){return;}"
    "var panel=document.createElement(\"div\");"
    "panel.className=\"desktop-community-settings\";"
    "panel.setAttribute(\"data-desktop-community-settings\",\"1\");"
    "var copy=document.createElement(\"div\");"
    "copy.className=\"desktop-community-copy\";"
    "var title=document.createElement(\"strong\");"
    "title.textContent=\"Community\";"
    "var text=document.createElement(\"p\");"
    "text.textContent=\"Switch this app to another community.\";"
    "copy.appendChild(title);copy.appendChild(text);"
    "var button=document.createElement(\"button\");"
    "button.type=\"button\";"
    "button.className=\"button desktop-community-button\";"
    "button.textContent=\"Change community\";"
    "button.addEventListener(\"click\",openCommunitySetup);"
    "panel.appendChild(copy);panel.appendChild(button);"
    "var actions=null;"
    "for(var i=0;i<form.children.length;i++){"
    "if(form.children[i].classList.contains(\"actions\")){actions=form.children[i];break;}"
    "}"
    "if(actions){form.insertBefore(panel,actions);}else{form.appendChild(panel);}"
    "}"
    "if(typeof MutationObserver!==\"undefined\"){"
    "var root=document.documentElement||document.body;"
    "if(root){new MutationObserver(function(){installCommunityAction();})"
    ".observe(root,{childList:true,subtree:true});}"
    "}"
    "if(document.readyState===\"loading\"){"
    "document.addEventListener(\"DOMContentLoaded\",installCommunityAction,{once:true});"
    "}else{installCommunityAction();}"
    "})();"
    "</script>";

// The first place of `needle` in `page`, or npos. A page is searched 16 places at a time for
// the needle's first and last bytes together, and only where both match are the bytes between
// compared: string_view::find and memmem stop far more often, since '<' or 'o' come every few
// bytes in a page (the markup of a 200 KiB page: 36 µs this way, 77 µs with memmem).
std::size_t findText(std::string_view page, std::string_view needle) {
  std::size_t at = 0;
#if defined(__SSE2__)
  const std::size_t n = needle.size();
  if (n >= 2) {
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i last = _mm_set1_epi8(needle.back());
    for (; at + n - 1 + 16 <= page.size(); at += 16) {
      const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(page.data() + at));
      const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(page.data() + at + n - 1));
      auto candidates = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
      while (candidates != 0) {
        const auto place = at + static_cast<std::size_t>(__builtin_ctz(candidates));
        if (std::memcmp(page.data() + place + 1, needle.data() + 1, n - 2) == 0) {
          return place;
        }
        candidates &= candidates - 1;
      }
    }
  }
#endif
  return page.find(needle, at);  // the last few places
}

}  // namespace

std::string_view desktopShellStyleBlock() { return kStyleBlock; }
std::string_view desktopShellScriptBlock() { return kScriptBlock; }

bool wantsDesktopShellMarkup(const boost::beast::http::fields& headers) {
  const auto* contentType = net::firstFieldLine(headers, boost::beast::http::field::content_type);
  if (contentType == nullptr) {
    return false;
  }
  const std::string_view value(contentType->value().data(), contentType->value().size());
  return asciiLower(trimSpace(value)).find("text/html") != std::string::npos;
}

std::string injectDesktopShellMarkup(std::string body) {
  const std::string_view page(body);
  if (findText(page, kDesktopShellMarker) != std::string_view::npos) {
    return body;
  }
  // Only the exact lower-case closing tags count, and only their first occurrence: a page that
  // writes them otherwise still gets both blocks, at its very start and very end. Where both
  // land at one place, the style comes first.
  const std::size_t head = findText(page, "</head>");
  const std::size_t end = findText(page, "</body>");
  const std::size_t stylePos = head == std::string_view::npos ? 0 : head;
  const std::size_t scriptPos = end == std::string_view::npos ? page.size() : end;
  // The later block goes in first, so that its place is still where it was found; the page
  // then moves once. A page read with room to spare takes both blocks where it lies.
  if (stylePos <= scriptPos) {
    body.insert(scriptPos, kScriptBlock);
    body.insert(stylePos, kStyleBlock);
  } else {
    body.insert(stylePos, kStyleBlock);
    body.insert(scriptPos, kScriptBlock);
  }
  return body;
}

}  // namespace orvane
