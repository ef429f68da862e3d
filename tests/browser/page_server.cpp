// A stand-in for the desktop proxy in browser tests: it answers the selection page with the real
// route (and a real controller over $XDG_CONFIG_HOME) and passes every other request to an
// upstream site, giving its HTML pages the real shell markup. Plain HTTP to a loopback upstream
// only; one thread per connection. Prints "listening http://127.0.0.1:<port>" when ready and runs
// until it is stopped.
//
//   browser_page_server --upstream http://127.0.0.1:5000 [--log FILE]

#include <fcntl.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "community/controller.h"
#include "core/fd.h"
#include "proxy/local_route.h"
#include "proxy/shell_markup.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Upstream {
  std::string host;
  std::string port;
};

Response plain(const Request& request, http::status status, std::string text) {
  Response response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text);
  response.prepare_payload();
  return response;
}

Response forward(const Upstream& upstream, const Request& request) {
  try {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    tcp::socket socket(ioc);
    asio::connect(socket, resolver.resolve(upstream.host, upstream.port));

    Request out(request.method(), request.target(), 11);
    for (const auto& field : request) {
      if (field.name() != http::field::connection && field.name() != http::field::accept_encoding &&
          field.name() != http::field::host && field.name() != http::field::keep_alive) {
        out.insert(field.name_string(), field.value());
      }
    }
    out.set(http::field::host, upstream.host + ":" + upstream.port);
    out.set("X-Quorlen-Desktop", "1");
    out.keep_alive(false);
    out.body() = request.body();
    out.prepare_payload();
    http::write(socket, out);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser);
    Response response = parser.release();
    response.erase(http::field::connection);
    response.erase(http::field::transfer_encoding);
    if (orvane::wantsDesktopShellMarkup(response)) {
      response.body() = orvane::injectDesktopShellMarkup(std::move(response.body()));
    }
    response.version(request.version());
    response.prepare_payload();
    return response;
  } catch (const std::exception& err) {
    return plain(request, http::status::bad_gateway, std::string("upstream failed: ") + err.what() + "\n");
  }
}

void serve(tcp::socket socket, orvane::appController& controller, const Upstream& upstream) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    Request request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) {
      return;
    }
    Response response;
    if (auto local = orvane::handleLocalDesktopRoute(controller, request)) {
      response = std::move(*local);
    } else if (!upstream.host.empty()) {
      response = forward(upstream, request);
    } else {
      response = plain(request, http::status::not_found, "not found\n");
    }
    response.keep_alive(request.keep_alive());
    http::write(socket, response, ec);
    if (ec || !request.keep_alive()) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Upstream upstream;
  std::string logPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--upstream") {
      auto url = boost::urls::parse_uri(argv[i + 1]);
      if (!url || url->scheme() != "http" || url->host().empty()) {
        std::cerr << "browser_page_server: --upstream needs an http://host:port address\n";
        return 2;
      }
      upstream.host = url->host();
      upstream.port = url->has_port() ? std::string(url->port()) : "80";
    } else if (option == "--log") {
      logPath = argv[i + 1];
    }
  }

  orvane::UniqueFd log;
  if (!logPath.empty()) {
    log.reset(::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644));
  }
  orvane::appController controller("", log.get());
  if (auto loaded = controller.loadSettings(); !loaded) {
    std::cerr << "browser_page_server: " << loaded.error().message << "\n";
    return 1;
  }

  try {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << "listening http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
    for (;;) {
      tcp::socket socket = acceptor.accept();
      std::thread(serve, std::move(socket), std::ref(controller), std::cref(upstream)).detach();
    }
  } catch (const std::exception& err) {
    std::cerr << "browser_page_server: " << err.what() << "\n";
    return 1;
  }
}
