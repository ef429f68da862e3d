// What the proxy does when it is attacked the way a hostile page in the member's browser, or
// another account on the same computer, would attack it.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "proxy/server.h"
#include "support/gzip_of.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

// Sends hostile or malformed requests and site answers through a running proxy, then checks what
// the client gets, what reached the site and what was logged. Each test calls startBehind before
// it connects: the handler passed in plays the site, and host_ and port_ are usable only from then
// on. An empty seen_ afterwards shows that the proxy answered by itself instead of forwarding. Two
// tests fork, one to connect under another user id and one to see which descriptors a started
// program receives; the last one measures memory of the whole test process.
constexpr std::string_view kRefusedOtherUser = "desktop proxy refused a connection from another user";

class HostileInputTest : public SiteBehindProxyFixture {
 protected:
  // Hides the base fixture's method of the same name, so that host_ is filled in as soon as port_
  // is known. Tests build own-origin headers and expected redirects from host_, so they must do
  // that after this call.
  void startBehind(std::function<std::string(const http::request<http::string_body>&)> respond) {
    SiteBehindProxyFixture::startBehind(std::move(respond));
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  // Gives 0 when the log cannot be sized, for instance before it exists, so a test can take the
  // figure as a starting point without a special case.
  [[nodiscard]] std::size_t logBytes() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(logPath_, ec);
    return ec ? 0 : size;
  }
  // Counts whole lines equal to the wanted text; a line that merely contains it does not count.
  [[nodiscard]] std::size_t logCount(std::string_view wanted) const {
    const auto lines = logLines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), wanted));
  }

  std::string host_;
};

// The answer a process running as `uid` gets for `request`, sent on its own connection. The
// child uses system calls only (it is forked from a process with threads).
std::string answerAsUser(int port, uid_t uid, const std::string& request) {
  // The child writes the answer into this pipe and the parent reads it until the end. The parent
  // has to close its own write end after the fork, or its read loop would never see the end of the
  // data.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return "pipe failed";
  }
  const pid_t child = ::fork();
  // The order matters: groups and group id go first, because a process that has given up root may
  // no longer change them. Exit code 2 marks a failure here, 3 a failure to connect or send.
  if (child == 0) {
    // Raw system calls: they change this one thread, the only one the child has.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(2);
    }
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each read of the child. On a timeout the read fails, the loop below ends and the
    // child still exits with 0, so a silent proxy shows up as an empty or partial answer, not as a
    // failed child.
    timeval tv{kSocketTimeoutSeconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<std::uint16_t>(port));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A short write counts as a failure too, since half a request would make the answer
    // meaningless.
    if (::connect(s, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0 ||
        ::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::_exit(3);
    }
    std::array<char, 4096> piece{};
    for (ssize_t n; (n = ::read(s, piece.data(), piece.size())) > 0;) {
      (void)!::write(out[1], piece.data(), static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  std::array<char, 4096> piece{};
  // Ends once the child has exited and the last write end is closed. Reading comes before waitpid:
  // a child with more output than the pipe holds would block in write, and a parent already
  // waiting for it would never return.
  for (ssize_t n; (n = ::read(out[0], piece.data(), piece.size())) > 0;) {
    answer.append(piece.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The text carries the raw wait status, not the exit code: exit code 2 appears as 512 and 3 as
  // 768.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed with " + std::to_string(status);
  }
  return answer;
}

TEST_F(HostileInputTest, AnotherUsersConnectionIsRefusedAndTheMembersPass) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a connection from another user needs root to switch to the user nobody";
  }
  startBehind([](const auto&) { return okAnswer("the member's page"); });
  // Asks for the connection to be closed after the answer, so that the child's read loop can end
  // with the connection and need not run into its timeout.
  const std::string request = "GET /page HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    const std::string answer = answerAsUser(port_, 65534, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
    EXPECT_EQ(answer.find("the member's page"), std::string::npos);
  }
  // Checked before the member connects, because the member's request does reach the site and would
  // be counted in seen_.
  EXPECT_EQ(seen_.size(), 0u);
  EXPECT_EQ(logCount(kRefusedOtherUser), 2u);

  TestClient member(port_);
  auto answer = member.request(getRequest("/page"));
  ASSERT_TRUE(answer) << member.error.message();
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_EQ(answer->body(), "the member's page");
  // The count is still 2: the member's own connection must not be logged as a refusal.
  EXPECT_EQ(logCount(kRefusedOtherUser), 2u);
}

TEST_F(HostileInputTest, AFloodOfRefusalsWithLongPathsLeavesTheLogSmall) {
  startBehind([](const auto&) { return okAnswer(); });
  // Taken after the start, so that lines logged while starting up do not count against the limit.
  const std::size_t before = logBytes();
  // The 100 requests carry about 6 MB of path in all, while the log may grow by less than 102,400
  // bytes, or 1,024 per request. Two paths written out in full, at 61,440 bytes each, would
  // already break that limit.
  const std::string longPath = "/" + std::string(60 * 1024, 'a');
  TestClient client(port_);
  for (int i = 0; i < 100; ++i) {
    auto answer = client.request("POST " + longPath +
                                 " HTTP/1.1\r\nHost: w\r\nSec-Fetch-Site: cross-site\r\n"
                                 "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(answer) << client.error.message();
    ASSERT_EQ(answer->result_int(), 403);
  }
  EXPECT_LT(logBytes() - before, 100u * 1024);
  const auto lines = logLines();
  // The logged path is cut to 200 characters: the slash and 199 of the letters. The comparison is
  // with a whole line, so a different cut or marker fails the test.
  const std::string firstLine =
      "desktop proxy refused a request: cross-site request (POST /" + std::string(199, 'a') + "...(cut))";
  EXPECT_NE(std::find(lines.begin(), lines.end(), firstLine), lines.end());
  EXPECT_EQ(seen_.size(), 0u);
}

TEST_F(HostileInputTest, ForeignPagesCannotReadThroughTheSitesCorsGrants) {
  // The site is as generous as it can be: it echoes whatever origin asks, or answers with a star
  // when none is named, and allows credentials. A grant missing from the client's answer was
  // therefore removed by the proxy.
  startBehind([](const http::request<http::string_body>& request) {
    const std::string origin(request[http::field::origin]);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: " +
           (origin.empty() ? std::string("*") : origin) +
           "\r\nAccess-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Headers: X-Any\r\n"
           "Content-Length: 6\r\n\r\nsecret";
  });
  struct Case {
    const char* name;
    std::string headers;
    unsigned status;
    bool grantsKept;
  };
  // A foreign or null origin without fetch metadata is still forwarded and gets its 200, but
  // without the grants a browser needs before it lets the page read the body. A cross-site
  // navigation keeps them, since it shows a document and hands nothing to the page that started
  // it.
  const std::vector<Case> cases = {
      {"the window's own request", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", 200, true},
      {"own origin", "Origin: http://" + host_ + "\r\n", 200, true},
      {"foreign origin, no fetch metadata", "Origin: https://evil.example\r\n", 200, false},
      {"null origin", "Origin: null\r\n", 200, false},
      {"cross-site fetch", "Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n",
       403, false},
      {"same-site fetch", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n", 403, false},
      {"cross-site navigation",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", 200, true},
  };
  // Counts the cases that expect 200, five of the seven. Comparing it with seen_ at the end proves
  // that the two refused requests never reached the site.
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(port_);
    auto answer = client.request(getRequest("/data", c.headers));
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), c.status);
    if (c.status == 200) {
      ++forwarded;
      EXPECT_EQ(answer->body(), "secret");
    }
    for (const char* grant :
         {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials", "Access-Control-Allow-Headers"}) {
      // Compares two truth values, so one line checks both directions. Where the grants are kept,
      // a header that arrives twice fails as well.
      EXPECT_EQ(answer->count(grant) == 1, c.grantsKept) << grant;
    }
  }
  EXPECT_EQ(seen_.size(), forwarded);
}

TEST_F(HostileInputTest, TunnelAndServerWideTargetsAreAnsweredLocally) {
  startBehind([](const auto&) { return okAnswer(); });
  // Neither target is a path on the site: CONNECT names a host and port to tunnel to, and the star
  // means the server as a whole.
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"CONNECT evil.example:443 HTTP/1.1\r\nHost: w\r\n\r\n", 405},
      {"OPTIONS * HTTP/1.1\r\nHost: w\r\n\r\n", 400},
  };
  for (const auto& [raw, status] : cases) {
    TestClient client(port_);
    auto answer = client.request(raw);
    ASSERT_TRUE(answer) << raw << client.error.message();
    EXPECT_EQ(answer->result_int(), status) << raw;
  }
  EXPECT_EQ(seen_.size(), 0u);
}

TEST_F(HostileInputTest, OnlyTheProxysOwnPagesMayFrameTheLocalPage) {
  startBehind([](const auto&) { return okAnswer(); });
  // The PUT is there so that the framing headers are also checked on a request that is neither of
  // the two page loads. Its status is left open.
  for (const std::string& raw :
       {getRequest("/__desktop/tenant"), getRequest("/__desktop/tenant?settings=1"),
        std::string("PUT /__desktop/tenant HTTP/1.1\r\nHost: w\r\nContent-Length: 0\r\n\r\n")}) {
    TestClient client(port_);
    auto answer = client.request(raw);
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ((*answer)[http::field::x_frame_options], "SAMEORIGIN") << raw;
    EXPECT_EQ((*answer)["Content-Security-Policy"], "frame-ancestors 'self'") << raw;
  }
}

// Takes a form that is already percent-encoded and computes the length from it. It sends no Origin
// or Sec-Fetch headers, so the answer depends on the form alone.
std::string formPost(const std::string& form) {
  return "POST /__desktop/tenant HTTP/1.1\r\nHost: w\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

TEST_F(HostileInputTest, OverlongSelectionInputGetsSaneAnswers) {
  startBehind([](const auto&) { return okAnswer(); });
  {
    TestClient client(port_);
    // The return path decodes to a slash and 71,680 letters. The choice itself still succeeds, and
    // only the overlong path is replaced by "/".
    auto answer = client.request(formPost("community=&return_to=%2F" + std::string(70 * 1024, 'p')));
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), 303);
    EXPECT_EQ((*answer)[http::field::location], "/");
  }
  // Measured after the first post, which may itself write the settings. This form of file_size
  // throws when the file is missing, so the settings must be on disk by now.
  const auto settingsBefore = std::filesystem::file_size(dir_ / "config/orvane/chat.settings");
  {
    TestClient client(port_);
    // The body stays below 1 MiB, so it is the name that gets rejected here and not the size of
    // the request. The answer must stay under 64 KiB, which rules out echoing the 500 KiB name
    // back.
    auto answer = client.request(formPost("community=" + std::string(500 * 1024, 'n') + "&return_to=%2Fhome"));
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_NE(answer->body().find("Could not read that community name. Please try again."), std::string::npos);
    EXPECT_LT(answer->body().size(), 64u * 1024);
  }
  EXPECT_EQ(std::filesystem::file_size(dir_ / "config/orvane/chat.settings"), settingsBefore);
}

TEST_F(HostileInputTest, UnreadablePostsToTheSelectionPageGetThePageWithItsMessage) {
  startBehind([](const auto&) { return okAnswer(); });
  // The return path stands in the query because the bodies below cannot be read as a form.
  const std::string head =
      "POST /__desktop/tenant?return_to=%2Fhome HTTP/1.1\r\nHost: w\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n";
  // Ten bytes of field name on top of 1,048,576 letters: just past 1 MiB. The other case fails on
  // its first chunk, since "zz" is not a hexadecimal size.
  const std::string tooLarge = "community=" + std::string(1024 * 1024, 'n');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"over 1 MiB", head + "Content-Length: " + std::to_string(tooLarge.size()) + "\r\n\r\n" + tooLarge},
      {"broken chunks", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\ncommunity=x\r\n0\r\n\r\n"},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    TestClient client(port_);
    auto answer = client.request(raw);
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ((*answer)[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(answer->body().find("Could not read that community name. Please try again."), std::string::npos);
    EXPECT_EQ((*answer)[http::field::x_frame_options], "SAMEORIGIN");
  }
  EXPECT_EQ(seen_.size(), 0u);
}

TEST_F(HostileInputTest, AnAnswerHeaderTooLargeToWriteGetsA502) {
  // The Location alone comes to 71,700 characters. The window must get a complete 502 answer and
  // not a connection that breaks off. The handler refers to this string, so it has to outlive the
  // last request.
  const std::string far = "https://example.org/" + std::string(70 * 1024, 'x');
  startBehind(
      [&far](const auto&) { return "HTTP/1.1 302 Found\r\nLocation: " + far + "\r\nContent-Length: 0\r\n\r\n"; });
  TestClient client(port_);
  auto answer = client.request(getRequest("/away"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 502);
}

TEST_F(HostileInputTest, RedirectsThatWouldLeaveTheProxyComeBackOntoIt) {
  // The Location lines of each answer, and the one Location the window must get.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"https:evil.example/x?a=1"}, "/x?a=1"},
      {{"//evil.example/x"}, "/x"},
      {{"/\\evil.example/x"}, "/x"},
      {{"/fine", "https://evil.example/x"}, "/fine"},
      {{"/fine", "https:evil.example/x"}, "/fine"},
      {{"https:evil.example/first", "/second"}, "/first"},
  };
  // Picks the answer by order of arrival. The loop below sends one request per case and waits for
  // its answer, which keeps the two in step; an additional request to the site would shift the
  // cases and run past the end of the list.
  std::atomic<std::size_t> next{0};
  startBehind([&cases, &next](const auto&) {
    std::string answer = "HTTP/1.1 302 Found\r\n";
    for (const auto& line : cases[next++].first) {
      answer += "Location: " + line + "\r\n";
    }
    return answer + "Content-Length: 0\r\n\r\n";
  });
  for (const auto& [lines, kept] : cases) {
    SCOPED_TRACE(lines.front());
    TestClient client(port_);
    auto answer = client.request(getRequest("/away"));
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->count(http::field::location), 1u);
    const std::string expected = kept.starts_with("/fine") ? kept : "http://" + host_ + kept;
    EXPECT_EQ((*answer)[http::field::location], expected);
  }
}

// The sockets of this process that the proxy holds: its listener and the connections that
// reach its port, and its own connections to the site.
std::set<std::string> proxySocketInodes(int proxyPort, int sitePort) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Skips the heading row of the table.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // Addresses are written as hexadecimal address and port, so "0100007F:1F90" gives port 8080.
    const int localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    // The first half matches the listener and the connections accepted on its port, the second the
    // proxy's own connections to the site. The test client's end has the proxy's port on the
    // remote side, so it matches neither.
    if (localPort == proxyPort || (remotePort == sitePort && localPort != sitePort)) {
      inodes.insert("socket:[" + inode + "]");
    }
  }
  // Only those that this process holds (the test client's end is not the proxy's).
  std::set<std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may be closed while the directory is being read. The error is then taken up by
    // ec, and the empty target matches no inode.
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (inodes.contains(target)) {
      held.insert(target);
    }
  }
  return held;
}

TEST_F(HostileInputTest, AChildProcessInheritsNoneOfTheProxysSockets) {
  startBehind([](const auto&) { return okAnswer(); });
  // The client must stay alive until the sockets have been counted, because its open connection
  // keeps the accepted one in the table.
  TestClient client(port_);
  auto answer = client.request(getRequest("/page"));  // an accepted connection and one to the site
  ASSERT_TRUE(answer) << client.error.message();
  const auto proxySockets = proxySocketInodes(port_, site_->port());
  ASSERT_GE(proxySockets.size(), 3u);  // the listener, the accepted window connection, the site connection

  // A started program lists the descriptors it was given.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  // The copy made by dup2 does not carry the close-on-exec flag, so standard output survives the
  // exec while both original pipe ends are closed by it.
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execl("/bin/sh", "sh", "-c", "for f in /proc/self/fd/*; do readlink \"$f\"; done", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listing;
  std::array<char, 4096> piece{};
  for (ssize_t n; (n = ::read(out[0], piece.data(), piece.size())) > 0;) {
    listing.append(piece.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Needed before the comparison: a shell that could not be started exits with 127 and lists
  // nothing, and the loop below would then pass without having compared anything.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream lines(listing);
  for (std::string inherited; std::getline(lines, inherited);) {
    EXPECT_FALSE(proxySockets.contains(inherited)) << inherited;
  }
}

// Expects the field name with its colon. The kernel gives the value in kB, so "VmRSS: 2048 kB"
// becomes 2,097,152 bytes; stoul skips the blanks and stops at the unit. A missing field gives 0.
std::size_t residentBytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) {
      return std::stoul(line.substr(field.size())) * 1024;
    }
  }
  return 0;
}

TEST_F(HostileInputTest, AHugeInflatingPageStreamsOnUnchangedWithoutTheMarkup) {
  constexpr std::size_t kPageBytes = 64 * 1024 * 1024;
  const std::string unit = "<p>bomb</p>\n";
  const std::string head = "<!DOCTYPE html><html><head><title>big</title></head><body>\n";
  std::string page = head;
  // Fills the page with whole units of 12 bytes, so it ends less than one unit below 64 MiB.
  while (page.size() + unit.size() <= kPageBytes) {
    page += unit;
  }
  const std::size_t pageSize = page.size();
  const std::string compressed = gzipOf(page);
  // Swapping with an empty string gives the memory back, which clear() need not do. The 64 MiB
  // would otherwise be part of the baseline and hide what the proxy takes.
  std::string().swap(page);
  startBehind([&compressed](const auto&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Encoding: gzip\r\n"
           "Content-Length: " +
           std::to_string(compressed.size()) + "\r\n\r\n" + compressed;
  });

  // From here on, the peak counts only what the exchange takes.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Writing 5 to clear_refs sets the peak back to the present size. The braces around the stream
  // close it and so flush the write before this reading is taken.
  const std::size_t baseline = residentBytes("VmRSS:");

  TestClient client(port_);
  client.send(getRequest("/big"));
  // A buffer_body hands out the page in pieces, so the test does not hold the page itself and
  // distort the measurement. The parser's default body limit is far below 64 MiB and has to be
  // lifted.
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  beast::error_code ec;
  http::read_header(client.socket(), client.buffer(), parser, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(parser.get().result_int(), 200);
  // The page as sent, piece by piece: the head, then the unit again and again.
  std::string expected = head;
  std::size_t received = 0;
  std::size_t mismatches = 0;
  std::array<char, 64 * 1024> piece{};
  while (!parser.is_done()) {
    // The buffer is offered afresh on each pass. After the read, size holds the room left over, so
    // the bytes received are the difference. The error need_buffer only says that the piece is
    // full.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    http::read(client.socket(), client.buffer(), parser, ec);
    if (ec == http::error::need_buffer) {
      ec = {};
    }
    ASSERT_FALSE(ec) << ec.message();
    const std::size_t n = piece.size() - parser.get().body().size;
    for (std::size_t i = 0; i < n; ++i, ++received) {
      // Works out the expected byte from its position instead of keeping a second page: 13 bytes
      // past the head, 13 % 12 gives index 1 of the unit, the letter p. Differences are counted
      // and checked once, not asserted for each of 64 million bytes.
      const char want = received < head.size() ? head[received] : unit[(received - head.size()) % unit.size()];
      mismatches += piece[i] != want ? 1 : 0;
    }
  }
  EXPECT_EQ(received, pageSize);
  EXPECT_EQ(mismatches, 0u);
  const auto lines = logLines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "desktop proxy passed on a page over 16 MiB without the shell markup"),
      lines.end());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory aside, so the figure means something only without them.
  const std::size_t cap = 16 * 1024 * 1024;
  // The limit is 32 MiB above the baseline, half the size of the page, so holding the whole
  // inflated page at once would exceed it. The second 16 MiB leave room for the rest of the
  // exchange, including the copy of the compressed answer that the site builds.
  EXPECT_LT(residentBytes("VmHWM:") - baseline, cap + 16 * 1024 * 1024);
#else
  (void)baseline;
#endif
}

}  // namespace
}  // namespace orvane::testing
