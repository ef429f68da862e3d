// Streaming gzip decoding (zlib inflate), for answers that the app asked to be compressed.
// Concatenated gzip members decode as one stream, as HTTP clients usually treat them.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"
#include "net/body.h"

namespace orvane::net {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from the front of `input` (which it shortens by what it used) into `output`;
  // returns the number of bytes written to `output`, possibly 0 when `input` held only
  // header bytes or ran out.
  Result<std::size_t> decode(std::string_view& input, std::span<char> output);
  // Call at the end of the input: an error when the data stopped inside a member.
  [[nodiscard]] Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A body that decodes the gzip-encoded body `inner` as it arrives.
class GzipBodyReader final : public BodyReader {
 public:
  explicit GzipBodyReader(std::unique_ptr<BodyReader> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override;
  [[nodiscard]] bool ready() const override { return !pending_.empty() || inner_->ready(); }
  [[nodiscard]] const http::fields& trailers() const override { return inner_->trailers(); }

 private:
  std::unique_ptr<BodyReader> inner_;
  GzipDecoder decoder_;
  std::array<char, 16 * 1024> input_{};
  std::string_view pending_;
  bool innerEnded_ = false;
};

}  // namespace orvane::net
