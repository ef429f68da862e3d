// Keyboard shortcuts of a window without a toolbar: reload, back and forward, page zoom, find
// and print.
#include <algorithm>
#include <array>

#include "window/desktop_parts.h"

namespace orvane {

namespace {

constexpr std::array<double, 13> kZoomSteps = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// The next step up (direction 1) or down (-1) from `zoom`, which may lie between steps.
double nextZoom(double zoom, int direction) {
  if (direction > 0) {
    // The 0.001 margin keeps a zoom that sits on a step, give or take rounding, from finding that
    // same step again: 1.1 goes to 1.25. At 3.0 nothing is larger, so the last step is returned.
    const auto* up = std::find_if(kZoomSteps.begin(), kZoomSteps.end(), [zoom](double z) { return z > zoom + 0.001; });
    return up == kZoomSteps.end() ? kZoomSteps.back() : *up;
  }
  // base() of a reverse iterator points one past the element found, hence the "down - 1" below.
  // From 1.2 the search stops at 1.1, base() points at 1.25, and 1.1 is returned. With no smaller
  // step base() is begin(), which must not be decremented.
  const auto* down =
      std::find_if(kZoomSteps.rbegin(), kZoomSteps.rend(), [zoom](double z) { return z < zoom - 0.001; }).base();
  return down == kZoomSteps.begin() ? kZoomSteps.front() : *(down - 1);
}

// The stored zoom is both what the next step starts from and what the state file gets, so it is
// set before saving.
void setZoom(DesktopWindow& desktop, double zoom) {
  desktop.zoom = zoom;
  webkit_web_view_set_zoom_level(desktop.web, zoom);
  saveWindowState(desktop);
}

enum class Shortcut { none, reload, back, forward, zoomIn, zoomOut, zoomReset, find, print };

Shortcut shortcutOf(const GdkEventKey& event) {
  // The mask drops Caps Lock and Num Lock, which would otherwise make the exact comparisons below
  // fail.
  const guint mods = event.state & gtk_accelerator_get_default_mod_mask();
  // Shift is tolerated here, but Alt and Super are not; ctrlOnly rejects Shift too.
  const bool ctrl = (mods & GDK_CONTROL_MASK) != 0 && (mods & (GDK_MOD1_MASK | GDK_SUPER_MASK)) == 0;
  const bool ctrlOnly = mods == GDK_CONTROL_MASK;
  switch (event.keyval) {
    case GDK_KEY_F5:
      return mods == 0 ? Shortcut::reload : Shortcut::none;
    case GDK_KEY_r:
    // With Caps Lock on, the key arrives as the capital letter, so both forms are listed.
    case GDK_KEY_R:
      return ctrlOnly ? Shortcut::reload : Shortcut::none;
    case GDK_KEY_f:
    case GDK_KEY_F:
      return ctrlOnly ? Shortcut::find : Shortcut::none;
    case GDK_KEY_p:
    case GDK_KEY_P:
      return ctrlOnly ? Shortcut::print : Shortcut::none;
    case GDK_KEY_Left:
      return mods == GDK_MOD1_MASK ? Shortcut::back : Shortcut::none;
    case GDK_KEY_Right:
      return mods == GDK_MOD1_MASK ? Shortcut::forward : Shortcut::none;
    case GDK_KEY_plus:  // Shift is part of "+" on many layouts
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return ctrl ? Shortcut::zoomIn : Shortcut::none;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      return ctrl ? Shortcut::zoomOut : Shortcut::none;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    // The keypad's 0 key sends this when Num Lock is off.
    case GDK_KEY_KP_Insert:
      return ctrlOnly ? Shortcut::zoomReset : Shortcut::none;
    default:
      return Shortcut::none;
  }
}

gboolean onKeyPress(GtkWidget* /*window*/, GdkEventKey* event, gpointer data) {
  auto& desktop = *static_cast<DesktopWindow*>(data);
  if (desktop.web == nullptr) {
    return FALSE;  // no page yet: the first view is still being made
  }
  switch (shortcutOf(*event)) {
    case Shortcut::none:
      return FALSE;
    case Shortcut::reload:
      webkit_web_view_reload(desktop.web);
      break;
    case Shortcut::back:
      webkit_web_view_go_back(desktop.web);
      break;
    case Shortcut::forward:
      webkit_web_view_go_forward(desktop.web);
      break;
    case Shortcut::zoomIn:
      setZoom(desktop, nextZoom(desktop.zoom, 1));
      break;
    case Shortcut::zoomOut:
      setZoom(desktop, nextZoom(desktop.zoom, -1));
      break;
    case Shortcut::zoomReset:
      setZoom(desktop, 1.0);
      break;
    case Shortcut::find:
      openFindBar(desktop);
      break;
    case Shortcut::print:
      printPage(desktop);
      break;
  }
  return TRUE;
}

}  // namespace

void connectKeys(DesktopWindow& desktop) {
  // On the window, so the shortcuts work wherever the focus is, before the page sees the key.
  g_signal_connect(desktop.window, "key-press-event", G_CALLBACK(onKeyPress), &desktop);
}

}  // namespace orvane
