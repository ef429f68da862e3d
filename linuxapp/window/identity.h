// The app's identity on the desktop: the program name and window class that tie its windows to
// its desktop entry (the entry's StartupWMClass), and the icon that entry names. Only the
// window layer calls these.
#pragma once

namespace orvane::window {

// Names the program after the desktop entry; call before GTK starts.
void nameProgramAfterDesktopEntry();
// Gives every window the entry's class and the app's icon; call once GTK has started (GTK
// derives the class from the program name while it starts).
void setWindowClassAndIcon();

}  // namespace orvane::window
