// Message bodies that stream: a reader hands a body on piece by piece as it arrives, and
// writeMessage sends a header and such a body in the framing that the receiving side needs.
// Nothing here holds more than one piece of a body in memory.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "net/any_stream.h"

namespace orvane::net {

namespace http = beast::http;

// The size of one read or write of a connection's bytes or a body's pieces. Every connection's
// read buffer reserves this much up front and keeps it: Beast sizes a read by the buffer's
// free capacity, so a buffer left to grow by itself is read 512 bytes at a time.
inline constexpr std::size_t kIoPieceBytes = 64 * 1024;

// A message body arriving piece by piece.
class BodyReader {
 public:
  BodyReader() = default;
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;
  virtual ~BodyReader() = default;

  // Copies the next piece into `buffer`: its size, 0 once the body has ended, or the error.
  virtual asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) = 0;
  // The same as read() when its answer is already here, without a trip through the event loop;
  // nothing (and nothing taken) when read() would wait for the network.
  virtual std::optional<Result<std::size_t>> readBuffered(asio::mutable_buffer /*buffer*/) { return std::nullopt; }
  // True when the next read can be answered without waiting for the network.
  [[nodiscard]] virtual bool ready() const { return false; }
  // The trailer fields; complete once read() has returned 0.
  [[nodiscard]] virtual const http::fields& trailers() const;
  // The rest of the body when it is all in memory already, which then counts as read: a writer
  // sends it as it lies instead of piece by piece. Stays valid while the reader lives.
  virtual std::optional<std::string_view> takeWhole() { return std::nullopt; }
};

// Beast's parser, except that a field too long for Beast's field store (64 KiB) is the error
// http::error::header_limit instead of an exception thrown out of the I/O thread, and that body
// bytes put where the body already points (read straight into the piece) are taken as they lie.
template <bool isRequest>
class StreamParser : public http::parser<isRequest, http::buffer_body> {
 public:
  static constexpr std::size_t kMaxFieldBytes = 65000;

 private:
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameString.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    this->get().insert(name, nameString, value);
  }

  // What http::buffer_body does with body bytes, without copying bytes onto themselves.
  std::size_t on_body_impl(beast::string_view bytes, beast::error_code& ec) override {
    auto& piece = this->get().body();
    if (piece.data == nullptr) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(piece.size, bytes.size());
    if (bytes.data() != piece.data) {
      std::memcpy(piece.data, bytes.data(), n);
    }
    piece.data = static_cast<char*>(piece.data) + n;
    piece.size -= n;
    ec = n == bytes.size() ? beast::error_code() : beast::error_code(http::error::need_buffer);
    return n;
  }
};

// Feeds the bytes already in `buffer` to `parser` and drops what it used, as Beast's read
// operations do before they read, but without their trip through the event loop. Returns the
// bytes used; `ec` is the parser's verdict (need_more: the bytes here are not enough).
template <bool isRequest>
std::size_t parseBuffered(StreamParser<isRequest>& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  ec = {};
  if (buffer.size() == 0) {
    ec = http::error::need_more;
    return 0;
  }
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  return used;
}

// Reads until `parser` holds a whole header: the bytes already in `buffer` first, then the
// stream's. Fails as Beast's http::async_read_header does.
template <bool isRequest>
asio::awaitable<boost::system::error_code> readHeader(AnyStream& stream, beast::flat_buffer& buffer,
                                                      StreamParser<isRequest>& parser);

// A body held in memory.
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string body) : body_(std::move(body)) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override;
  [[nodiscard]] bool ready() const override { return true; }
  std::optional<std::string_view> takeWhole() override {
    return std::string_view(body_).substr(std::exchange(offset_, body_.size()));
  }

 private:
  std::string body_;
  std::size_t offset_ = 0;
};

// Bytes already taken from a body, then the rest of that body: a body that was partly read
// can still be passed on whole. `rest` must outlive this reader.
class PrefixedBody final : public BodyReader {
 public:
  PrefixedBody(std::string prefix, BodyReader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override;
  [[nodiscard]] bool ready() const override { return offset_ < prefix_.size() || rest_.ready(); }
  [[nodiscard]] const http::fields& trailers() const override { return rest_.trailers(); }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  BodyReader& rest_;
};

// The body of a message whose header `parser` has read from `stream`. The caller moves the
// header out of the parser first (parser.get().base()): the fields that the parser adds
// afterwards are the trailers.
template <bool isRequest>
class ParserBodyReader final : public BodyReader {
 public:
  using Parser = StreamParser<isRequest>;
  ParserBodyReader(AnyStream& stream, beast::flat_buffer& buffer, Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override;
  std::optional<Result<std::size_t>> readBuffered(asio::mutable_buffer buffer) override;
  [[nodiscard]] bool ready() const override { return parser_.is_done() || buffer_.size() > 0; }
  [[nodiscard]] const http::fields& trailers() const override { return parser_.get().base(); }
  [[nodiscard]] bool done() const { return parser_.is_done(); }
  // The error of the last read that failed.
  [[nodiscard]] boost::system::error_code lastError() const { return lastError_; }

 private:
  // Reads from the stream straight into `piece` when every byte that can come next is body
  // (no chunk framing, nothing buffered), so large bodies are not copied once more in memory;
  // nothing when the next bytes must go through the connection's buffer.
  asio::awaitable<std::optional<Result<std::size_t>>> readInPlace(asio::mutable_buffer piece);

  AnyStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  boost::system::error_code lastError_;
};

// Reads a whole body into `into`; more than `limit` bytes is an error that carries
// std::errc::message_size. After an error `into` holds what was read before it: past the
// limit, that is the limit and at most one more piece, so nothing read is lost and the rest
// can still follow (PrefixedBody).
asio::awaitable<Status> readWholeBody(BodyReader& body, std::string& into,
                                      std::size_t limit = std::numeric_limits<std::size_t>::max());

// How a body is delimited on the wire.
enum class Framing {
  none,     // the message has no body
  length,   // "Content-Length", set in the header by the caller
  chunked,  // "Transfer-Encoding: chunked", set in the header by the caller; trailers at the end
  close,    // the body ends when the connection closes (HTTP/1.0 peers)
};

// What went wrong while relaying a message: reading its body, or writing to the peer.
struct RelayStatus {
  Status source;
  Status sink;
  [[nodiscard]] bool ok() const { return source && sink; }
};

// Writes the header (serialised by Beast) and then the body, each piece as soon as it arrives,
// so that event streams reach the peer event by event. The header goes out together with the
// first piece when that piece is already at hand, in one write. `scratch` holds one piece; a
// message whose body is at hand whole (or that has none) gathers its header there.
template <bool isRequest>
asio::awaitable<RelayStatus> writeMessage(AnyStream& stream, const http::header<isRequest>& header, BodyReader* body,
                                          Framing framing, std::span<char> scratch);

}  // namespace orvane::net
