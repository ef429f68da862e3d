// One window per configuration directory. The first launch holds an advisory lock on a file in
// that directory for as long as it runs (the kernel releases it when the process ends, so a
// crashed instance never blocks the next start) and listens on a socket beside it; a later
// launch finds the lock taken, asks the first through the socket to bring its window to the
// front, and ends.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "window/desktop_parts.h"

namespace orvane {

class WindowInstance {
 public:
  WindowInstance(int lockFd, int dirFd, int listenFd) : lockFd_(lockFd), dirFd_(dirFd), listenFd_(listenFd) {}
  WindowInstance(const WindowInstance&) = delete;
  WindowInstance& operator=(const WindowInstance&) = delete;
  ~WindowInstance() {
    stopListening();
    ::unlinkat(dirFd_, kSocketName, 0);
    ::close(listenFd_);
    ::close(dirFd_);
    ::close(lockFd_);  // last: the lock covers the socket's removal
  }

  static constexpr const char* kLockName = "instance.lock";
  static constexpr const char* kSocketName = "instance.sock";

  int listenFd() const { return listenFd_; }
  void setSource(guint source) { source_ = source; }
  void stopListening() {
    if (source_ != 0) {
      g_source_remove(source_);
      source_ = 0;
    }
  }
  webview_t view = nullptr;
  WindowLog log;

 private:
  int lockFd_;
  int dirFd_;
  int listenFd_;
  guint source_ = 0;
};

namespace {

void deleteInstance(WindowInstance* instance) { delete instance; }

// The socket's address through the directory's descriptor: short enough for sun_path however
// deep the configuration directory lies.
sockaddr_un socketAddress(int dirFd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (void)std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dirFd,
                      WindowInstance::kSocketName);
  return address;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Asks the running instance to come forward; true once it has read the request.
bool askFirstToRaise(int dirFd) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const sockaddr_un address = socketAddress(dirFd);
  bool asked =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::write(fd, "raise\n", 6) == 6;
  if (asked) {
    char reply = 0;
    asked = ::read(fd, &reply, 1) == 1;  // the first answers once the window was raised
  }
  ::close(fd);
  return asked;
}

int listenOn(int dirFd, std::string& error) {
  ::unlinkat(dirFd, WindowInstance::kSocketName, 0);  // left by an instance that crashed
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errnoText("could not create the instance socket");
    return -1;
  }
  const sockaddr_un address = socketAddress(dirFd);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::fchmodat(dirFd, WindowInstance::kSocketName, 0600, 0) == 0;  // only the member may ask
  if (!bound || ::listen(fd, 8) != 0) {
    error = errnoText("could not listen on the instance socket");
    ::close(fd);
    return -1;
  }
  return fd;
}

gboolean onLaterLaunch(gint fd, GIOCondition /*condition*/, gpointer data) {
  auto& instance = *static_cast<WindowInstance*>(data);
  const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    return G_SOURCE_CONTINUE;
  }
  // The request is one short line; a peer that sends nothing within a moment is dropped.
  timeval timeout{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char request[16] = {};
  if (::read(client, request, sizeof request) > 0 && std::strncmp(request, "raise\n", 6) == 0) {
    if (GtkWindow* window = webviewGtkWindow(instance.view); window != nullptr) {
      gtk_window_present(window);
      instance.log("a second launch brought the window to the front");
    }
    (void)!::write(client, "1", 1);
  }
  ::close(client);
  return G_SOURCE_CONTINUE;
}

}  // namespace

InstanceClaim claimWindowInstance(const std::string& stateDir) {
  InstanceClaim claim;
  const int dirFd = ::open(stateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    claim.error = errnoText(("could not open " + stateDir).c_str());
    return claim;
  }
  const int lockFd = ::openat(dirFd, WindowInstance::kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    claim.error = errnoText(("could not open " + stateDir + "/" + WindowInstance::kLockName).c_str());
    ::close(dirFd);
    return claim;
  }
  // A running instance that is just ending may hold the lock a moment longer than it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      claim.error = errnoText("could not lock the instance file");
      break;
    }
    if (askFirstToRaise(dirFd)) {
      claim.raisedOther = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      claim.error = "another instance holds the configuration directory and does not answer";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (claim.raisedOther || !claim.error.empty()) {
    ::close(lockFd);
    ::close(dirFd);
    return claim;
  }
  const int listenFd = listenOn(dirFd, claim.error);
  if (listenFd < 0) {
    ::close(lockFd);
    ::close(dirFd);
    return claim;
  }
  claim.instance = {new WindowInstance(lockFd, dirFd, listenFd), deleteInstance};
  return claim;
}

void raiseOnLaterLaunch(webview_t view, WindowInstance& instance, WindowLog log) {
  instance.view = view;
  instance.log = std::move(log);
  instance.setSource(g_unix_fd_add(instance.listenFd(), G_IO_IN, onLaterLaunch, &instance));
  // Once the window is gone nothing may reach it; a later launch waits for the lock instead.
  g_signal_connect_swapped(webviewGtkWindow(view), "destroy",
                           G_CALLBACK(+[](WindowInstance* self) { self->stopListening(); }), &instance);
}

}  // namespace orvane
