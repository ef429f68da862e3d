// Downloads: an answer the engine cannot show, an attachment or a download link is saved in
// the member's download directory under the name the site suggests, cut down to a plain file
// name (no directory from the site is trusted) and never over an existing file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "window/desktop_parts.h"
#include "window/download_names.h"
#include "window/notifications.h"

namespace orvane {

namespace {

// What one download needs after the window may have gone.
struct DownloadJob {
  DownloadJob(WindowLog log, GtkWindow* window) : log(std::move(log)) { g_weak_ref_init(&this->window, window); }
  ~DownloadJob() { g_weak_ref_clear(&window); }
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;

  WindowLog log;
  std::string name;   // the file name chosen in the download directory
  GWeakRef window{};  // for the attention hint, while it is open
};

// Creates the file under the first free name, so that two downloads of one name at once can
// never pick the same one; the engine then writes into it. Returns the name, or "" on failure.
std::string reserveFile(const std::string& dir, const std::string& name, std::string& error) {
  for (int n = 0; n < 1000; ++n) {
    std::string candidate = numberedName(name, n);
    std::string path = dir;
    path += '/';
    path += candidate;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) {
      error = g_strerror(errno);
      return {};
    }
  }
  error = "no free file name";
  return {};
}

void notifyDesktop(DownloadJob& job, const std::string& summary, const std::string& name) {
  sendDesktopNotification(DesktopNotice{summary, name, "folder-download", {}, {}});
  if (auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&job.window)); window != nullptr) {
    drawAttention(window);
    g_object_unref(window);
  }
}

gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& job = *static_cast<DownloadJob*>(data);
  const std::string dir = downloadDirectory();
  g_mkdir_with_parents(dir.c_str(), 0755);
  std::string error;
  job.name = reserveFile(dir, plainFileName(suggested != nullptr ? suggested : ""), error);
  if (job.name.empty()) {
    job.log("download failed: " + plainFileName(suggested != nullptr ? suggested : "") + ": " + error);
    webkit_download_cancel(download);
    return TRUE;
  }
  char* uri = g_filename_to_uri((dir + "/" + job.name).c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, TRUE);  // the empty file reserved above
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void onFinished(WebKitDownload* /*download*/, gpointer data) {
  auto& job = *static_cast<DownloadJob*>(data);
  if (job.name.empty()) {
    return;  // failed already
  }
  job.log("download finished: " + job.name);
  notifyDesktop(job, "Download finished", job.name);
}

void onFailed(WebKitDownload* download, GError* error, gpointer data) {
  auto& job = *static_cast<DownloadJob*>(data);
  const std::string name = job.name;
  job.name.clear();  // "finished" follows "failed"
  if (name.empty()) {
    return;
  }
  job.log("download failed: " + name + ": " + error->message);
  notifyDesktop(job, "Download failed", name);
  // A partly written file must not look like a complete one.
  if (const char* destination = webkit_download_get_destination(download); destination != nullptr) {
    if (char* path = g_filename_from_uri(destination, nullptr, nullptr); path != nullptr) {
      ::unlink(path);
      g_free(path);
    }
  }
}

void freeJob(gpointer data, GClosure* /*closure*/) { delete static_cast<DownloadJob*>(data); }

void onDownloadStarted(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer data) {
  const auto& desktop = *static_cast<DesktopWindow*>(data);
  auto* job = new DownloadJob(desktop.setup.log, desktop.window);
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(onDecideDestination), job, freeJob, GConnectFlags{});
  g_signal_connect(download, "failed", G_CALLBACK(onFailed), job);
  g_signal_connect(download, "finished", G_CALLBACK(onFinished), job);
}

bool isAttachment(const char* disposition) {
  if (disposition == nullptr) {
    return false;
  }
  while (g_ascii_isspace(*disposition)) {
    ++disposition;
  }
  return g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

}  // namespace

std::string downloadDirectory() {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (special != nullptr && *special != '\0') {
    return special;
  }
  return std::string(g_get_home_dir()) + "/Downloads";
}

void connectDownloads(DesktopWindow& desktop) {
  WebKitWebContext* context = webkit_web_view_get_context(desktop.web);
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), &desktop);
  // The context outlives the view it came with (another view of the same community uses it).
  g_signal_connect(desktop.web, "destroy", G_CALLBACK(+[](GtkWidget* web, gpointer data) {
                     g_signal_handlers_disconnect_by_func(webkit_web_view_get_context(WEBKIT_WEB_VIEW(web)),
                                                          reinterpret_cast<gpointer>(onDownloadStarted), data);
                   }),
                   &desktop);
}

bool downloadInstead(const PolicyQuestion& question) {
  if (question.type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return false;
  }
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(question.decision);
  SoupMessageHeaders* headers =
      webkit_uri_response_get_http_headers(webkit_response_policy_decision_get_response(response));
  const char* disposition = headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (isAttachment(disposition) || !webkit_response_policy_decision_is_mime_type_supported(response)) {
    webkit_policy_decision_download(question.decision);
    return true;
  }
  return false;
}

}  // namespace orvane
