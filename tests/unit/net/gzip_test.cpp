#include "net/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/gzip_of.h"

namespace orvane::net {
namespace {

using orvane::testing::gzipOf;

std::string sampleText(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "line " + std::to_string(i * 7919 % 10007) + " of the page\n";
  }
  text.resize(size);
  return text;
}

// Feeds `encoded` in pieces of `inPiece` bytes and drains into buffers of `outPiece` bytes.
Result<std::string> decodeInPieces(const std::string& encoded, std::size_t inPiece, std::size_t outPiece) {
  GzipDecoder decoder;
  std::string plain;
  std::vector<char> out(outPiece);
  for (std::size_t pos = 0; pos < encoded.size(); pos += inPiece) {
    std::string_view input = std::string_view(encoded).substr(pos, inPiece);
    do {
      auto n = decoder.decode(input, out);
      if (!n) {
        return fail(n.error());
      }
      plain.append(out.data(), *n);
      if (*n == 0 && !input.empty()) {
        return fail(makeError("no progress"));
      }
    } while (!input.empty());
  }
  // Output that did not fit before comes out without new input.
  for (;;) {
    std::string_view none;
    auto n = decoder.decode(none, out);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    plain.append(out.data(), *n);
  }
  if (auto done = decoder.finish(); !done) {
    return fail(done.error());
  }
  return plain;
}

TEST(GzipDecoder, DecodesWhateverThePieceSizes) {
  const std::string plain = sampleText(300 * 1024);
  const std::string encoded = gzipOf(plain);
  const std::pair<std::size_t, std::size_t> pieces[] = {{encoded.size(), 64 * 1024}, {1, 7}, {13, 1}, {4096, 100000}};
  for (const auto& [in, out] : pieces) {
    auto decoded = decodeInPieces(encoded, in, out);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, plain) << in << "/" << out;
  }
}

TEST(GzipDecoder, ConcatenatedMembersDecodeAsOneStream) {
  auto decoded = decodeInPieces(gzipOf("first part, ") + gzipOf("second part"), 5, 3);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, "first part, second part");
}

TEST(GzipDecoder, EmptyInputIsAnEmptyBody) {
  auto decoded = decodeInPieces("", 1, 1);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "");
}

TEST(GzipDecoder, ReportsCutOffAndBrokenData) {
  const std::string encoded = gzipOf(sampleText(10000));
  auto cut = decodeInPieces(encoded.substr(0, encoded.size() / 2), 100, 100);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "gzip: unexpected end of data");

  auto garbage = decodeInPieces("this is not gzip at all", 100, 100);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message.starts_with("gzip: ")) << garbage.error().message;

  auto trailing = decodeInPieces(gzipOf("ok") + "junk after the member", 100, 100);
  EXPECT_FALSE(trailing);
}

// A body that arrives one byte at a time.
class TrickleBody final : public BodyReader {
 public:
  explicit TrickleBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override {
    if (pos_ == bytes_.size() || buffer.size() == 0) {
      co_return 0;
    }
    *static_cast<char*>(buffer.data()) = bytes_[pos_++];
    co_return 1;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

TEST(GzipBodyReader, HandsOnTheDecodedBody) {
  const std::string plain = sampleText(50000);
  asio::io_context ioc;
  auto future = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<Result<std::string>> {
        GzipBodyReader reader(std::make_unique<TrickleBody>(gzipOf(plain)));
        std::string all;
        auto read = co_await readWholeBody(reader, all);
        if (!read) {
          co_return fail(read.error());
        }
        co_return all;
      },
      asio::use_future);
  ioc.run();
  auto decoded = future.get();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, plain);
}

}  // namespace
}  // namespace orvane::net
