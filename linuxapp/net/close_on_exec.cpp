/*
 * Gets a descriptor that carries the close-on-exec flag from the very system call that makes it,
 * then hands it to the Asio object, so no helper process can start between the two steps and
 * inherit it. A failed system call or assign comes back in `ec`.
 */
#include "net/close_on_exec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::net {

namespace {

using tcp = boost::asio::ip::tcp;

int openSocket(const tcp& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
  }
  return fd;
}

// The descriptor belongs to the Asio object once assign succeeds; after a failure it is still
// ours, and closing it here prevents a leak.
template <class Socket>
void adopt(Socket& socket, const tcp& protocol, int fd, boost::system::error_code& ec) {
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
  }
}

}  // namespace

void openCloseOnExec(tcp::socket& socket, const tcp& protocol, boost::system::error_code& ec) {
  const int fd = openSocket(protocol, ec);
  if (fd >= 0) {
    adopt(socket, protocol, fd, ec);
  }
}

void openCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol, boost::system::error_code& ec) {
  const int fd = openSocket(protocol, ec);
  if (fd < 0) {
    return;
  }
  adopt(acceptor, protocol, fd, ec);
  if (!ec) {
    // accept4 is called directly on this descriptor, so on a blocking one it would hold the thread
    // until a client came.
    acceptor.non_blocking(true, ec);
  }
}

void acceptCloseOnExec(tcp::acceptor& acceptor, tcp::socket& socket, boost::system::error_code& ec) {
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  adopt(socket, acceptor.local_endpoint(ec).protocol(), fd, ec);
}

}  // namespace orvane::net
