// The record in which one named, chunked column crosses the plugin boundary in either direction.
#pragma once

#include <cstdint>

#include "core/arrow_abi.h"
#include "core/column.h"

extern "C" {

struct ExportedSeries {
  ArrowSchema* schema;
  ArrowArray** arrays;
  uint64_t array_count;
  void (*release)(ExportedSeries*);
  void* private_data;
};

}  // extern "C"

static_assert(sizeof(ExportedSeries) == 40);

namespace kestrel {

// Adopts the host's chunks without copying and releases the record's own wrapping, on success
// and on failure alike. Throws Fault for a record that cannot be imported.
Column import_series(ExportedSeries& record);

// Releases a record that will not be imported: its chunks (which the receiver owns) and then its
// own wrapping. Never throws.
void discard_series(ExportedSeries& record) noexcept;

// Builds a record for the host; its release callback frees our wrapping and the schema, while
// each chunk is released by whoever moved it out.
ExportedSeries export_series(const Column& column);

}  // namespace kestrel
