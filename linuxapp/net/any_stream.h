// One stream type for plain TCP and TLS connections, so that the HTTP relay code is written
// once: the window's connection is always plain, a site's connection is either.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "net/tls.h"

namespace orvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyStream(beast::tcp_stream tcp) : stream_(std::move(tcp)) {}
  explicit AnyStream(TlsStream tls) : stream_(std::move(tls)) {}

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, stream_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
        },
        token, buffers);
  }

  [[nodiscard]] bool isTls() const { return std::holds_alternative<TlsStream>(stream_); }
  tcp::socket& socket();
  beast::tcp_stream& tcpStream();

  // Closes the socket at once; pending operations end with an error. Safe to call twice.
  void close();
  // Writes what a plain TCP socket takes at once, without waiting: the bytes written, 0 when it
  // would have to wait or the stream is TLS (whose bytes go through the TLS layer). Spares a
  // small message the trip through the event loop.
  std::size_t writeNow(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec);
  // Reads what a plain TCP socket holds, without waiting: the bytes read, 0 when it would have to
  // wait or the stream is TLS. The end of the stream is asio::error::eof.
  std::size_t readNow(asio::mutable_buffer buffer, boost::system::error_code& ec);
  // True while the peer has neither closed nor sent anything unasked: a cheap check before
  // an idle connection is used again.
  [[nodiscard]] bool idleAndOpen();

 private:
  // The plain TCP socket in non-blocking mode for plain reads and writes; null for TLS.
  tcp::socket* nonBlockingPlainSocket(boost::system::error_code& ec);

  std::variant<beast::tcp_stream, TlsStream> stream_;
};

// Joins two streams after a protocol switch: bytes flow both ways, starting with what each
// side had already buffered, until either side closes; then both are closed.
asio::awaitable<void> joinStreams(AnyStream& a, beast::flat_buffer& aBuffered, AnyStream& b,
                                  beast::flat_buffer& bBuffered);

}  // namespace orvane::net
