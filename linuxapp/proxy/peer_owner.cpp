/*
 * Finds the uid behind a loopback TCP connection by looking up the peer's socket in the kernel. A
 * netlink query for the exact address pair comes first; its uid, or its answer that the socket
 * does not exist, is final, while another failure leads to a scan of the /proc/net text tables.
 * Both lookups take `peer` as the socket's own end and `local` as its remote end, and both report
 * a missing socket as no_such_process.
 */
#include "proxy/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/text.h"

namespace orvane {

namespace {

using tcp = boost::asio::ip::tcp;

// Closes the descriptor on whichever return path is taken; the negative value of a failed socket()
// is left alone.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

Error peerGone() { return systemError(std::make_error_code(std::errc::no_such_process)); }

// Keeps the bytes in network order, as the diagnostics request needs them. An IPv4 address fills
// only the first word; the other three keep the zeros they were initialized with.
void copyAddress(const boost::asio::ip::address& address, std::uint32_t (&into)[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&into[0], bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&into[0], bytes.data(), bytes.size());
  }
}

// One exact lookup through NETLINK_SOCK_DIAG: the socket whose own end is `peer` and whose
// other end is `local`.
Result<uid_t> ownerFromSocketDiag(const tcp::endpoint& local, const tcp::endpoint& peer) {
  const Fd netlink{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (netlink.fd < 0) {
    return fail(systemError(errno));
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state: with all bits set, the state does not narrow the lookup.
  message.request.idiag_states = ~0U;
  // The peer's port and address are the source because the socket sought is the other end's.
  // Swapped, the query would describe our own socket and yield our own uid.
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  copyAddress(peer.address(), message.request.id.idiag_src);
  copyAddress(local.address(), message.request.id.idiag_dst);
  // No cookie is known for the socket, so the match rests on addresses and ports.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail(systemError(errno));
  }
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  const ssize_t n = ::recv(netlink.fd, reply.data(), reply.size(), 0);
  if (n < 0) {
    return fail(systemError(errno));
  }
  const auto* answer = reinterpret_cast<const nlmsghdr*>(reply.data());
  if (!NLMSG_OK(answer, static_cast<unsigned>(n))) {
    return fail(makeError("short socket diagnostics answer"));
  }
  if (answer->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
    // Netlink carries errors as negated errno values. ENOENT becomes no_such_process, which keeps
    // the caller from going on to the /proc tables.
    if (error->error == -ENOENT) {
      return fail(peerGone());
    }
    return fail(systemError(-error->error));
  }
  // The length is checked before the cast, so that the uid is read only from a complete
  // inet_diag_msg.
  if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY || answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return fail(makeError("unexpected socket diagnostics answer"));
  }
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(answer))->idiag_uid;
}

// "0100007F:1F90" as the kernel writes an IPv4 end in /proc/net/tcp (the address in the
// machine's byte order), or the 32 hex digits of an IPv6 address in /proc/net/tcp6.
std::string procEndpoint(const tcp::endpoint& end) {
  std::string text;
  // Loads four network-order bytes as a machine word and prints its value: on a little-endian
  // machine 7F 00 00 01 gives 0100007F.
  const auto appendWord = [&text](const unsigned char* bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    text += fmt::format("{:08X}", word);
  };
  if (end.address().is_v4()) {
    appendWord(end.address().to_v4().to_bytes().data());
  } else {
    const auto bytes = end.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      appendWord(bytes.data() + i);
    }
  }
  return text + fmt::format(":{:04X}", end.port());
}

Result<uid_t> ownerFromProcNet(const tcp::endpoint& local, const tcp::endpoint& peer) {
  const char* table = peer.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) {
    return fail(errorf("could not read {}", table));
  }
  const std::string peerEnd = procEndpoint(peer);
  const std::string localEnd = procEndpoint(local);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, ownEnd, otherEnd, state, queues, timer, retransmits;
    uid_t uid = 0;
    // The uid is the eighth column, so the seven before it are read to reach it; a line that does
    // not parse that far is skipped.
    if (fields >> slot >> ownEnd >> otherEnd >> state >> queues >> timer >> retransmits >> uid && ownEnd == peerEnd &&
        otherEnd == localEnd) {
      return uid;
    }
  }
  return fail(peerGone());
}

}  // namespace

Result<uid_t> loopbackPeerOwner(const tcp::endpoint& local, const tcp::endpoint& peer) {
  auto owner = ownerFromSocketDiag(local, peer);
  if (owner || owner.error().is(std::errc::no_such_process)) {
    return owner;
  }
  // A kernel without the diagnostics module still has the text tables.
  return ownerFromProcNet(local, peer);
}

}  // namespace orvane
