// Permissions: the community's notifications are allowed for the community's own origin (the
// only origin its view shows as the community), and nothing else is granted: not to another
// origin, not to the selection page, and no camera, microphone or location to anyone.
#include <cstring>

#include "window/desktop_parts.h"

namespace orvane {

namespace {

void allowOwnNotifications(WebKitWebContext* context, gpointer data) {
  const auto& desktop = *static_cast<DesktopWindow*>(data);
  if (desktop.pageOrigin.empty()) {
    webkit_web_context_initialize_notification_permissions(context, nullptr, nullptr);
    return;
  }
  WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(desktop.pageOrigin.c_str());
  GList* allowed = g_list_append(nullptr, own);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(own);
}

gboolean onPermissionRequest(WebKitWebView* web, WebKitPermissionRequest* request, gpointer data) {
  const auto& desktop = *static_cast<DesktopWindow*>(data);
  // The engine itself refuses a frame of another origin inside the page, so a notification
  // request that reaches this point comes from the page itself: granted while that page is
  // the community's own.
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && !desktop.pageOrigin.empty() &&
      originOf(webkit_web_view_get_uri(web)) == desktop.pageOrigin) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  const char* kind = G_OBJECT_TYPE_NAME(request);
  desktop.setup.log(std::string("refused a permission request: ") + kind);
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

void connectPermissions(DesktopWindow& desktop) {
  WebKitWebContext* context = webkit_web_view_get_context(desktop.web);
  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(allowOwnNotifications), &desktop);
  allowOwnNotifications(context, &desktop);
  g_signal_connect(desktop.web, "permission-request", G_CALLBACK(onPermissionRequest), &desktop);
  g_signal_connect(desktop.web, "destroy", G_CALLBACK(+[](GtkWidget* web, gpointer data) {
                     g_signal_handlers_disconnect_by_func(webkit_web_view_get_context(WEBKIT_WEB_VIEW(web)),
                                                          reinterpret_cast<gpointer>(allowOwnNotifications), data);
                   }),
                   &desktop);
}

void enableSpelling(DesktopWindow& desktop) {
  // The member's languages as the locale names them ("de_AT.UTF-8" gives "de_AT", then "de");
  // the spell checker skips those it has no dictionary for.
  GPtrArray* languages = g_ptr_array_new_with_free_func(g_free);
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
    if (std::strpbrk(*name, ".@") == nullptr && g_strcmp0(*name, "C") != 0 && g_strcmp0(*name, "POSIX") != 0) {
      g_ptr_array_add(languages, g_strdup(*name));
    }
  }
  if (languages->len == 0) {
    g_ptr_array_add(languages, g_strdup("en_US"));
  }
  g_ptr_array_add(languages, nullptr);
  WebKitWebContext* context = webkit_web_view_get_context(desktop.web);
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  webkit_web_context_set_spell_checking_languages(context, reinterpret_cast<const char* const*>(languages->pdata));
  g_ptr_array_unref(languages);
}

}  // namespace orvane
