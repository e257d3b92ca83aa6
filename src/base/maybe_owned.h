// A read-only run of values that is either borrowed from the caller or owned.
//
// Stages of the signal front end often hand their input on unchanged (audio
// already at 8 kHz, samples already long enough for the last window). They
// return a borrowed view then, so the samples are never copied; otherwise
// they return a new list that this value owns. A borrowed value is valid
// only while the caller's list is alive and unchanged.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "base/buffer.h"

namespace vorn {

template <class T>
class MaybeOwned {
 public:
  MaybeOwned() = default;
  static MaybeOwned Borrow(std::span<const T> values) {
    MaybeOwned m;
    m.borrowed_ = values;
    return m;
  }
  static MaybeOwned Own(Buffer<T> values) {
    MaybeOwned m;
    m.owned_ = std::move(values);
    m.isOwned_ = true;
    return m;
  }

  std::span<const T> view() const { return isOwned_ ? std::span<const T>(owned_) : borrowed_; }
  bool owned() const { return isOwned_; }
  size_t size() const { return view().size(); }

 private:
  Buffer<T> owned_;
  std::span<const T> borrowed_;
  bool isOwned_ = false;
};

}  // namespace vorn
