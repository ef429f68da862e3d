#include <gtest/gtest.h>

#include "proxy/answer_writer.h"

namespace orvane {
namespace {

using F = net::Framing;
using C = ConnectionField;

TEST(AnswerFraming, FollowsFromTheExchangeAndTheAnswer) {
  struct Case {
    const char* name;
    http::verb method;
    unsigned version;
    bool keepAlive;
    bool stopping;
    AnswerShape answer;
    AnswerFraming expected;
  } cases[] = {
      {"text answer",
       http::verb::get,
       11,
       true,
       false,
       {.status = 200, .emptyText = false},
       {.framing = F::length, .setTextLength = true, .writeText = true}},
      {"empty text answer", http::verb::get, 11, true, false, {.status = 200}, {.setTextLength = true}},
      {"text answer to HEAD",
       http::verb::head,
       11,
       true,
       false,
       {.status = 200, .emptyText = false},
       {.setTextLength = true}},
      {"text 204", http::verb::get, 11, true, false, {.status = 204, .emptyText = false}, {}},
      {"text 304", http::verb::get, 11, true, false, {.status = 304, .emptyText = false}, {}},
      {"streamed with a length",
       http::verb::get,
       11,
       true,
       false,
       {.status = 200, .streamed = true, .declaredLength = true},
       {.framing = F::length}},
      {"streamed without a length",
       http::verb::get,
       11,
       true,
       false,
       {.status = 200, .streamed = true},
       {.framing = F::chunked, .setChunked = true}},
      {"streamed to HTTP/1.0",
       http::verb::get,
       10,
       true,
       false,
       {.status = 200, .streamed = true},
       {.framing = F::close, .connection = C::close, .closeAfter = true}},
      {"streamed with a length to HTTP/1.0 keep-alive",
       http::verb::get,
       10,
       true,
       false,
       {.status = 200, .streamed = true, .declaredLength = true},
       {.framing = F::length, .connection = C::keepAlive}},
      {"streamed to HEAD", http::verb::head, 11, true, false, {.status = 200, .streamed = true}, {}},
      {"streamed 304", http::verb::get, 11, true, false, {.status = 304, .streamed = true}, {}},
      {"window asked to close",
       http::verb::get,
       11,
       false,
       false,
       {.status = 200, .emptyText = false},
       {.framing = F::length, .setTextLength = true, .writeText = true, .connection = C::close, .closeAfter = true}},
      {"proxy shutting down",
       http::verb::get,
       11,
       true,
       true,
       {.status = 200, .streamed = true},
       {.framing = F::chunked, .setChunked = true, .connection = C::close, .closeAfter = true}},
      {"protocol switch", http::verb::get, 11, true, false, {.status = 101, .upgrade = true}, {}},
      {"protocol switch while shutting down", http::verb::get, 11, false, true, {.status = 101, .upgrade = true}, {}},
  };
  for (const auto& c : cases) {
    ExchangeState exchange;
    exchange.method = c.method;
    exchange.version = c.version;
    exchange.keepAlive = c.keepAlive;
    EXPECT_EQ(chooseAnswerFraming(exchange, c.answer, c.stopping), c.expected) << c.name;
  }
}

TEST(AnswerFraming, AnExchangeAlreadyMarkedToCloseKeepsClosing) {
  ExchangeState exchange;
  exchange.closeAfter = true;
  const auto framing = chooseAnswerFraming(exchange, {.status = 200, .emptyText = false}, false);
  EXPECT_EQ(framing.connection, ConnectionField::close);
  EXPECT_TRUE(framing.closeAfter);
}

}  // namespace
}  // namespace orvane
