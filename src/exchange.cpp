#include "src/exchange.h"

#include <memory>
#include <vector>

#include "src/error.h"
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

// Owns a record while an export is assembled, so a failure part-way releases what was built.
struct ReleaseThenDelete {
  void operator()(ArrowSchema* schema) const {
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
  }
  void operator()(ArrowArray* array) const {
    if (array->release != nullptr) array->release(array);
    delete array;
  }
};

}  // namespace

Column import_series(ExportedSeries& record) {
  struct ReleaseRecord {
    ExportedSeries& record;
    ~ReleaseRecord() {
      if (record.release != nullptr) record.release(&record);
    }
  } release_on_exit{record};

  if (record.array_count > 0 && record.arrays == nullptr) fault("series record without arrays");
  // Take every chunk first, so that each is released even if the record turns out unusable.
  std::vector<Chunk> chunks;
  chunks.reserve(record.array_count);
  for (uint64_t i = 0; i < record.array_count; ++i) {
    ArrowArray* box = record.arrays[i];
    if (box == nullptr) fault("series record with a null array");
    chunks.push_back(std::make_shared<const ArrayHandle>(*box));
  }
  Field field = import_field(record.schema);
  for (const Chunk& chunk : chunks) validate_array(chunk->get(), field.type);
  return Column{std::move(field.name), std::move(field.type), std::move(chunks)};
}

ExportedSeries export_series(const Column& column) {
  auto priv = std::make_unique<ExportedSeriesPrivate>();
  const uint64_t count = column.chunks.size();
  std::unique_ptr<ArrowSchema, ReleaseThenDelete> schema(new ArrowSchema(export_field(Field{column.name, column.type})));
  auto arrays = std::make_unique<ArrowArray*[]>(count);
  std::vector<std::unique_ptr<ArrowArray, ReleaseThenDelete>> boxes;
  boxes.reserve(count);
  for (uint64_t i = 0; i < count; ++i) boxes.emplace_back(new ArrowArray(export_chunk(column.chunks[i])));
  for (uint64_t i = 0; i < count; ++i) arrays[i] = boxes[i].release();
  priv->schema = schema.release();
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
