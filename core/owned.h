// Move-only owners of the Arrow records this library holds: the host's chunks it adopted and
// the records it builds. An owner releases its record exactly once, when it goes out of scope,
// unless the record was handed on with take(); so a failure part-way through building a result
// releases everything built so far.
#pragma once

#include "core/arrow_abi.h"

namespace kestrel {

template <class Record>
class Owned {
 public:
  Owned() = default;
  // Adopts `source`: the record moves here and the source is marked released.
  explicit Owned(Record& source) noexcept : record_(source) { source.release = nullptr; }
  explicit Owned(Record&& source) noexcept : record_(source) { source.release = nullptr; }
  ~Owned() { reset(); }
  Owned(Owned&& other) noexcept : record_(other.record_) { other.record_.release = nullptr; }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      record_ = other.record_;
      other.record_.release = nullptr;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  const Record& get() const { return record_; }
  Record& get() { return record_; }

  // Hands the record on: the caller (or the record's receiver) now releases it.
  Record take() noexcept {
    Record out = record_;
    record_.release = nullptr;
    return out;
  }

  void reset() noexcept {
    if (record_.release != nullptr) record_.release(&record_);
    record_.release = nullptr;
  }

 private:
  Record record_{};
};

using OwnedArray = Owned<ArrowArray>;
using OwnedSchema = Owned<ArrowSchema>;

}  // namespace kestrel
