// Micro-benchmarks of the pure steps every forwarded request or page goes through: the markup
// injection, the redirect rewrite, the request director, the access guard and the cookie
// rebuild. Built with the project, never run by the tests: `build/bench/micro_bench`.
#include <benchmark/benchmark.h>

#include <boost/url/parse.hpp>
#include <string>

#include "community/controller.h"
#include "net/cookie.h"
#include "proxy/access_guard.h"
#include "proxy/forward.h"
#include "proxy/rules.h"
#include "proxy/shell_markup.h"

namespace {

namespace http = boost::beast::http;

constexpr std::string_view kProxyHost = "127.0.0.1:41234";

// A page of about 200 KiB, with its closing tags where a site puts them.
std::string benchPage() {
  const std::string row =
      "<div class=\"message\"><span class=\"author\">member</span><p>Some text of a chat message.</p></div>\n";
  std::string page = "<!doctype html>\n<html><head><title>Bench page</title></head>\n<body>\n";
  while (page.size() < 200 * 1024) {
    page += row;
  }
  return page + "</body></html>\n";
}

// A request as the window sends it.
http::request_header<> windowRequest() {
  http::request_header<> header;
  header.method(http::verb::get);
  header.target("/chat/rooms/42?since=1700000000");
  header.version(11);
  header.set(http::field::host, kProxyHost);
  header.set(http::field::user_agent, "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)");
  header.set(http::field::accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  header.set(http::field::accept_encoding, "gzip, deflate");
  header.set(http::field::accept_language, "en-GB,en;q=0.9");
  header.set(http::field::cookie, "theme=dark; tallowmer_session=old-value; lang=en");
  header.set("Sec-Fetch-Site", "same-origin");
  header.set("Sec-Fetch-Mode", "cors");
  header.set("Sec-Fetch-Dest", "empty");
  return header;
}

void InjectMarkupIntoA200KiBPage(benchmark::State& state) {
  // As the proxy reads a page: into a string with room for one more read piece.
  const std::string page = benchPage();
  std::string read;
  read.reserve(page.size() + 64 * 1024);
  for (auto _ : state) {
    state.PauseTiming();
    read.assign(page);
    state.ResumeTiming();
    read = orvane::injectDesktopShellMarkup(std::move(read));
    benchmark::DoNotOptimize(read.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(InjectMarkupIntoA200KiBPage);

void RewriteAnAbsoluteRedirect(benchmark::State& state) {
  for (auto _ : state) {
    http::response_header<> response;
    response.result(http::status::found);
    response.set(http::field::location, "https://www.orvane.community/next/page?a=1&b=two#section");
    orvane::rewriteProxyRedirect(response, kProxyHost);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(RewriteAnAbsoluteRedirect);

void DirectARequest(benchmark::State& state) {
  orvane::appController controller("", -1);
  controller.setSavedSession("saved-session-0123456789abcdef");
  const boost::urls::url target(*boost::urls::parse_uri("http://127.0.0.1:8000"));
  const boost::urls::url requestURL(*boost::urls::parse_uri_reference("/chat/rooms/42?since=1700000000"));
  const http::request_header<> request = windowRequest();
  for (auto _ : state) {
    http::request_header<> outgoing = request;
    orvane::directRequest(controller, outgoing, target, requestURL, "");
    benchmark::DoNotOptimize(outgoing);
  }
}
BENCHMARK(DirectARequest);

void CheckAccess(benchmark::State& state) {
  const http::request_header<> request = windowRequest();
  for (auto _ : state) {
    auto refusal = orvane::checkDesktopAccess(request, kProxyHost);
    benchmark::DoNotOptimize(refusal);
  }
}
BENCHMARK(CheckAccess);

void RebuildTheCookieHeader(benchmark::State& state) {
  const http::request_header<> request = windowRequest();
  for (auto _ : state) {
    http::request_header<> outgoing = request;
    orvane::net::upsertRequestCookie(outgoing, "tallowmer_session", "saved-session-0123456789abcdef");
    benchmark::DoNotOptimize(outgoing);
  }
}
BENCHMARK(RebuildTheCookieHeader);

}  // namespace

BENCHMARK_MAIN();
