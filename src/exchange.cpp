#include "src/exchange.h"

#include <memory>
#include <vector>

#include "core/error.h"
#include "src/schema.h"

namespace kestrel {
namespace {

struct ExportedSeriesPrivate {
  ArrowSchema* schema = nullptr;
  ArrowArray** arrays = nullptr;
  uint64_t count = 0;
};

void release_exported_series(ExportedSeries* record) {
  if (record == nullptr || record->release == nullptr) return;
  auto* priv = static_cast<ExportedSeriesPrivate*>(record->private_data);
  // The boxes only: the arrays themselves belong to whoever moved them out.
  for (uint64_t i = 0; i < priv->count; ++i) delete priv->arrays[i];
  record->release = nullptr;
  if (priv->schema->release != nullptr) priv->schema->release(priv->schema);
  delete priv->schema;
  delete[] priv->arrays;
  delete priv;
}

}  // namespace

Column import_series(ExportedSeries& record) {
  // On every exit the record is released, and with it each chunk not yet adopted: the receiver
  // owns the chunks, so one left behind would never be released by anyone.
  uint64_t adopted = 0;
  struct ReleaseRecord {
    ExportedSeries& record;
    const uint64_t& adopted;
    ~ReleaseRecord() {
      if (record.release == nullptr) return;
      for (uint64_t i = adopted; record.arrays != nullptr && i < record.array_count; ++i) {
        ArrowArray* box = record.arrays[i];
        if (box != nullptr && box->release != nullptr) box->release(box);
      }
      record.release(&record);
    }
  } release_on_exit{record, adopted};

  // A record whose release is null says it was released already: nothing in it may be read.
  if (record.release == nullptr) fault("series record already released");
  if (record.array_count > 0 && record.arrays == nullptr) fault("series record without arrays");
  // Take every chunk first, so that each is released even if the record turns out unusable.
  std::vector<Chunk> chunks;
  chunks.reserve(record.array_count);
  while (adopted < record.array_count) {
    ArrowArray* box = record.arrays[adopted];
    if (box == nullptr) fault("series record with a null array");
    auto owner = std::make_shared<OwnedArray>();
    owner->get() = *box;
    box->release = nullptr;
    ++adopted;
    chunks.push_back(std::move(owner));
  }
  Field field = import_field(record.schema);
  for (const Chunk& chunk : chunks) validate_array(chunk->get(), field.type);
  return Column{std::move(field.name), std::move(field.type), std::move(chunks)};
}

void discard_series(ExportedSeries& record) noexcept {
  if (record.release == nullptr) return;
  for (uint64_t i = 0; record.arrays != nullptr && i < record.array_count; ++i) {
    ArrowArray* box = record.arrays[i];
    if (box != nullptr && box->release != nullptr) box->release(box);
  }
  record.release(&record);
}

ExportedSeries export_series(const Column& column) {
  auto priv = std::make_unique<ExportedSeriesPrivate>();
  const uint64_t count = column.chunks.size();
  OwnedSchema schema = export_field(Field{column.name, column.type});
  std::vector<OwnedArray> chunks;
  chunks.reserve(count);
  for (uint64_t i = 0; i < count; ++i) chunks.push_back(export_chunk(column.chunks[i]));
  // Every allocation is done before ownership moves into the record: from here on nothing throws.
  auto arrays = std::make_unique<ArrowArray*[]>(count);
  std::vector<std::unique_ptr<ArrowArray>> boxes;
  boxes.reserve(count);
  for (uint64_t i = 0; i < count; ++i) boxes.push_back(std::make_unique<ArrowArray>());
  auto schema_box = std::make_unique<ArrowSchema>();
  *schema_box = schema.take();
  priv->schema = schema_box.release();
  for (uint64_t i = 0; i < count; ++i) {
    *boxes[i] = chunks[i].take();
    arrays[i] = boxes[i].release();
  }
  priv->arrays = arrays.release();
  priv->count = count;
  ExportedSeries out{};
  out.schema = priv->schema;
  out.arrays = priv->arrays;
  out.array_count = count;
  out.release = release_exported_series;
  out.private_data = priv.release();
  return out;
}

}  // namespace kestrel
