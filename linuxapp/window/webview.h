/* The app's window: a native GTK 3 window holding a WebKitGTK 4.1 web view, behind eight
 * plain C functions. Every function but webview_dispatch must be called on the thread that
 * created the window; webview_dispatch may be called from any thread. */
#ifndef ORVANE_WINDOW_WEBVIEW_H
#define ORVANE_WINDOW_WEBVIEW_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void* webview_t;
typedef void (*webview_dispatch_fn)(webview_t w, void* arg);

/* Size hints for webview_set_size. */
#define WEBVIEW_HINT_NONE 0  /* the given size; freely resizable */
#define WEBVIEW_HINT_MIN 1   /* the given size is the smallest allowed */
#define WEBVIEW_HINT_MAX 2   /* the given size is the largest allowed */
#define WEBVIEW_HINT_FIXED 3 /* the size cannot be changed by the user */

/* Creates a top-level window with a web view. `debug` non-zero enables the developer tools.
 * `window` is an optional parent GtkWindow (NULL for none). Returns NULL, without aborting,
 * when no display can be opened. */
webview_t webview_create(int debug, void* window);
/* Releases the window; the user may already have closed it. */
void webview_destroy(webview_t w);
/* Runs the event loop until the window is closed or webview_terminate is called. */
void webview_run(webview_t w);
/* Ends the event loop; call it on the loop's thread (e.g. from a dispatched function). */
void webview_terminate(webview_t w);
/* Queues fn(w, arg) to run on the loop's thread; safe from any thread. */
void webview_dispatch(webview_t w, webview_dispatch_fn fn, void* arg);
void webview_set_title(webview_t w, const char* title);
void webview_set_size(webview_t w, int width, int height, int hints);
/* Starts loading `url`; the load proceeds while the event loop runs. */
void webview_navigate(webview_t w, const char* url);

#ifdef __cplusplus
}
#endif

#endif
