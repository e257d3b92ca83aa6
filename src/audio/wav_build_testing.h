// Builds RIFF/WAVE files byte by byte for the tests of the package.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::audio::fixture {

using Bytes = std::vector<uint8_t>;

inline void putU16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void putU32(Bytes& b, uint32_t v) {
  putU16(b, v & 0xFFFF);
  putU16(b, v >> 16);
}

// Builds a RIFF/WAVE file chunk by chunk.
class Wav {
 public:
  Wav() : bytes_{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'} {}

  // A chunk whose header claims `claimed` bytes (the body's size by
  // default); an odd body gets its pad byte.
  Wav& chunk(std::string_view id, const Bytes& body, std::optional<uint32_t> claimed = {}) {
    bytes_.insert(bytes_.end(), id.begin(), id.end());
    putU32(bytes_, claimed.value_or(static_cast<uint32_t>(body.size())));
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    if (body.size() % 2 == 1 && !claimed) bytes_.push_back(0xEE);
    return *this;
  }
  Wav& fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    return chunk("fmt ", fmtBody(tag, channels, rate, bits));
  }
  // A plain format chunk whose block alignment says `align` bytes a frame.
  Wav& fmtAligned(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t align) {
    Bytes body = fmtBody(tag, channels, rate, bits);
    body[12] = uint8_t(align);
    body[13] = uint8_t(align >> 8);
    return chunk("fmt ", body);
  }
  // The extensible form, whose sub-format begins with the real tag.
  Wav& fmtExtensible(uint16_t subTag, uint16_t channels, uint32_t rate, uint16_t bits,
                     size_t size = 40) {
    Bytes body = fmtBody(0xFFFE, channels, rate, bits);
    putU16(body, 22);    // extension size
    putU16(body, bits);  // valid bits
    putU32(body, 0);     // channel mask
    putU16(body, subTag);
    const uint8_t guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), guidTail, guidTail + 14);
    body.resize(size);
    return chunk("fmt ", body);
  }
  Wav& data(const Bytes& body, std::optional<uint32_t> claimed = {}) {
    return chunk("data", body, claimed);
  }
  Wav& raw(const Bytes& tail) {
    bytes_.insert(bytes_.end(), tail.begin(), tail.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  static Bytes fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    Bytes b;
    putU16(b, tag);
    putU16(b, channels);
    putU32(b, rate);
    putU32(b, rate * channels * (bits / 8));
    putU16(b, channels * (bits / 8));
    putU16(b, bits);
    return b;
  }
  Bytes bytes_;
};

inline Bytes int16s(std::initializer_list<int16_t> values) {
  Bytes b;
  for (int16_t v : values) putU16(b, static_cast<uint16_t>(v));
  return b;
}

}  // namespace vorn::audio::fixture
