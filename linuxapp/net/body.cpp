#include "net/body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <tuple>

namespace orvane::net {

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// What one write gathers: the header's lines one by one (the start line, each field, the end),
// then a body piece or a chunk. Room for a header of some twenty fields is set aside in place,
// and the write is handed a view (it keeps its own copy of whatever sequence it is given), so
// an ordinary message's write allocates nothing for the list.
using GatherBuffers = boost::container::small_vector<asio::const_buffer, 24>;

std::span<const asio::const_buffer> view(const GatherBuffers& buffers) { return {buffers.data(), buffers.size()}; }

// Writes what the socket takes at once, without a trip through the event loop (a small message
// nearly always goes whole), and leaves in `out` only the rest, for an asynchronous write.
void writeWhatFits(AnyStream& stream, GatherBuffers& out, boost::system::error_code& ec) {
  std::size_t written = stream.writeNow(view(out), ec);
  if (ec) {
    return;
  }
  auto sent = out.begin();
  for (; sent != out.end() && written >= sent->size(); ++sent) {
    written -= sent->size();
  }
  out.erase(out.begin(), sent);
  if (!out.empty()) {
    out.front() += written;
  }
}

template <class Buffers>
void appendBuffers(GatherBuffers& out, const Buffers& buffers) {
  for (asio::const_buffer b : beast::buffers_range_ref(buffers)) {
    if (b.size() > 0) {
      out.push_back(b);
    }
  }
}

// Copies every piece of `buffers` into `room` and leaves `out` that one piece, when they fit;
// otherwise `out` gets the pieces themselves.
template <class Buffers>
void gatherInto(GatherBuffers& out, const Buffers& buffers, std::span<char> room) {
  std::size_t size = 0;
  for (asio::const_buffer b : beast::buffers_range_ref(buffers)) {
    if (b.size() > room.size() - size) {
      appendBuffers(out, buffers);
      return;
    }
    std::memcpy(room.data() + size, b.data(), b.size());
    size += b.size();
  }
  out.emplace_back(room.data(), size);
}

http::fields::writer headerWriter(const http::request_header<>& header) {
  return http::fields::writer(header, header.version(), header.method());
}

http::fields::writer headerWriter(const http::response_header<>& header) {
  return http::fields::writer(header, header.version(), header.result_int());
}

}  // namespace

const http::fields& BodyReader::trailers() const {
  static const http::fields none;
  return none;
}

asio::awaitable<Result<std::size_t>> StringBodyReader::read(asio::mutable_buffer buffer) {
  const std::size_t n = std::min(buffer.size(), body_.size() - offset_);
  std::memcpy(buffer.data(), body_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

namespace {

// Reads the stream's next bytes into `buffer` the way Beast's read operations do: as much as
// the buffer has room for, at most one piece. The end of the stream completes a message that
// ends with the connection, cuts one short (http::error::partial_message), and is
// http::error::end_of_stream before a message has begun.
template <bool isRequest>
asio::awaitable<boost::system::error_code> readMore(AnyStream& stream, beast::flat_buffer& buffer,
                                                    StreamParser<isRequest>& parser) {
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kIoPieceBytes)), kNoThrow);
  buffer.commit(n);
  if (ec != asio::error::eof) {
    co_return ec;
  }
  if (!parser.got_some()) {
    co_return http::error::end_of_stream;
  }
  ec = {};
  parser.put_eof(ec);
  co_return ec;
}

}  // namespace

template <bool isRequest>
asio::awaitable<boost::system::error_code> readHeader(AnyStream& stream, beast::flat_buffer& buffer,
                                                      StreamParser<isRequest>& parser) {
  for (;;) {
    boost::system::error_code ec;
    parseBuffered(parser, buffer, ec);
    if (ec != http::error::need_more && (ec || parser.is_header_done())) {
      co_return ec;
    }
    if (auto readEc = co_await readMore(stream, buffer, parser)) {
      co_return readEc;
    }
  }
}

template asio::awaitable<boost::system::error_code> readHeader(AnyStream&, beast::flat_buffer&, StreamParser<true>&);
template asio::awaitable<boost::system::error_code> readHeader(AnyStream&, beast::flat_buffer&, StreamParser<false>&);

template <bool isRequest>
std::optional<Result<std::size_t>> ParserBodyReader<isRequest>::readBuffered(asio::mutable_buffer buffer) {
  while (!parser_.is_done()) {
    auto& body = parser_.get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    boost::system::error_code ec;
    const std::size_t used = parseBuffered(parser_, buffer_, ec);
    const std::size_t got = buffer.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_more && used == 0) {
      return std::nullopt;  // only the network can go on
    }
    if (ec == http::error::need_more || ec == http::error::need_buffer) {
      ec = {};  // some framing was used, or the piece is full: what is left is tried again
    }
    if (ec) {
      lastError_ = ec;
      return fail(systemError(ec));
    }
    if (got > 0) {
      return got;
    }
  }
  return 0;
}

template <bool isRequest>
asio::awaitable<std::optional<Result<std::size_t>>> ParserBodyReader<isRequest>::readInPlace(
    asio::mutable_buffer piece) {
  if (buffer_.size() > 0 || !parser_.is_header_done() || parser_.chunked() || parser_.is_done()) {
    co_return std::nullopt;
  }
  // Never past the body's end: what follows it belongs to the next message.
  const std::size_t room =
      std::min<std::uint64_t>(piece.size(), parser_.content_length_remaining().value_or(piece.size()));
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(piece.data(), room), kNoThrow);
  if (ec == asio::error::eof) {
    ec = {};
    parser_.put_eof(ec);  // ends a body that runs to the connection's end, cuts any other short
  } else if (!ec) {
    auto& body = parser_.get().body();
    body.data = piece.data();
    body.size = n;
    parser_.put(asio::buffer(piece.data(), n), ec);
    body.data = nullptr;
    body.size = 0;
  }
  if (ec) {
    lastError_ = ec;
    co_return fail(systemError(ec));
  }
  co_return n;
}

template <bool isRequest>
asio::awaitable<Result<std::size_t>> ParserBodyReader<isRequest>::read(asio::mutable_buffer buffer) {
  // Bytes already here (a small answer arrives with its header) are parsed at once; the network
  // is waited for only when they make no progress.
  for (;;) {
    if (auto now = readBuffered(buffer)) {
      co_return std::move(*now);
    }
    if (auto now = co_await readInPlace(buffer)) {
      co_return std::move(*now);
    }
    if (const auto ec = co_await readMore(stream_, buffer_, parser_)) {
      lastError_ = ec;
      co_return fail(systemError(ec));
    }
  }
}

template class ParserBodyReader<true>;
template class ParserBodyReader<false>;

asio::awaitable<Result<std::size_t>> PrefixedBody::read(asio::mutable_buffer buffer) {
  if (offset_ < prefix_.size()) {
    const std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
    std::memcpy(buffer.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      std::string().swap(prefix_);  // not held while the rest streams
      offset_ = 0;
    }
    co_return n;
  }
  co_return co_await rest_.read(buffer);
}

asio::awaitable<Status> readWholeBody(BodyReader& body, std::string& into, std::size_t limit) {
  // Each piece is read straight into the string's room (which the caller may have set aside),
  // rather than into a buffer of its own and copied.
  for (;;) {
    const std::size_t had = into.size();
    // Room for the next piece without filling it first: the read writes it, and only what it
    // wrote is kept, so memory past the page's end is never touched.
    into.resize_and_overwrite(had + kIoPieceBytes, [](char*, std::size_t room) { return room; });
    auto n = co_await body.read(asio::buffer(into.data() + had, kIoPieceBytes));
    into.resize(had + (n ? *n : 0));
    if (!n) {
      co_return fail(std::move(n.error()));
    }
    if (*n == 0) {
      co_return Status{};
    }
    const bool tooLarge = *n > limit - had;
    if (tooLarge) {
      Error error = errorf("body larger than {} bytes", limit);
      error.code = std::make_error_code(std::errc::message_size);
      co_return fail(std::move(error));
    }
  }
}

namespace {

// A message whose body, if it has one, is at hand whole: the header and the body leave in one
// write, the body without a copy. The header's lines are gathered into `room` first when they
// fit (they nearly always do), so the write hands the kernel two pieces rather than one per
// line. Speed: each piece of a write costs the kernel some 60 ns on loopback, and a small
// answer's header has fifteen (bench/proxy_vs_nginx.sh, the small answer's CPU per request).
template <bool isRequest>
asio::awaitable<RelayStatus> writeWholeMessage(AnyStream& stream, const http::header<isRequest>& header,
                                               std::string_view body, std::span<char> room) {
  auto head = headerWriter(header);
  GatherBuffers out;
  gatherInto(out, head.get(), room);
  if (!body.empty()) {
    out.emplace_back(body.data(), body.size());
  }
  boost::system::error_code ec;
  writeWhatFits(stream, out, ec);
  if (!ec && !out.empty()) {
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, view(out), kNoThrow);
  }
  if (ec) {
    co_return RelayStatus{.source = {}, .sink = fail(systemError(ec))};
  }
  co_return RelayStatus{};
}

// A message whose body arrives piece by piece, each piece sent on as it comes.
template <bool isRequest>
asio::awaitable<RelayStatus> streamMessage(AnyStream& stream, const http::header<isRequest>& header, BodyReader& body,
                                           Framing framing, std::span<char> scratch) {
  RelayStatus status;
  auto head = headerWriter(header);
  GatherBuffers out;
  appendBuffers(out, head.get());
  bool headerSent = false;
  for (;;) {
    std::size_t n = 0;
    bool ended = false;
    // The header waits for the first piece only when that piece is already here, so a small
    // answer leaves in one write while a slow stream still shows its header at once.
    if (headerSent || body.ready()) {
      const auto into = asio::buffer(scratch.data(), scratch.size());
      auto got = body.readBuffered(into);
      if (!got) {
        got = co_await body.read(into);
      }
      if (!*got) {
        status.source = fail(std::move(got->error()));
        co_return status;
      }
      n = **got;
      ended = n == 0;
    }
    const asio::const_buffer piece(scratch.data(), n);
    std::optional<http::chunk_body<asio::const_buffer>> chunk;
    std::optional<http::chunk_last<http::fields>> last;
    if (framing == Framing::chunked) {
      if (n > 0) {
        chunk.emplace(piece);
        appendBuffers(out, *chunk);
      }
      if (ended) {
        last.emplace(body.trailers());
        appendBuffers(out, *last);
      }
    } else if (n > 0) {
      out.push_back(piece);
    }
    if (!out.empty()) {
      boost::system::error_code ec;
      writeWhatFits(stream, out, ec);
      if (!ec && !out.empty()) {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, view(out), kNoThrow);
      }
      out.clear();
      if (ec) {
        status.sink = fail(systemError(ec));
        co_return status;
      }
    }
    headerSent = true;
    if (ended) {
      co_return status;
    }
  }
}

}  // namespace

// Not a coroutine itself: it picks the one that does the writing, so that a message held whole
// (nearly every one) costs a coroutine frame small enough for Asio to recycle.
template <bool isRequest>
asio::awaitable<RelayStatus> writeMessage(AnyStream& stream, const http::header<isRequest>& header, BodyReader* body,
                                          Framing framing, std::span<char> scratch) {
  std::optional<std::string_view> whole;
  if (body != nullptr && (framing == Framing::length || framing == Framing::close)) {
    whole = body->takeWhole();
  }
  if (framing == Framing::none || body == nullptr || whole) {
    return writeWholeMessage(stream, header, whole.value_or(std::string_view()), scratch);
  }
  return streamMessage(stream, header, *body, framing, scratch);
}

template asio::awaitable<RelayStatus> writeMessage<true>(AnyStream&, const http::header<true>&, BodyReader*, Framing,
                                                         std::span<char>);
template asio::awaitable<RelayStatus> writeMessage<false>(AnyStream&, const http::header<false>&, BodyReader*, Framing,
                                                          std::span<char>);

}  // namespace orvane::net
