/*
 * Opens a connection to an origin: TCP to the site or its outbound proxy, then a CONNECT tunnel if
 * an https origin lies behind a proxy, then TLS for https. The order matters, since the handshake
 * must run through the tunnel with the site itself. Each step returns its failure as an error that
 * names the host or proxy concerned, and the stream's destructor closes the socket on the way out.
 * The result carries its pool key, ready to be kept for later requests.
 */
#include "net/dial.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <cstdint>

#include "net/close_on_exec.h"
#include "net/tls.h"

namespace orvane::net {

namespace {

namespace ssl = asio::ssl;

// Makes an Asio operation return its error code in a tuple instead of throwing it, so that callers
// here can add context or try the next address.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// One connection attempt on a socket opened close-on-exec (Asio's connect would open it
// without).
asio::awaitable<boost::system::error_code> connectCloseOnExec(beast::tcp_stream& stream,
                                                              const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  // An earlier attempt that failed leaves its socket open, and openCloseOnExec needs a closed one.
  // The error of this close does not matter and is overwritten.
  stream.socket().close(ec);
  openCloseOnExec(stream.socket(), endpoint.protocol(), ec);
  if (!ec) {
    std::tie(ec) = co_await stream.async_connect(endpoint, kNoThrow);
  }
  co_return ec;
}

// Hands the connected socket's descriptor back to the reactor as if it were new. The wait for
// the connect left the socket watched for writability for good, so every acknowledgement from
// the site would wake the thread; watched afresh, it wakes it only for what the site sends (a
// write that has to wait asks for writability again).
Status watchAfresh(tcp::socket& socket) {
  boost::system::error_code ec;
  // The protocol has to be read before release(), which leaves the socket object without a
  // descriptor to ask.
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) {
    return fail(systemError(ec));
  }
  // From here until assign succeeds the descriptor has no owner but this function, hence the
  // explicit close below. No operation may be pending on the socket, because release() cancels it.
  const auto fd = socket.release(ec);
  if (ec) {
    return fail(systemError(ec));
  }
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return fail(systemError(ec));
  }
  return {};
}

asio::awaitable<Result<beast::tcp_stream>> dial(const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // The deadline is set once, so all addresses tried share it instead of getting a fresh one each.
  // It also stays in force after dial returns, until openConnection lifts it.
  stream.expires_after(kConnectTimeout);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  // A literal IP address is connected to directly, without asking the resolver.
  if (!ec) {
    std::uint16_t portNumber = 0;
    std::from_chars(port.data(), port.data() + port.size(), portNumber);
    ec = co_await connectCloseOnExec(stream, tcp::endpoint(address, portNumber));
  } else {
    tcp::resolver resolver(ex);
    auto [resolveEc, results] = co_await resolver.async_resolve(host, port, kNoThrow);
    if (resolveEc) {
      co_return fail(wrapf(systemError(resolveEc), "could not resolve {}", host));
    }
    // Starting with an error lets the loop run its first pass, and is the answer if the resolver
    // returned no addresses.
    ec = asio::error::host_not_found;
    // Stops at the first address that connects. A timeout ends it too, since the shared deadline
    // has then passed for the remaining addresses as well.
    for (auto it = results.begin(); ec && ec != beast::error::timeout && it != results.end(); ++it) {
      ec = co_await connectCloseOnExec(stream, it->endpoint());
    }
  }
  if (ec) {
    co_return fail(wrapf(systemError(ec), "could not connect to {}", hostPort(host, port)));
  }
  // Small writes go out at once instead of waiting for earlier ones to be acknowledged. A failure
  // to set this does not fail the dial.
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (auto watched = watchAfresh(stream.socket()); !watched) {
    co_return fail(wrapf(std::move(watched.error()), "could not connect to {}", hostPort(host, port)));
  }
  co_return std::move(stream);
}

// Asks an HTTP proxy for a tunnel to the origin (for https targets).
asio::awaitable<Status> openTunnel(beast::tcp_stream& stream, const Origin& origin, const OutboundProxy& proxy) {
  // The target and the Host field are both "host:port", such as "example.com:443"; CONNECT takes
  // no path.
  const std::string target = hostPort(origin.host, origin.port);
  http::request<http::empty_body> connect{http::verb::connect, target, 11};
  connect.set(http::field::host, target);
  if (!proxy.authorization.empty()) {
    connect.set(http::field::proxy_authorization, proxy.authorization);
  }
  auto [writeEc, written] = co_await http::async_write(stream, connect, kNoThrow);
  if (writeEc) {
    co_return fail(wrapf(systemError(writeEc), "could not reach outbound proxy {}", hostPort(proxy.host, proxy.port)));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a tunnel's answer has no body
  auto [readEc, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (readEc) {
    co_return fail(
        wrapf(systemError(readEc), "could not read the answer of outbound proxy {}", hostPort(proxy.host, proxy.port)));
  }
  const auto& answer = parser.get();
  if (answer.result_int() != 200) {
    co_return fail(errorf("outbound proxy {} refused the tunnel to {}: {} {}", hostPort(proxy.host, proxy.port), target,
                          answer.result_int(), std::string_view(answer.reason())));
  }
  // The client speaks first in TLS, so nothing should follow the answer yet. Bytes read past the
  // header sit in this local buffer and would be lost to the handshake.
  if (buffer.size() > 0) {
    co_return fail(errorf("outbound proxy {} sent data before the tunnel opened", hostPort(proxy.host, proxy.port)));
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> openConnection(const Origin& origin,
                                                                    const std::optional<OutboundProxy>& proxy,
                                                                    const std::string& poolKey,
                                                                    asio::ssl::context* tls) {
  const std::string& dialHost = proxy ? proxy->host : origin.host;
  const std::string& dialPort = proxy ? proxy->port : origin.port;
  auto tcpStream = co_await dial(dialHost, dialPort);
  if (!tcpStream) {
    co_return fail(std::move(tcpStream.error()));
  }
  // A plain http origin needs no tunnel: its requests go to the proxy over this same connection.
  if (proxy && origin.scheme == "https") {
    if (auto tunnel = co_await openTunnel(*tcpStream, origin, *proxy); !tunnel) {
      co_return fail(std::move(tunnel.error()));
    }
  }
  // Lifted only now, so that the tunnel's request and answer run under what is left of the connect
  // deadline.
  tcpStream->expires_never();
  std::shared_ptr<Connection> conn;
  if (origin.scheme == "https") {
    // `tls` is dereferenced for https origins alone, so it may be null for http but never here.
    TlsStream stream(std::move(*tcpStream), *tls);
    // Given the origin's host even behind a proxy, because the far end of the tunnel is the site.
    // It has to come before the handshake that uses these settings.
    if (auto prepared = prepareClientTls(stream, origin.host); !prepared) {
      co_return fail(std::move(prepared.error()));
    }
    stream.next_layer().expires_after(kTlsHandshakeTimeout);
    auto [handshakeEc] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
    if (handshakeEc) {
      co_return fail(
          wrapf(systemError(handshakeEc), "TLS handshake with {} failed", hostPort(origin.host, origin.port)));
    }
    // Without this the handshake's deadline would go on to cut off later requests on the
    // connection.
    stream.next_layer().expires_never();
    conn = std::make_shared<Connection>(AnyStream(std::move(stream)));
  } else {
    conn = std::make_shared<Connection>(AnyStream(std::move(*tcpStream)));
  }
  // Pool::put files the connection under this key, so it must be the one that later requests look
  // up with take().
  conn->key = poolKey;
  co_return conn;
}

}  // namespace orvane::net
