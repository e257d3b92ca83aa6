// Builds FLAC streams in memory with libFLAC's encoder, for tests and
// benchmarks that need real streams without files on disk.
#pragma once

#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace vorn::audio::fixture {

struct FLACOptions {
  // Let the encoder go back and fill in STREAMINFO's total samples and MD5
  // signature when it finishes; without it both stay zero.
  bool completeHeader = true;
  unsigned blocksize = 0;  // 0: the encoder's default
};

namespace detail {

struct Sink {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

inline FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                            size_t n, uint32_t, uint32_t, void* ctx) {
  auto& s = *static_cast<Sink*>(ctx);
  if (s.pos + n > s.bytes.size()) s.bytes.resize(s.pos + n);
  std::memcpy(s.bytes.data() + s.pos, buffer, n);
  s.pos += n;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

inline FLAC__StreamEncoderSeekStatus seek(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                          void* ctx) {
  static_cast<Sink*>(ctx)->pos = static_cast<size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

inline FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                          void* ctx) {
  *offset = static_cast<Sink*>(ctx)->pos;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

}  // namespace detail

// interleaved holds frames × channels signed samples of the given depth.
// Aborts when libFLAC refuses: a test set-up fault, not a result.
inline std::vector<uint8_t> EncodeFLAC(std::span<const int32_t> interleaved, unsigned channels,
                                       unsigned bits, unsigned rate, FLACOptions opt = {}) {
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  if (enc == nullptr) std::abort();
  FLAC__stream_encoder_set_channels(enc, channels);
  FLAC__stream_encoder_set_bits_per_sample(enc, bits);
  FLAC__stream_encoder_set_sample_rate(enc, rate);
  FLAC__stream_encoder_set_compression_level(enc, 5);
  if (opt.blocksize != 0) FLAC__stream_encoder_set_blocksize(enc, opt.blocksize);
  detail::Sink sink;
  const auto status = FLAC__stream_encoder_init_stream(
      enc, detail::write, opt.completeHeader ? detail::seek : nullptr,
      opt.completeHeader ? detail::tell : nullptr, nullptr, &sink);
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) std::abort();
  const uint32_t frames = static_cast<uint32_t>(interleaved.size() / channels);
  if (frames > 0 && !FLAC__stream_encoder_process_interleaved(enc, interleaved.data(), frames)) {
    std::abort();
  }
  if (!FLAC__stream_encoder_finish(enc)) std::abort();
  FLAC__stream_encoder_delete(enc);
  return std::move(sink.bytes);
}

}  // namespace vorn::audio::fixture
