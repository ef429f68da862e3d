#include "proxy/window_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <tuple>

#include "community/names.h"
#include "core/text.h"
#include "net/field_lines.h"
#include "proxy/answer_writer.h"
#include "proxy/handler.h"
#include "proxy/local_route.h"
#include "proxy/oversized_request_page.h"
#include "proxy/rules.h"

namespace orvane {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxRequestHeaderBytes = 1024 * 1024;

// What the checks of a request's header decided.
struct Admission {
  std::optional<http::status> refusal;  // the status the request is refused with
  bool expectsContinue = false;         // the window waits for "100 Continue"
};

// The checks a request's header passes before it is handled: its framing, its target (parsed
// into `url`), and an "Expect" that the proxy can meet.
Admission checkRequest(const http::request_header<>& header, boost::urls::url& url) {
  const bool parsed = parseLenientURL(header.target(), url).has_value();
  if (requestFramingProblem(header) || !parsed) {
    return {.refusal = http::status::bad_request};
  }
  Admission admission;
  if (const auto* expect = net::firstFieldLine(header, http::field::expect); expect != nullptr) {
    if (header.version() < 11 || !equalsIgnoreAsciiCase(trimAsciiSpace(expect->value()), "100-continue")) {
      return {.refusal = http::status::expectation_failed};
    }
    admission.expectsContinue = true;
  }
  return admission;
}

// How a connection ends after `ec`: an aborted operation (shutdown) is silence; the window
// closing its side is a clean end, answered by closing ours.
void endAfterReadError(net::AnyStream& stream, const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) {
    return;
  }
  boost::system::error_code ignored;
  if (ec == http::error::end_of_stream || ec == asio::error::eof) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// A header over the limit, as a community that stored too many cookies causes on every request:
// the proxy address answers its selection page all the same, and a community's origin a page
// that offers to clear that community's site data. Neither reads anything of the request.
asio::awaitable<void> answerOversizedRequest(WindowConnection& conn) {
  const ProxyContext& context = conn.settings.context;
  std::string page;
  if (context.community) {
    page = oversizedRequestPage(communityDisplayLabel(*context.community, context.controller.baseDomain),
                                fmt::format("http://{}{}?settings=1", context.proxyAddressHost, kLocalDesktopPath));
  } else {
    page = std::move(serveTenantSelectionPage(context.controller, nullptr, "").body());
  }
  co_await answerPageAndClose(conn.stream, conn.scratch, http::status::request_header_fields_too_large,
                              std::move(page));
}

// A request that could not be read: a header too large or broken is answered, and the
// connection ends.
asio::awaitable<void> answerUnreadableRequest(WindowConnection& conn, const boost::system::error_code& readEc) {
  if (readEc == http::error::header_limit) {
    co_await answerOversizedRequest(conn);
  } else if (isHttpParseError(readEc) && readEc != http::error::end_of_stream &&
             readEc != http::error::partial_message) {
    co_await answerAndClose(conn.stream, conn.scratch, http::status::bad_request);
  }
  endAfterReadError(conn.stream, readEc);
}

// After an answer: whether the connection may carry the next request, and whether an unread
// body stands between this request and the next (it is skipped when it is small).
enum class NextRequest { none, ready, afterBody };
NextRequest nextRequest(const ExchangeState& exchange, const RequestParser& parser, const ClientBody& body,
                        bool stopping) {
  if (!exchange.answered || exchange.closeAfter || !exchange.keepAlive || stopping) {
    return NextRequest::none;
  }
  if (parser.is_done()) {
    return NextRequest::ready;
  }
  if (body.failed() || body.withheld()) {
    return NextRequest::none;
  }
  return NextRequest::afterBody;
}

// Reads the next request's header. The window may keep a connection idle for a while, but
// once a request has begun its header must arrive in good time; neither limit outlasts the
// header, so nothing that follows (an upload, a long answer, an event stream) is cut.
asio::awaitable<boost::system::error_code> readRequestHeader(WindowConnection& conn, RequestParser& parser) {
  auto& stream = conn.stream;
  auto& buffer = conn.buffer;
  auto& deadline = stream.tcpStream();
  if (buffer.size() == 0) {
    conn.idleDeadline->startWaiting();
    boost::system::error_code ec;
    std::size_t n = 0;
    if (conn.watch->waitStands()) {
      // The last exchange's watch still waits: the request is read as soon as it ends.
      std::tie(ec) = co_await conn.watch->async_arrival(kNoThrow);
      if (!ec) {
        n = stream.readNow(buffer.prepare(net::kIoPieceBytes), ec);
      }
    }
    if (!ec && n == 0) {
      std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(net::kIoPieceBytes), kNoThrow);
    }
    conn.idleDeadline->stopWaiting();
    buffer.commit(n);
    if (ec) {
      co_return ec == asio::error::eof ? boost::system::error_code(http::error::end_of_stream) : ec;
    }
  }
  conn.slot.betweenRequests = false;
  // A header that is here whole, as it nearly always is, is parsed at once.
  boost::system::error_code parsed;
  net::parseBuffered(parser, buffer, parsed);
  if (parsed != http::error::need_more && (parsed || parser.is_header_done())) {
    deadline.expires_never();
    co_return parsed;
  }
  deadline.expires_after(conn.settings.timeouts.header);
  const auto ec = co_await net::readHeader(stream, buffer, parser);
  deadline.expires_never();
  co_return ec;
}

}  // namespace

asio::awaitable<bool> serveExchange(WindowConnection& conn) {
  // The exchange's large parts live with the connection or in the request, so that this
  // coroutine's frame stays small enough for Asio to keep and reuse. Speed: the frame went from
  // 1,472 to under 1,020 bytes, the size of the per-thread frame cache (see CMakeLists.txt).
  auto& parser = conn.parser.emplace();
  parser.header_limit(kMaxRequestHeaderBytes);
  parser.body_limit(boost::none);
  conn.slot.betweenRequests = conn.buffer.size() == 0;
  if (conn.settings.stopping && conn.slot.betweenRequests) {
    co_return false;
  }
  if (auto readEc = co_await readRequestHeader(conn, parser)) {
    co_await answerUnreadableRequest(conn, readEc);
    co_return false;
  }

  ExchangeState exchange;
  exchange.method = parser.get().method();
  exchange.version = parser.get().version();
  exchange.keepAlive = parser.keep_alive();
  net::ExchangeCancel cancel;
  // However this exchange ends (its frame may be destroyed without resuming at shutdown),
  // nothing may keep pointing at `cancel` afterwards.
  struct ForgetCancel {
    WindowWatch& watch;
    ConnectionSlot& slot;
    ~ForgetCancel() {
      watch.stop();
      slot.cancel = nullptr;
    }
  } forgetCancel{*conn.watch, conn.slot};
  // The window is watched once its request has been read whole; a protocol switch is not
  // watched, since its bytes belong to the tunnel.
  struct WatchWindow {
    WindowConnection& conn;
    net::ExchangeCancel& cancel;
    bool upgrade;
    void operator()() const {
      if (!upgrade) {
        conn.watch->start(cancel);
      }
    }
  } watchWindow{conn, cancel, !upgradeType(parser.get()).empty()};
  // One reference captured, so that the function holds it in place rather than on the heap.
  ClientBody body(conn.stream, conn.buffer, parser, [&watchWindow] { watchWindow(); });
  // Speed: the target is parsed into the room the last request's took, handed back after the
  // answer (-240 instructions per small answer).
  IncomingRequest request{std::move(parser.get().base()), std::move(conn.target), body, conn.remoteAddress, cancel};
  const Admission admission = checkRequest(request.header, request.url);
  if (admission.refusal) {
    co_await answerAndClose(conn.stream, conn.scratch, *admission.refusal);
    co_return false;
  }
  if (admission.expectsContinue) {
    body.answerContinue();
  }
  if (parser.is_done()) {
    watchWindow();
  }
  // One reference captured, so that the Send holds it in place rather than on the heap.
  struct AnswerTo {
    ExchangeState& exchange;
    WindowConnection& conn;
  } answerTo{exchange, conn};
  const Send send = [&answerTo](ProxyAnswer& answer) {
    auto& [exchange, conn] = answerTo;
    return writeAnswer(exchange, conn.stream, conn.buffer, conn.scratch, answer, conn.settings.stopping);
  };
  conn.slot.cancel = &cancel;
  // What the handling throws ends in it; anything else ends the connection, at its edge.
  co_await serveDesktopRequest(conn.settings.context, request, send);
  conn.target = std::move(request.url);
  conn.watch->stop();
  conn.slot.cancel = nullptr;
  switch (nextRequest(exchange, parser, body, conn.settings.stopping)) {
    case NextRequest::none:
      co_return false;
    case NextRequest::ready:
      co_return true;
    case NextRequest::afterBody:
      co_return co_await body.drain();
  }
  co_return false;
}

WindowConnection::WindowConnection(tcp::socket socket, std::string remote, ConnectionSlot& connectionSlot,
                                   const ConnectionSettings& connectionSettings)
    : stream(beast::tcp_stream(std::move(socket))),
      // Left uninitialised: memory a connection never writes to is never committed.
      scratchBytes(std::make_unique_for_overwrite<char[]>(net::kIoPieceBytes)),
      scratch(scratchBytes.get(), net::kIoPieceBytes),
      watch(std::make_shared<WindowWatch>(stream.socket())),
      idleDeadline(std::make_shared<IdleDeadline>(stream, connectionSettings.timeouts.idle)),
      remoteAddress(std::move(remote)),
      slot(connectionSlot),
      settings(connectionSettings) {
  buffer.reserve(net::kIoPieceBytes);
  slot.stream = &stream;
}

}  // namespace orvane
