#include "net/gzip.h"

#include <zlib.h>

#include <climits>

namespace orvane::net {

namespace {

constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // gzip wrapper only, largest window

Error zlibError(const z_stream& z, int code) {
  if (z.msg != nullptr) {
    return errorf("gzip: {}", z.msg);
  }
  return errorf("gzip: decoding failed ({})", code);
}

}  // namespace

struct GzipDecoder::State {
  z_stream z{};
  bool inMember = false;  // between a member's first byte and its end
  bool broken = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  if (inflateInit2(&state_->z, kGzipWindowBits) != Z_OK) {
    state_->broken = true;
  }
}

GzipDecoder::~GzipDecoder() {
  if (!state_->broken) {
    inflateEnd(&state_->z);
  }
}

Result<std::size_t> GzipDecoder::decode(std::string_view& input, std::span<char> output) {
  auto& s = *state_;
  if (s.broken) {
    return fail(makeError("gzip: decoder not available"));
  }
  std::size_t produced = 0;
  while (produced < output.size()) {
    if (!s.inMember) {
      if (input.empty()) {
        break;
      }
      // A new member begins: after one has ended, the next starts from a fresh state.
      inflateReset(&s.z);
      s.inMember = true;
    }
    const auto inSize = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT_MAX));
    const auto outSize = static_cast<uInt>(std::min<std::size_t>(output.size() - produced, UINT_MAX));
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.z.avail_in = inSize;
    s.z.next_out = reinterpret_cast<Bytef*>(output.data() + produced);
    s.z.avail_out = outSize;
    // Called even without new input: inflate may still hold output that did not fit before.
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    input.remove_prefix(inSize - s.z.avail_in);
    produced += outSize - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      s.inMember = false;
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      break;  // nothing more without new input
    }
    if (rc != Z_OK) {
      return fail(zlibError(s.z, rc));
    }
    if (input.empty() && s.z.avail_out > 0) {
      break;
    }
  }
  return produced;
}

Status GzipDecoder::finish() const {
  if (state_->inMember) {
    return fail(makeError("gzip: unexpected end of data"));
  }
  return {};
}

asio::awaitable<Result<std::size_t>> GzipBodyReader::read(asio::mutable_buffer buffer) {
  const std::span<char> out(static_cast<char*>(buffer.data()), buffer.size());
  for (;;) {
    // Decode first: what inflate still holds is handed on before the network is asked again.
    auto produced = decoder_.decode(pending_, out);
    if (!produced) {
      co_return fail(std::move(produced.error()));
    }
    if (*produced > 0) {
      co_return *produced;
    }
    if (pending_.empty() && innerEnded_) {
      if (auto done = decoder_.finish(); !done) {
        co_return fail(std::move(done.error()));
      }
      co_return 0;
    }
    if (!pending_.empty()) {
      co_return fail(makeError("gzip: decoding made no progress"));
    }
    {
      auto n = co_await inner_->read(asio::buffer(input_));
      if (!n) {
        co_return fail(std::move(n.error()));
      }
      innerEnded_ = *n == 0;
      pending_ = std::string_view(input_.data(), *n);
    }
  }
}

}  // namespace orvane::net
