// FLAC decoding through libFLAC's stream decoder, reading the file's bytes
// through a byte source and collecting interleaved little-endian integers,
// either all of them or a block at a time; and the stream information alone,
// read by the same callbacks through the metadata blocks only.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "audio/internal.h"
#include "base/buffer.h"
#include "base/format.h"

namespace vorn::audio {
namespace {

// The first guess at the decoded size follows the stream's declared length,
// but a header can claim anything: the guess is held to this many times the
// file's own size (more than any real recording compresses) and to the limit.
// A stream that decodes to more grows its buffer as it goes.
constexpr uint64_t kReserveRatio = 8;

// Everything one run of libFLAC shares with its callbacks, whether it
// decodes the stream or reads only the metadata.
struct Decode {
  ByteSource* file = nullptr;
  uint64_t size = 0;  // of the file
  uint64_t pos = 0;
  uint64_t limit = 0;  // of the decoded bytes; 0 when only the metadata is read
  // When set, the kept bytes go out through it whenever flushBytes have
  // gathered, and once more at the end, instead of all staying in pcm.
  const std::function<void(std::span<const uint8_t>)>* sink = nullptr;
  uint64_t flushFrames = 0;
  size_t flushBytes = 0;         // flushFrames whole frames, once the layout is known
  std::optional<Error> readErr;  // a failed read of the file; ends the decode
  // What a callback threw (out of memory in the receiver of the samples):
  // it may not pass through libFLAC, so it ends the decode and is thrown
  // again once libFLAC has returned.
  std::exception_ptr thrown;

  bool haveInfo = false;
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint64_t total = 0;  // declared sample frames; 0 when not stated
  size_t width = 0;    // whole bytes per sample: (bits + 7) / 8
  // Only 16- and 24-bit streams are kept; other depths are decoded in full
  // (so their stream errors still surface first) and only counted.
  bool keep = false;

  Buffer<uint8_t> pcm;
  uint64_t decodedBytes = 0;  // at whole-byte width, kept or not
  uint64_t frames = 0;        // sample frames delivered
  std::optional<Error> err;   // the first problem; ends the decode
  // Set once libFLAC has asked for bytes past the end of the file: a
  // problem reported after that is a stream cut short.
  bool askedPastEnd = false;
  // The stream is damaged or cut short (err says how): every frame before
  // the damage passed its CRC check and was delivered, none after it was.
  bool damaged = false;
};

template <class T>
void storeLE(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
  }
}

void store24(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
}

// One block of per-channel samples, interleaved into dst at W bytes each.
template <int W>
void interleave(const FLAC__int32* const* buffer, uint32_t channels, uint32_t n, uint8_t* dst) {
  auto put = [](uint8_t* p, int32_t v) {
    if constexpr (W == 2) {
      storeLE(p, static_cast<int16_t>(v));
    } else {
      store24(p, v);
    }
  };
  if (channels == 1) {
    const FLAC__int32* s = buffer[0];
    for (uint32_t i = 0; i < n; ++i) put(dst + size_t{i} * W, s[i]);
    return;
  }
  if (channels == 2) {
    const FLAC__int32* l = buffer[0];
    const FLAC__int32* r = buffer[1];
    for (uint32_t i = 0; i < n; ++i) {
      put(dst + size_t{i} * 2 * W, l[i]);
      put(dst + size_t{i} * 2 * W + W, r[i]);
    }
    return;
  }
  for (uint32_t c = 0; c < channels; ++c) {
    const FLAC__int32* s = buffer[c];
    uint8_t* d = dst + size_t{c} * W;
    for (uint32_t i = 0; i < n; ++i) put(d + size_t{i} * channels * W, s[i]);
  }
}

// Makes room for n more bytes at the end of pcm, never reserving past limit.
// The caller has checked that pcm.size() + n is within it.
uint8_t* appendRoom(Decode& d, size_t n) {
  const size_t old = d.pcm.size();
  const size_t need = old + n;
  if (need > d.pcm.capacity() && d.sink != nullptr) {
    d.pcm.reserve(std::max(need, d.flushBytes + n));
  } else if (need > d.pcm.capacity()) {
    d.pcm.reserve(std::min<uint64_t>(d.limit, std::max<uint64_t>(need, 2 * d.pcm.capacity())));
  }
  d.pcm.resize(need);
  return d.pcm.data() + old;
}

FLAC__StreamDecoderReadStatus onRead(const FLAC__StreamDecoder*, FLAC__byte out[], size_t* bytes,
                                     void* ctx) {
  auto& d = *static_cast<Decode*>(ctx);
  if (d.err || d.readErr || d.thrown) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(*bytes, d.size - d.pos));
  *bytes = n;
  // Reached only without onEOF, which otherwise tells libFLAC of the end
  // before it asks for more.
  if (n == 0) {
    d.askedPastEnd = true;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  if (auto err = d.file->ReadAt(d.pos, std::span(out, n))) {
    d.readErr = std::move(err);
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  d.pos += n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus onSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* ctx) {
  auto& d = *static_cast<Decode*>(ctx);
  if (offset > d.size) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  d.pos = offset;
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus onTell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* ctx) {
  *offset = static_cast<Decode*>(ctx)->pos;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus onLength(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                         void* ctx) {
  *length = static_cast<Decode*>(ctx)->size;
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool onEOF(const FLAC__StreamDecoder*, void* ctx) {
  auto& d = *static_cast<Decode*>(ctx);
  if (d.pos >= d.size) d.askedPastEnd = true;
  return d.pos >= d.size;
}

void metadata(Decode& d, const FLAC__StreamMetadata* block) {
  if (block->type != FLAC__METADATA_TYPE_STREAMINFO || d.haveInfo) return;
  const auto& info = block->data.stream_info;
  d.haveInfo = true;
  d.rate = info.sample_rate;
  d.channels = info.channels;
  d.bits = info.bits_per_sample;
  d.total = info.total_samples;
  d.width = (d.bits + 7) / 8;
  d.keep = d.bits == 16 || d.bits == 24;
  if (d.sink != nullptr) {
    d.flushBytes = static_cast<size_t>(d.flushFrames * d.channels * d.width);
    (*d.sink)({});  // the layout is known: the receiver may get ready
  }
  if (d.keep && d.total > 0 && d.sink == nullptr) {
    const uint64_t claimed = d.total * d.channels * d.width;
    d.pcm.reserve(std::min({claimed, d.limit, kReserveRatio * d.size}));
  }
}

void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* ctx) {
  auto& d = *static_cast<Decode*>(ctx);
  if (d.thrown) return;
  try {
    metadata(d, block);
  } catch (...) {
    d.thrown = std::current_exception();
  }
}

FLAC__StreamDecoderWriteStatus write(Decode& d, const FLAC__Frame* frame,
                                     const FLAC__int32* const buffer[]) {
  if (d.err) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const auto& h = frame->header;
  if (!d.haveInfo) {
    d.err = Error("malformed stream: audio before the STREAMINFO block");
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (h.channels != d.channels || h.bits_per_sample != d.bits) {
    d.err = Errorf("malformed stream: a frame of %d channels at %d bits in a stream of %d at %d",
                   h.channels, h.bits_per_sample, d.channels, d.bits);
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const uint64_t bytes = uint64_t{h.blocksize} * d.channels * d.width;
  if (d.decodedBytes + bytes > d.limit) {
    d.err = Errorf("decoded size passes the limit of %d bytes", d.limit);
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  d.decodedBytes += bytes;
  d.frames += h.blocksize;
  if (d.keep) {
    uint8_t* dst = appendRoom(d, static_cast<size_t>(bytes));
    if (d.width == 2) {
      interleave<2>(buffer, d.channels, h.blocksize, dst);
    } else {
      interleave<3>(buffer, d.channels, h.blocksize, dst);
    }
    if (d.sink != nullptr && d.pcm.size() >= d.flushBytes) {
      (*d.sink)(d.pcm);
      d.pcm.clear();
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* ctx) {
  auto& d = *static_cast<Decode*>(ctx);
  if (d.thrown) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  try {
    return write(d, frame, buffer);
  } catch (...) {
    d.thrown = std::current_exception();
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
}

std::string_view problemText(FLAC__StreamDecoderErrorStatus status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "lost sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "bad frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "frame CRC mismatch";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "unparseable stream";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:
      return "bad metadata block";
  }
  return "unknown decoder error";
}

Error endedEarly(const Decode& d) {
  if (d.total > 0) return Errorf("stream ends after %d of %d samples", d.frames, d.total);
  return Errorf("stream ends early, after %d samples", d.frames);
}

// libFLAC reports a damaged stream here and would then resynchronise and go
// on; any such report fails the file, so the first one is kept and the next
// callback stops the decode.
void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* ctx) {
  auto& d = *static_cast<Decode*>(ctx);
  if (d.err) return;
  // A frame that runs into the end of the file shows up as lost sync.
  d.err = d.askedPastEnd ? endedEarly(d) : Errorf("malformed stream: %s", problemText(status));
  d.damaged = true;
}

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* p) const { FLAC__stream_decoder_delete(p); }
};

// How far a run of libFLAC goes: through the metadata blocks, stopping
// before the first frame, or to the end of the stream.
enum class Reach { Metadata, EndOfStream };

// Runs libFLAC over the file as far as reach; on success d holds the stream
// information and, for the whole stream, the decoded bytes.
std::optional<Error> runDecoder(Decode& d, Reach reach) {
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> dec(FLAC__stream_decoder_new());
  if (!dec) return Error("decoder out of memory");
  const bool whole = reach == Reach::EndOfStream;
  // The metadata is read front to back and checked by no signature: that
  // run needs neither the MD5 check nor a way to seek, and learns of the
  // end of the file from onRead.
  if (whole) FLAC__stream_decoder_set_md5_checking(dec.get(), true);
  const auto init =
      whole ? FLAC__stream_decoder_init_stream(dec.get(), onRead, onSeek, onTell, onLength, onEOF,
                                               onWrite, onMetadata, onError, &d)
            : FLAC__stream_decoder_init_stream(dec.get(), onRead, nullptr, nullptr, nullptr,
                                               nullptr, onWrite, onMetadata, onError, &d);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return Errorf("decoder did not start: %s", FLAC__StreamDecoderInitStatusString[init]);
  }
  const bool ran = whole ? FLAC__stream_decoder_process_until_end_of_stream(dec.get())
                         : FLAC__stream_decoder_process_until_end_of_metadata(dec.get());
  if (d.thrown) std::rethrow_exception(d.thrown);
  if (d.readErr) return d.readErr;
  if (d.err) return d.err;
  const auto state = FLAC__stream_decoder_get_state(dec.get());
  // A run through the metadata is done whenever libFLAC says so; one
  // through the stream only when it stopped at the end.
  if (!ran || (whole && state != FLAC__STREAM_DECODER_END_OF_STREAM)) {
    if (state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR) {
      return Error("decoder out of memory");
    }
    // Stopped at the end without success: the bytes ran out inside a
    // metadata block (a frame cut short comes through onError instead).
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
      if (!d.haveInfo) return Error("stream ends inside its metadata");
      d.damaged = true;
      return endedEarly(d);
    }
    return Errorf("malformed stream: decoder stopped in %s", FLAC__StreamDecoderStateString[state]);
  }
  if (!d.haveInfo) return Error("malformed stream: no STREAMINFO block");
  if (!whole) return std::nullopt;
  // Checked before the signature, which a cut-short stream fails as well.
  if (d.total > 0 && d.frames < d.total) {
    d.damaged = true;
    return endedEarly(d);
  }
  // finish() compares the MD5 signature of the decoded audio with the one
  // the stream carries (libFLAC skips an all-zero signature).
  if (!FLAC__stream_decoder_finish(dec.get())) return Error("MD5 signature mismatch");
  if (d.rate == 0) return Error("malformed stream: sample rate 0");
  return std::nullopt;
}

// The 36-bit total-samples field of a STREAMINFO block that comes first, or
// 0 when the file is too short or begins with another block.
uint64_t leadingStreamInfoTotal(ByteSource& source) {
  std::array<uint8_t, 26> file;
  if (source.Size() < file.size() || source.ReadAt(0, file)) return 0;
  if ((file[4] & 0x7F) != 0) return 0;
  uint64_t total = file[21] & 0x0F;
  for (size_t i = 22; i <= 25; ++i) total = (total << 8) | file[i];
  return total;
}

// Whether what the decoder delivered before it stopped is kept: the stream
// was damaged or cut short after at least one good frame of a depth that is
// kept, as a WAV whose data is cut short is salvaged. What follows the
// damage is not guessed at.
bool salvageable(const Decode& d) {
  return d.damaged && d.keep && d.frames > 0 && d.rate > 0 && !d.readErr && !d.thrown;
}

// The decode of decodeFLAC and decodeFLACBlocks; on success the record has
// everything but the samples, and d the stream and the bytes left unsent.
// A salvaged stream comes back as a record with Truncated set, beside the
// error that says what ended it.
std::pair<Decoded, std::optional<Error>> decodeWith(Decode& d, ByteSource& file, int64_t limit) {
  d.file = &file;
  d.size = file.Size();
  d.limit = static_cast<uint64_t>(std::max<int64_t>(limit, 0));
  if (auto err = runDecoder(d, Reach::EndOfStream)) {
    // A failed read is the system's error and already names the file.
    if (d.readErr) return {Decoded{}, std::move(d.readErr)};
    if (!salvageable(d)) return {Decoded{}, Errorf("FLAC: %w", *err)};
    Decoded out;
    out.Rate = d.rate;
    out.Channels = d.channels;
    // The frames delivered, whatever the header declared.
    out.Duration = static_cast<double>(d.frames) / static_cast<double>(d.rate);
    out.Truncated = true;
    return {std::move(out), Errorf("FLAC: %w", *err)};
  }
  if (!d.keep) {
    return {Decoded{}, Errorf("unsupported FLAC: %d bits (only 16 and 24)", d.bits)};
  }
  Decoded out;
  out.Rate = d.rate;
  out.Channels = d.channels;
  const uint64_t declared = leadingStreamInfoTotal(file);
  const uint64_t frames = declared > 0 ? declared : d.frames;
  out.Duration = static_cast<double>(frames) / static_cast<double>(d.rate);
  return {std::move(out), std::nullopt};
}

}  // namespace

Result<FLACInfo> readFLACInfo(ByteSource& file) {
  Decode d;
  d.file = &file;
  d.size = file.Size();
  if (auto err = runDecoder(d, Reach::Metadata)) {
    // A failed read is the system's error, already naming the file.
    if (d.readErr && d.readErr->SysCode() != 0) return std::unexpected(*d.readErr);
    return std::unexpected(Errorf("FLAC: %w", *err));
  }
  return FLACInfo{.rate = d.rate, .channels = d.channels, .bits = d.bits, .total = d.total};
}

std::pair<Decoded, std::optional<Error>> decodeFLAC(std::span<const uint8_t> file, int64_t limit) {
  SpanSource source(file);
  Decode d;
  auto got = decodeWith(d, source, limit);
  if (got.second && !got.first.Truncated) return got;
  got.first.Samples = pcmToMono(d.pcm, SampleKind::Integer, static_cast<int>(d.width),
                                static_cast<int>(d.channels));
  return got;
}

std::pair<Decoded, std::optional<Error>> decodeFLACBlocks(ByteSource& file, SampleSink& sink,
                                                          int64_t blockFrames, int64_t limit) {
  Decode d;
  bool began = false, wanted = false;
  Buffer<float> mono;
  const std::function<void(std::span<const uint8_t>)> send = [&](std::span<const uint8_t> pcm) {
    if (!began) {
      began = true;
      wanted = sink.Begin(d.rate, d.channels);
    }
    if (!wanted || pcm.empty()) return;
    mono = pcmToMono(pcm, SampleKind::Integer, static_cast<int>(d.width),
                     static_cast<int>(d.channels));
    sink.Samples(mono);
  };
  d.sink = &send;
  // Whole FLAC frames gather until a block's worth is there; the decoded
  // frames are not split, so a block may pass blockFrames by one frame.
  d.flushFrames = static_cast<uint64_t>(std::max<int64_t>(blockFrames, 1));
  auto got = decodeWith(d, file, limit);
  if (got.second && !got.first.Truncated) return got;
  send(d.pcm);
  return got;
}

}  // namespace vorn::audio
