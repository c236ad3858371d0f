// Arrow exchange: series import/export and its release rules, schema import/export, type display
// names, and the non-strict cast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/cast.h"
#include "core/column.h"
#include "core/error.h"
#include "src/exchange.h"
#include "src/schema.h"
#include "core/views.h"
#include "tests/cpp/columns.h"

namespace kestrel {
namespace {

// ---------------------------------------------------------------------------------------------
// A stand-in for the host: Arrow records whose release callbacks count how often they run.

// Wraps an array built by make_array so that its release is counted.
struct CountedArray {
  // The record as make_array built it, with its original release; the outer record's release
  // reaches the buffers only through this copy, after counting.
  ArrowArray inner;
  // Counter shared by every wrapper of one test, so a test can compare one number with the number
  // of chunks it wrapped.
  int* releases;
};

// Counts first, then runs the inner record's own release, frees the box and marks the outer record
// released by clearing its release, which is how a consumer and host_series later tell a live
// record from a spent one.
void release_counted_array(ArrowArray* a) {
  auto* c = static_cast<CountedArray*>(a->private_data);
  ++*c->releases;
  c->inner.release(&c->inner);
  delete c;
  a->release = nullptr;
}

// The returned record keeps the same buffers, children and length as `inner`; only release and
// private_data change. The caller hands `inner` over: only the returned record is to be released
// from then on, or the inner release would run twice.
ArrowArray counted(ArrowArray inner, int* releases) {
  ArrowArray out = inner;
  out.release = release_counted_array;
  out.private_data = new CountedArray{inner, releases};
  return out;
}

// Plain records, as the host holds them (the test releases or hands them on).
template <class T>
ArrowArray primitive_array(const std::vector<std::optional<T>>& values) {
  // take() hands the record out of the OwnedArray, so the caller now holds its only live release.
  return test::array_of<T>(values).take();
}

ArrowArray bool_array(const std::vector<std::optional<bool>>& values) { return test::array_of<bool>(values).take(); }

// A string array with 32- or 64-bit offsets.
template <class Offset>
ArrowArray string_array(const std::vector<std::optional<std::string>>& values) {
  // Builds the three Arrow buffers of a text array. Nulls add no bytes and repeat the previous
  // offset: {"ab", null, "c"} gives data "abc", offsets 0, 2, 2, 3 and one null.
  const auto n = static_cast<int64_t>(values.size());
  std::string bytes;
  for (const auto& v : values) bytes += v.value_or("");
  // One validity bit per row, rounded up to whole bytes: 10 rows take 2 bytes.
  Buffer validity(static_cast<std::size_t>((n + 7) / 8));
  // One offset per row plus the closing one, each sizeof(Offset) bytes wide (4 for "u", 8 for
  // "U").
  Buffer offsets((values.size() + 1) * sizeof(Offset));
  Buffer data(bytes.size());
  std::memcpy(data.data(), bytes.data(), bytes.size());
  int64_t nulls = 0;
  Offset at = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A row's start is the running total before it, so a null row starts and ends at the same
    // offset.
    offsets.as<Offset>()[i] = at;
    if (values[i]) {
      set_bit(validity.data(), static_cast<int64_t>(i));
      at += static_cast<Offset>(values[i]->size());
    } else {
      ++nulls;
    }
  }
  // The closing offset equals the total byte length, the only record of how long the data buffer
  // is.
  offsets.as<Offset>()[values.size()] = at;
  std::vector<Buffer> buffers;
  buffers.push_back(std::move(validity));
  buffers.push_back(std::move(offsets));
  buffers.push_back(std::move(data));
  // Buffers in Arrow's order for text: validity, offsets, data.
  return make_array(n, nulls, std::move(buffers)).take();
}

// A string view array: short strings inline, long ones in one data buffer.
ArrowArray string_view_array(const std::vector<std::optional<std::string>>& values) {
  // Each row takes a 16-byte view whose first 4 bytes are its length. Up to 12 bytes are stored
  // inline after it; a longer text keeps its first 4 bytes there, then buffer index 0 and its
  // offset into the single data buffer.
  const auto n = static_cast<int64_t>(values.size());
  std::string long_bytes;
  for (const auto& v : values) {
    // Only texts longer than 12 bytes go to the data buffer, in row order, the same order in which
    // `at` advances below.
    if (v && v->size() > 12) long_bytes += *v;
  }
  Buffer validity(static_cast<std::size_t>((n + 7) / 8));
  Buffer views(values.size() * 16);
  Buffer data(long_bytes.size());
  std::memcpy(data.data(), long_bytes.data(), long_bytes.size());
  // The last buffer holds one int64 per data buffer, its byte length; with one data buffer that is
  // the whole long_bytes size.
  Buffer sizes(sizeof(int64_t));
  sizes.as<int64_t>()[0] = static_cast<int64_t>(long_bytes.size());
  int64_t nulls = 0;
  int32_t at = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) {
      ++nulls;
      continue;
    }
    set_bit(validity.data(), static_cast<int64_t>(i));
    uint8_t* view = views.data() + 16 * i;
    const auto length = static_cast<int32_t>(values[i]->size());
    std::memcpy(view, &length, 4);
    // Inline case: the text's bytes follow the length, e.g. "hello" fills 5 of the 12 inline
    // bytes.
    if (length <= 12) {
      std::memcpy(view + 4, values[i]->data(), values[i]->size());
    } else {
      const int32_t index = 0;
      // Prefix: the first 4 bytes of the long text, copied ahead of its buffer index and offset.
      std::memcpy(view + 4, values[i]->data(), 4);
      std::memcpy(view + 8, &index, 4);
      std::memcpy(view + 12, &at, 4);
      // The next long text starts where this one ends: texts of 20 and 15 bytes get offsets 0 and
      // 20.
      at += length;
    }
  }
  std::vector<Buffer> buffers;
  buffers.push_back(std::move(validity));
  buffers.push_back(std::move(views));
  buffers.push_back(std::move(data));
  buffers.push_back(std::move(sizes));
  // Buffers in the order validity, views, data, sizes.
  return make_array(n, nulls, std::move(buffers)).take();
}

// Host schemas: a tree of records that owns its strings and children.
struct SchemaOwner {
  // The record's format and name point at these strings, so they must live as long as the record,
  // which is until release_host_schema deletes this owner.
  std::string format, name;
  // Heap copies of the children; the record's children pointer is this vector's data, so nothing
  // may be added after schema() has set it.
  std::vector<ArrowSchema*> children;
  // Heap copy of the dictionary record, or null when there is none.
  ArrowSchema* dictionary = nullptr;
  // Counter bumped when the schema is released; null means uncounted until host_series wires it.
  int* releases = nullptr;
};

// Releases each child and the dictionary that is still live before deleting their boxes, then
// counts and frees this owner and marks the record released.
void release_host_schema(ArrowSchema* s) {
  auto* o = static_cast<SchemaOwner*>(s->private_data);
  for (ArrowSchema* c : o->children) {
    if (c->release) c->release(c);
    delete c;
  }
  if (o->dictionary) {
    if (o->dictionary->release) o->dictionary->release(o->dictionary);
    delete o->dictionary;
  }
  if (o->releases) ++*o->releases;
  delete o;
  s->release = nullptr;
}

// The children and dictionary are copied into the new owner, which then frees them: the caller
// must not release them itself. Every record is flagged nullable.
ArrowSchema schema(std::string format, std::string name = "", std::vector<ArrowSchema> children = {},
                   std::optional<ArrowSchema> dictionary = std::nullopt, int* releases = nullptr) {
  auto* o = new SchemaOwner{std::move(format), std::move(name), {}, nullptr, releases};
  // Each child's own owner moves with the copy, so releasing the parent frees the whole tree.
  for (ArrowSchema& c : children) o->children.push_back(new ArrowSchema(c));
  if (dictionary) o->dictionary = new ArrowSchema(*dictionary);
  ArrowSchema s{};
  s.format = o->format.c_str();
  s.name = o->name.c_str();
  s.flags = kArrowFlagNullable;
  s.n_children = static_cast<int64_t>(o->children.size());
  // Null rather than an empty vector's data when there are no children.
  s.children = o->children.empty() ? nullptr : o->children.data();
  s.dictionary = o->dictionary;
  s.release = release_host_schema;
  s.private_data = o;
  return s;
}

// Counts of a host series: its own release, its schema's, and its chunks'.
struct SeriesCounts {
  // Times the series record's own release ran.
  int record = 0;
  // Times the schema's release ran, wired through the schema owner's counter.
  int schema = 0;
  // Chunk releases made by the consumer; release_host_series takes its own back out.
  int chunks = 0;
  int untaken = 0;  // chunks the consumer never moved out (the host cleans them up itself)
};

// The series' schema lives inside this owner, and the record's schema pointer points at it, so the
// owner must not move.
struct SeriesOwner {
  ArrowSchema schema;
  // One heap box per chunk, or null for a missing one; the record's arrays pointer is this
  // vector's data.
  std::vector<ArrowArray*> boxes;
  SeriesCounts* counts;
};

// A box whose release is still set was never moved out by the consumer. The host releases it,
// counts it as untaken and subtracts the count that release added, so counts.chunks keeps only the
// consumer's releases. Every box is then deleted.
void release_host_series(ExportedSeries* r) {
  auto* o = static_cast<SeriesOwner*>(r->private_data);
  ++o->counts->record;
  for (ArrowArray* box : o->boxes) {
    if (box != nullptr && box->release != nullptr) {
      ++o->counts->untaken;
      box->release(box);
      --o->counts->chunks;  // the host's own clean-up, not a consumer's release
    }
    delete box;
  }
  // The schema is released here only if the consumer has not already done so.
  if (o->schema.release) o->schema.release(&o->schema);
  delete o;
  r->release = nullptr;
}

// A host record; each chunk's release is counted in counts.chunks. A null entry in `chunks`
// (std::nullopt) becomes a null box.
ExportedSeries host_series(ArrowSchema s, std::vector<std::optional<ArrowArray>> chunks, SeriesCounts* counts) {
  // Requires a schema built by schema(), whose private_data is a SchemaOwner.
  static_cast<SchemaOwner*>(s.private_data)->releases = &counts->schema;
  auto* o = new SeriesOwner{s, {}, counts};
  // A present chunk is wrapped by counted, so its release increments counts->chunks; a missing one
  // stays a null box.
  for (auto& c : chunks) o->boxes.push_back(c ? new ArrowArray(counted(*c, &counts->chunks)) : nullptr);
  ExportedSeries r{};
  r.schema = &o->schema;
  // Null when there are no chunks; ZeroChunks asserts that.
  r.arrays = o->boxes.empty() ? nullptr : o->boxes.data();
  r.array_count = o->boxes.size();
  r.release = release_host_series;
  r.private_data = o;
  return r;
}

template <class T>
const T* data_of(const ArrowArray& a) {
  // The values buffer of a primitive record, read without applying its offset.
  return static_cast<const T*>(a.buffers[1]);
}

template <class T>
std::vector<std::optional<T>> rows(const Column& column) {
  return test::values_of<T>(column);
}

std::vector<std::optional<bool>> bool_rows(const Column& column) { return test::values_of<bool>(column); }

// Each record is adopted by an OwnedArray held through a shared pointer, so the column owns every
// chunk and the caller's copies must not be released afterwards.
Column column_of(std::string name, DataType type, std::vector<ArrowArray> chunks) {
  Column c{std::move(name), std::move(type), {}};
  for (ArrowArray& a : chunks) c.chunks.push_back(std::make_shared<const OwnedArray>(a));
  return c;
}

// The data type an Arrow format string maps to, as import reads it.
DataType type_of(const char* format) { return type_from_arrow_format(format); }

// ---------------------------------------------------------------------------------------------
// import_series

TEST(ImportSeries, AdoptsChunksInPlaceAndReleasesEachRecordOnce) {
  SeriesCounts counts;
  ArrowArray a = primitive_array<double>({1.0, 2.0, std::nullopt});
  ArrowArray b = primitive_array<double>({4.0});
  // Value buffer addresses, kept to check that import adopts the chunks rather than copying them.
  const void* a_data = a.buffers[1];
  const void* b_data = b.buffers[1];
  ExportedSeries record = host_series(schema("g", "price"), {a, b}, &counts);
  {
    // Importing consumes the record: its release and the schema's run once now, while the chunks
    // stay alive inside the column.
    Column column = import_series(record);
    EXPECT_EQ(counts.record, 1);
    EXPECT_EQ(counts.schema, 1);
    EXPECT_EQ(record.release, nullptr);
    EXPECT_EQ(counts.chunks, 0) << "the column owns the chunks until it goes";
    EXPECT_EQ(counts.untaken, 0);
    EXPECT_EQ(column.name, "price");
    EXPECT_EQ(column.type, float64_type());
    ASSERT_EQ(column.chunks.size(), 2u);
    EXPECT_EQ(column.length(), 4);
    // Same address as before import, so the chunk's buffers were not copied.
    EXPECT_EQ(column.chunks[0]->get().buffers[1], a_data) << "imported, not copied";
    EXPECT_EQ(column.chunks[1]->get().buffers[1], b_data);
    EXPECT_EQ(rows<double>(column), (std::vector<std::optional<double>>{1.0, 2.0, std::nullopt, 4.0}));
  }
  // The column went out of scope at the brace, releasing each of the two chunks once.
  EXPECT_EQ(counts.chunks, 2);
  EXPECT_EQ(counts.record, 1);
}

TEST(ImportSeries, ZeroChunks) {
  SeriesCounts counts;
  ExportedSeries record = host_series(schema("l", "empty"), {}, &counts);
  // host_series gives a null arrays pointer for no chunks, so import must accept null with a count
  // of zero.
  ASSERT_EQ(record.arrays, nullptr);
  const Column column = import_series(record);
  EXPECT_EQ(column.name, "empty");
  EXPECT_EQ(column.type, int64_type());
  EXPECT_TRUE(column.chunks.empty());
  EXPECT_EQ(column.length(), 0);
  EXPECT_EQ(counts.record, 1);
}

// One rejected record: `what` names it in the trace and `chunks` builds fresh records on each
// call, since a record can be released only once.
struct BadSeries {
  const char* what;
  const char* format;
  std::vector<std::optional<ArrowArray>> (*chunks)();
};

// Two rows, one null: null_count is 1, so the record needs its validity buffer.
ArrowArray f64_chunk() { return primitive_array<double>({1.0, std::nullopt}); }

const BadSeries kBadSeries[] = {
    {"unknown format", "X", [] { return std::vector<std::optional<ArrowArray>>{f64_chunk(), f64_chunk()}; }},
    {"null schema format", nullptr, [] { return std::vector<std::optional<ArrowArray>>{f64_chunk()}; }},
    {"buffer count", "g",
     [] {
       ArrowArray a = f64_chunk();
       // A primitive record needs two buffers, validity and values.
       a.n_buffers = 1;
       return std::vector<std::optional<ArrowArray>>{a};
     }},
    {"nulls without validity", "g",
     [] {
       ArrowArray a = f64_chunk();
       // The null count is still 1 while the validity buffer is gone.
       a.buffers[0] = nullptr;
       return std::vector<std::optional<ArrowArray>>{a};
     }},
    {"rows without data", "g",
     [] {
       ArrowArray a = f64_chunk();
       a.buffers[1] = nullptr;
       // The bad chunk comes second, so import has already taken the first when it fails.
       return std::vector<std::optional<ArrowArray>>{f64_chunk(), a};
     }},
    {"negative length", "g",
     [] {
       ArrowArray a = f64_chunk();
       a.length = -1;
       return std::vector<std::optional<ArrowArray>>{a};
     }},
    {"struct array of the wrong shape", "+s",
     [] { return std::vector<std::optional<ArrowArray>>{f64_chunk()}; }},
    {"null box after a good one", "g",
     [] { return std::vector<std::optional<ArrowArray>>{f64_chunk(), std::nullopt, f64_chunk()}; }},
    // A wrapped offset + length would pass every other check and read before the buffer.
    {"offset + length overflows", "g",
     [] {
       ArrowArray a = f64_chunk();
       // An offset of the largest int64 plus a length of 2 wraps past the int64 range.
       a.offset = std::numeric_limits<int64_t>::max();
       return std::vector<std::optional<ArrowArray>>{a};
     }},
    {"offset + length in bytes overflows", "g",
     [] {
       ArrowArray a = f64_chunk();
       // The row count alone fits, but counted in 8-byte values the end lies past the int64 range:
       // about max/4 + 2 rows times 8.
       a.offset = std::numeric_limits<int64_t>::max() / 4;
       return std::vector<std::optional<ArrowArray>>{a};
     }},
    {"struct child shorter than the struct", "+s",
     [] {
       std::vector<Buffer> buffers;
       buffers.emplace_back();
       std::vector<OwnedArray> children;
       children.push_back(test::array_of<double>({1.0}));
       // The struct claims 2 rows while its only child has 1; the single empty buffer stands for
       // no validity.
       OwnedArray parent = make_array(2, 0, std::move(buffers), std::move(children));
       return std::vector<std::optional<ArrowArray>>{parent.take()};
     }},
};

TEST(ImportSeries, RejectsBadRecordsAndReleasesWhatItTook) {
  for (const BadSeries& c : kBadSeries) {
    SCOPED_TRACE(c.what);
    SeriesCounts counts;
    std::vector<std::optional<ArrowArray>> chunks = c.chunks();
    // All chunk slots, including the null ones, which have no release to count.
    const auto total = static_cast<int>(chunks.size());
    const auto null_boxes = static_cast<int>(std::count(chunks.begin(), chunks.end(), std::nullopt));
    std::vector<ArrowSchema> children;
    // A struct schema gets one Float64 child named "a", so the struct cases fail on the array, not
    // on the schema.
    if (c.format != nullptr && std::string(c.format) == "+s") children.push_back(schema("g", "a"));
    ArrowSchema s = schema(c.format ? c.format : "g", "x", std::move(children));
    // The owner still holds "g", so the record can be released normally after import refuses it.
    if (c.format == nullptr) s.format = nullptr;
    ExportedSeries record = host_series(s, std::move(chunks), &counts);
    EXPECT_THROW(import_series(record), Fault);
    EXPECT_EQ(counts.record, 1) << "the record is released on failure too";
    EXPECT_EQ(counts.schema, 1);
    // The receiver owns every chunk of a record, so on failure it releases those it took and
    // those after the failing one alike: the host's release frees only its own wrapping.
    EXPECT_EQ(counts.chunks, total - null_boxes) << "each chunk is released exactly once";
    // A chunk the host released itself means the receiver left it behind on failure.
    EXPECT_EQ(counts.untaken, 0) << "a chunk was left for a host that will not release it";
  }
}

TEST(ImportSeries, RejectsMissingPointers) {
  SeriesCounts counts;
  ExportedSeries record = host_series(schema("g", "x"), {}, &counts);
  // A count with no pointer array to read it from.
  record.array_count = 2;  // but no pointer array
  EXPECT_THROW(import_series(record), Fault);
  EXPECT_EQ(counts.record, 1);

  SeriesCounts more;
  ExportedSeries no_schema = host_series(schema("g", "x"), {f64_chunk()}, &more);
  // The schema is missing while one chunk is present; that chunk must still be released exactly
  // once.
  no_schema.schema = nullptr;
  EXPECT_THROW(import_series(no_schema), Fault);
  EXPECT_EQ(more.record, 1);
  EXPECT_EQ(more.chunks, 1);
}

// ---------------------------------------------------------------------------------------------
// export_series

TEST(ExportSeries, KeepsChunkingSharesBuffersAndOutlivesTheColumn) {
  int chunk_releases = 0;
  // Three counted chunks, one of them empty, to check that export keeps each chunk as an array of
  // its own.
  ArrowArray a = counted(primitive_array<int32_t>({1, std::nullopt, 3}), &chunk_releases);
  ArrowArray b = counted(primitive_array<int32_t>({}), &chunk_releases);
  ArrowArray c = counted(primitive_array<int32_t>({7, 8}), &chunk_releases);
  const void* a_data = a.buffers[1];
  const void* c_data = c.buffers[1];
  std::vector<ArrowArray> moved;
  {
    // The column adopts a, b and c; from here only the column and the exported arrays release
    // them.
    const Column column = column_of("qty", int32_type(), {a, b, c});
    ExportedSeries record = export_series(column);
    ASSERT_NE(record.release, nullptr);
    EXPECT_STREQ(record.schema->format, "i");
    EXPECT_STREQ(record.schema->name, "qty");
    EXPECT_EQ(record.schema->metadata, nullptr);
    EXPECT_EQ(record.schema->flags & kArrowFlagNullable, kArrowFlagNullable);
    ASSERT_EQ(record.array_count, 3u);
    EXPECT_EQ(record.arrays[0]->length, 3);
    EXPECT_EQ(record.arrays[0]->null_count, 1);
    EXPECT_EQ(record.arrays[1]->length, 0);
    EXPECT_EQ(record.arrays[2]->length, 2);
    EXPECT_EQ(record.arrays[0]->buffers[1], a_data) << "exported, not copied";
    EXPECT_EQ(record.arrays[2]->buffers[1], c_data);
    // The host: move every array out, then release the record.
    for (uint64_t i = 0; i < record.array_count; ++i) {
      moved.push_back(*record.arrays[i]);
      // Clearing release in the box marks the array as moved, so the record's release leaves it to
      // the new holder.
      record.arrays[i]->release = nullptr;
    }
    // Releasing the record frees only its own parts; the moved arrays still hold the chunks after
    // the column is gone.
    record.release(&record);
    EXPECT_EQ(record.release, nullptr);
  }
  EXPECT_EQ(chunk_releases, 0) << "the moved arrays keep the chunks alive";
  EXPECT_EQ(static_cast<const int32_t*>(moved[2].buffers[1])[1], 8);
  // Each moved array drops the last hold on its chunk: three chunks, three releases.
  for (ArrowArray& m : moved) m.release(&m);
  EXPECT_EQ(chunk_releases, 3);
}

TEST(ExportSeries, ZeroChunks) {
  const Column column{"nothing", float64_type(), {}};
  ExportedSeries record = export_series(column);
  EXPECT_EQ(record.array_count, 0u);
  EXPECT_STREQ(record.schema->name, "nothing");
  record.release(&record);
  EXPECT_EQ(record.release, nullptr);
  // The callback ignores a null record.
  ExportedSeries again = export_series(column);
  // A null record must be ignored; the next call then releases the record itself.
  again.release(nullptr);
  again.release(&again);
}

TEST(ExportSeries, RoundTripThroughImport) {
  int chunk_releases = 0;
  ArrowArray a = counted(primitive_array<double>({0.5, std::nullopt}), &chunk_releases);
  ArrowArray b = counted(primitive_array<double>({2.5}), &chunk_releases);
  const void* b_data = b.buffers[1];
  {
    const Column original = column_of("x", float64_type(), {a, b});
    ExportedSeries record = export_series(original);
    // Importing the export directly: the record is consumed and the chunk buffers pass through
    // unchanged.
    const Column back = import_series(record);
    EXPECT_EQ(record.release, nullptr);
    EXPECT_EQ(back.name, "x");
    EXPECT_EQ(back.type, float64_type());
    ASSERT_EQ(back.chunks.size(), 2u);
    EXPECT_EQ(back.chunks[1]->get().buffers[1], b_data);
    EXPECT_EQ(rows<double>(back), (std::vector<std::optional<double>>{0.5, std::nullopt, 2.5}));
  }
  // Once both columns are gone, each of the two original chunks has been released exactly once.
  EXPECT_EQ(chunk_releases, 2);
}

TEST(ExportSeries, NestedStructRoundTrip) {
  int chunk_releases = 0;
  std::vector<ArrowArray> children = {primitive_array<double>({1.5, 2.5}), bool_array({true, std::nullopt})};
  std::vector<Buffer> buffers;
  buffers.emplace_back();  // no validity
  std::vector<OwnedArray> owned_children;
  // Each child record is adopted by an OwnedArray, which the parent then owns.
  for (ArrowArray& child : children) owned_children.emplace_back(child);
  // Only the parent is counted, so one release is expected, whatever happens to the children.
  ArrowArray parent = counted(make_array(2, 0, std::move(buffers), std::move(owned_children)).take(), &chunk_releases);
  const DataType type = struct_type({Field{"p", float64_type()}, Field{"ok", boolean_type()}});
  {
    const Column original = column_of("s", type, {parent});
    ExportedSeries record = export_series(original);
    ASSERT_EQ(record.schema->n_children, 2);
    EXPECT_STREQ(record.schema->format, "+s");
    EXPECT_STREQ(record.schema->children[0]->name, "p");
    EXPECT_STREQ(record.schema->children[1]->format, "b");
    ASSERT_EQ(record.arrays[0]->n_children, 2);
    // Export passes the child buffers through instead of copying them.
    EXPECT_EQ(record.arrays[0]->children[0]->buffers[1], parent.children[0]->buffers[1]);
    const Column back = import_series(record);
    EXPECT_EQ(back.type, type);
    // The second child is the Boolean field "ok": row 0 true, row 1 null.
    const BitChunk ok(*back.chunks[0]->get().children[1]);
    EXPECT_TRUE(ok.valid(0) && ok.value(0));
    EXPECT_FALSE(ok.valid(1));
  }
  EXPECT_EQ(chunk_releases, 1);
}

// ---------------------------------------------------------------------------------------------
// Schemas and display names

struct SchemaCase {
  const char* display;
  // Builds a fresh record on each call, since each one is owned and released once.
  ArrowSchema (*make)();
};

// Format strings with the display name each must import to; several formats share one name, such
// as "u", "U" and "vu" for str, and "cat" is a UInt32 index with a string-view dictionary.
const SchemaCase kSchemas[] = {
    {"null", [] { return schema("n"); }},
    {"bool", [] { return schema("b"); }},
    {"i8", [] { return schema("c"); }},
    {"i16", [] { return schema("s"); }},
    {"i32", [] { return schema("i"); }},
    {"i64", [] { return schema("l"); }},
    {"u8", [] { return schema("C"); }},
    {"u16", [] { return schema("S"); }},
    {"u32", [] { return schema("I"); }},
    {"u64", [] { return schema("L"); }},
    {"i128", [] { return schema("_pli128"); }},
    {"u128", [] { return schema("_plu128"); }},
    {"f32", [] { return schema("f"); }},
    {"f64", [] { return schema("g"); }},
    {"str", [] { return schema("u"); }},
    {"str", [] { return schema("U"); }},
    {"str", [] { return schema("vu"); }},
    {"binary", [] { return schema("z"); }},
    {"binary", [] { return schema("Z"); }},
    {"binary", [] { return schema("vz"); }},
    {"binary", [] { return schema("w:16"); }},
    {"date", [] { return schema("tdD"); }},
    {"date", [] { return schema("tdm"); }},
    {"time", [] { return schema("ttn"); }},
    {"datetime[ns]", [] { return schema("tsn:"); }},
    {"datetime[μs]", [] { return schema("tsu:"); }},
    {"datetime[ms]", [] { return schema("tsm:"); }},
    {"datetime[μs, UTC]", [] { return schema("tsu:UTC"); }},
    {"datetime[ns, Europe/Amsterdam]", [] { return schema("tsn:Europe/Amsterdam"); }},
    {"duration[ms]", [] { return schema("tDm"); }},
    {"duration[ns]", [] { return schema("tDn"); }},
    {"decimal[38,4]", [] { return schema("d:38,4"); }},
    {"decimal[10,2]", [] { return schema("d:10,2,256"); }},
    {"list[i64]", [] { return schema("+l", "", {schema("l", "item")}); }},
    {"list[str]", [] { return schema("+L", "", {schema("vu", "item")}); }},
    {"list[list[f64]]", [] { return schema("+L", "", {schema("+L", "item", {schema("g", "item")})}); }},
    {"array[f32, 3]", [] { return schema("+w:3", "", {schema("f", "item")}); }},
    {"struct[2]", [] { return schema("+s", "", {schema("g", "a"), schema("tsn:", "b")}); }},
    {"cat", [] { return schema("I", "", {}, schema("vu")); }},
};

TEST(Schema, DisplayNameOfEveryType) {
  for (const SchemaCase& c : kSchemas) {
    SCOPED_TRACE(c.display);
    // OwnedSchema releases the record at scope end; import_field only reads it through the
    // pointer.
    OwnedSchema s(c.make());
    EXPECT_EQ(display_name(import_field(&s.get()).type), c.display);
  }
}

// Compares two schema trees: formats, names, flags, children and dictionaries.
void expect_same_schema(const ArrowSchema& expected, const ArrowSchema& actual) {
  // Recursive: children and dictionaries are compared node by node; metadata must be absent and
  // the flags exactly nullable on every exported node, whatever the expected record carries.
  EXPECT_STREQ(actual.format, expected.format);
  EXPECT_STREQ(actual.name, expected.name);
  EXPECT_EQ(actual.metadata, nullptr);
  EXPECT_EQ(actual.flags, kArrowFlagNullable);
  ASSERT_EQ(actual.n_children, expected.n_children);
  for (int64_t i = 0; i < expected.n_children; ++i) expect_same_schema(*expected.children[i], *actual.children[i]);
  ASSERT_EQ(actual.dictionary == nullptr, expected.dictionary == nullptr);
  if (expected.dictionary) expect_same_schema(*expected.dictionary, *actual.dictionary);
}

TEST(Schema, ExportRoundTripsEveryType) {
  for (const SchemaCase& c : kSchemas) {
    SCOPED_TRACE(c.display);
    OwnedSchema original(c.make());
    const Field field = import_field(&original.get());
    OwnedSchema exported(export_field(Field{"col", field.type}));
    // A shallow copy with only the name changed, used for comparison and never released, since it
    // shares the original's release and owner.
    ArrowSchema renamed = original.get();
    renamed.name = "col";
    expect_same_schema(renamed, exported.get());
    // Importing the export gives back the same field under the new name.
    EXPECT_EQ(import_field(&exported.get()), (Field{"col", field.type}));
  }
}

TEST(Schema, ImportLeavesTheRecordWithTheCaller) {
  int releases = 0;
  OwnedSchema s(schema("+s", "x", {schema("g", "a")}, std::nullopt, &releases));
  // Importing a field borrows the record: no release runs and release stays set for the caller.
  const Field f = import_field(&s.get());
  EXPECT_EQ(f.name, "x");
  EXPECT_EQ(releases, 0);
  EXPECT_NE(s.get().release, nullptr);
}

struct BadSchema {
  const char* what;
  ArrowSchema (*make)();
};

// Records import_field must refuse; each make() builds a fresh owner.
const BadSchema kBadSchemas[] = {
    {"unknown format", [] { return schema("X"); }},
    {"empty format", [] { return schema(""); }},
    {"time unit", [] { return schema("tsx:"); }},
    {"datetime without colon", [] { return schema("tsn"); }},
    {"decimal without scale", [] { return schema("d:10"); }},
    {"decimal bit width", [] { return schema("d:10,2,100"); }},
    {"fixed binary width", [] { return schema("w:"); }},
    {"fixed binary digits", [] { return schema("w:1x"); }},
    {"list without child", [] { return schema("+l"); }},
    {"list with two children", [] { return schema("+l", "", {schema("g"), schema("g")}); }},
    {"primitive with a child", [] { return schema("g", "", {schema("g")}); }},
    {"bad child", [] { return schema("+s", "", {schema("g"), schema("?")}); }},
    {"dictionary of bad values", [] { return schema("i", "", {}, schema("?")); }},
    {"dictionary index not an integer", [] { return schema("g", "", {}, schema("vu")); }},
    {"dictionary index a string", [] { return schema("u", "", {}, schema("vu")); }},
    {"released", [] {
       ArrowSchema s = schema("g");
       // Released before import: release is now null and the owner's strings are freed, so import
       // must check release before it reads the format.
       s.release(&s);
       return s;
     }},
    {"children pointer missing", [] {
       ArrowSchema s = schema("+s", "", {schema("g")});
       s.children = nullptr;  // the owner still frees its child
       return s;
     }},
    {"nested too deeply", [] {
       ArrowSchema s = schema("g", "item");
       // Each step wraps the previous schema as the only child of a list, 100 levels deep.
       for (int i = 0; i < 100; ++i) s = schema("+l", "", {s});
       return s;
     }},
};

TEST(Schema, RejectsBadRecords) {
  for (const BadSchema& c : kBadSchemas) {
    SCOPED_TRACE(c.what);
    ArrowSchema raw = c.make();
    EXPECT_THROW(import_field(&raw), Fault);
    // Records still live are released here, so the owner of each case is freed.
    if (raw.release) {
      // Put back what the case broke, so the owner can free itself.
      auto* o = static_cast<SchemaOwner*>(raw.private_data);
      // Restores the children pointer from the owner before release.
      raw.children = o->children.empty() ? nullptr : o->children.data();
      raw.release(&raw);
    }
  }
  // A null record pointer must be refused as well.
  EXPECT_THROW(import_field(nullptr), Fault);
}

// ---------------------------------------------------------------------------------------------
// Casts

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A one-chunk column of T whose type comes from `format`; T must match the width the format
// implies.
template <class T>
Column single(const char* format, const std::vector<std::optional<T>>& values, std::string name = "v") {
  return column_of(std::move(name), type_of(format), {primitive_array<T>(values)});
}

TEST(Cast, EveryNumericTypeAndBooleanToFloat64) {
  using V = std::vector<std::optional<double>>;
  const V want = {1.0, std::nullopt, 100.0};
  EXPECT_EQ(rows<double>(cast_column(single<int8_t>("c", {1, std::nullopt, 100}), float64_type())), want);
  EXPECT_EQ(rows<double>(cast_column(single<int16_t>("s", {1, std::nullopt, 100}), float64_type())), want);
  EXPECT_EQ(rows<double>(cast_column(single<int32_t>("i", {1, std::nullopt, 100}), float64_type())), want);
  EXPECT_EQ(rows<double>(cast_column(single<int64_t>("l", {1, std::nullopt, 100}), float64_type())), want);
  EXPECT_EQ(rows<double>(cast_column(single<uint8_t>("C", {1, std::nullopt, 100}), float64_type())), want);
  EXPECT_EQ(rows<double>(cast_column(single<uint16_t>("S", {1, std::nullopt, 100}), float64_type())), want);
  EXPECT_EQ(rows<double>(cast_column(single<uint32_t>("I", {1, std::nullopt, 100}), float64_type())), want);
  EXPECT_EQ(rows<double>(cast_column(single<uint64_t>("L", {1, std::nullopt, 100}), float64_type())), want);
  EXPECT_EQ(rows<double>(cast_column(single<float>("f", {1.0f, std::nullopt, 100.0f}), float64_type())), want);
  const Column flags = column_of("b", boolean_type(), {bool_array({true, std::nullopt, false})});
  EXPECT_EQ(rows<double>(cast_column(flags, float64_type())), (V{1.0, std::nullopt, 0.0}));
  // Extremes: nearest double.
  EXPECT_EQ(rows<double>(cast_column(single<uint64_t>("L", {UINT64_MAX}), float64_type())), (V{18446744073709551616.0}));
  // 2^53 + 1 has no double; it rounds to the nearest one, 2^53.
  EXPECT_EQ(rows<double>(cast_column(single<int64_t>("l", {(1LL << 53) + 1}), float64_type())), (V{9007199254740992.0}));
}

TEST(Cast, FloatToIntegerTruncatesAndNullsWhatDoesNotFit) {
  // Truncation toward zero: 1.9 gives 1 and -1.9 gives -1. 2^31 is past INT32_MAX and becomes
  // null, -2^31 fits, and -2147483648.5 truncates to INT32_MIN. NaN and both infinities become
  // null.
  const Column x = single<double>(
      "g", {1.9, -1.9, 2147483648.0, -2147483648.0, kNaN, kInf, -kInf, -2147483648.5, 2147483647.9, std::nullopt});
  const Column i32 = cast_column(x, int32_type());
  EXPECT_EQ(i32.type, int32_type());
  EXPECT_EQ(rows<int32_t>(i32), (std::vector<std::optional<int32_t>>{1, -1, std::nullopt, INT32_MIN, std::nullopt,
                                                                      std::nullopt, std::nullopt, INT32_MIN,
                                                                      INT32_MAX, std::nullopt}));
  // 2^63 is one past INT64_MAX and becomes null; -2^63 fits, -0.5 truncates to 0 and 1e300 is out
  // of range.
  const Column y = single<double>("g", {9223372036854775808.0, -9223372036854775808.0, kNaN, -0.5, 1e300});
  EXPECT_EQ(rows<int64_t>(cast_column(y, int64_type())),
            (std::vector<std::optional<int64_t>>{std::nullopt, INT64_MIN, std::nullopt, 0, std::nullopt}));
}

TEST(Cast, IntegerNarrowingNullsWhatDoesNotFit) {
  // 2^31 and -2^31 - 1 each lie just outside int32.
  EXPECT_EQ(rows<int32_t>(cast_column(single<int64_t>("l", {2147483648LL, -2147483649LL, 7, std::nullopt}), int32_type())),
            (std::vector<std::optional<int32_t>>{std::nullopt, std::nullopt, 7, std::nullopt}));
  EXPECT_EQ(rows<int64_t>(cast_column(single<uint64_t>("L", {UINT64_MAX, 5}), int64_type())),
            (std::vector<std::optional<int64_t>>{std::nullopt, 5}));
  EXPECT_EQ(rows<int32_t>(cast_column(single<uint32_t>("I", {UINT32_MAX, 5}), int32_type())),
            (std::vector<std::optional<int32_t>>{std::nullopt, 5}));
}

TEST(Cast, ToFloat32AndBoolean) {
  const std::vector<std::optional<float>> f32 =
      rows<float>(cast_column(single<double>("g", {1e300, -1e300, 0.1, std::nullopt}), float32_type()));
  // Too large for float32 but not refused: the cast keeps an infinity with the right sign.
  EXPECT_EQ(f32[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(f32[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f32[2], 0.1f);
  EXPECT_EQ(f32[3], std::nullopt);
  const auto nan32 = rows<float>(cast_column(single<double>("g", {kNaN}), float32_type()));
  ASSERT_TRUE(nan32[0].has_value()) << "NaN stays a value";
  EXPECT_TRUE(std::isnan(*nan32[0]));

  // Zero and negative zero are false; any other value is true, NaN included.
  const Column b = cast_column(single<double>("g", {0.0, kNaN, -0.0, 0.5, std::nullopt}), boolean_type());
  EXPECT_EQ(b.type, boolean_type());
  EXPECT_EQ(bool_rows(b), (std::vector<std::optional<bool>>{false, true, false, true, std::nullopt}));
  EXPECT_EQ(bool_rows(cast_column(single<int64_t>("l", {0, 5, -1}), boolean_type())),
            (std::vector<std::optional<bool>>{false, true, true}));
  const Column flags = column_of("b", boolean_type(), {bool_array({true, false, std::nullopt})});
  EXPECT_EQ(rows<int32_t>(cast_column(flags, int32_type())), (std::vector<std::optional<int32_t>>{1, 0, std::nullopt}));
}

TEST(Cast, TemporalToDatetimeNanoseconds) {
  using V = std::vector<std::optional<int64_t>>;
  // 1e17 scaled to nanoseconds leaves int64 from milliseconds (1e23) and from microseconds (1e20),
  // so those rows become null.
  const V instants = {0, 1, 100'000'000'000'000'000LL, std::nullopt};
  struct Case {
    const char* format;
    V want;
  } cases[] = {
      {"tsm:", {0, 1'000'000, std::nullopt, std::nullopt}},  // overflow -> null
      {"tsu:", {0, 1'000, std::nullopt, std::nullopt}},
      {"tsm:Europe/Amsterdam", {0, 1'000'000, std::nullopt, std::nullopt}},  // instants kept, zone dropped
      {"tsn:UTC", {0, 1, 100'000'000'000'000'000LL, std::nullopt}},
      {"l", {0, 1, 100'000'000'000'000'000LL, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const Column out = cast_column(single<int64_t>(c.format, instants), datetime_ns_type());
    EXPECT_EQ(out.type, datetime_ns_type());
    EXPECT_EQ(display_name(out.type), "datetime[ns]");
    EXPECT_EQ(rows<int64_t>(out), c.want);
  }
  // One day is 86,400 × 10^9 ns; 200000 days would be about 1.7e19 ns, past INT64_MAX, so that row
  // becomes null.
  const Column days = single<int32_t>("tdD", {1, -1, std::nullopt, 200000});
  EXPECT_EQ(rows<int64_t>(cast_column(days, datetime_ns_type())),
            (V{86'400'000'000'000LL, -86'400'000'000'000LL, std::nullopt, std::nullopt}));
  // Plain integers are taken as nanoseconds unchanged.
  EXPECT_EQ(rows<int64_t>(cast_column(single<int32_t>("i", {5, -5}), datetime_ns_type())), (V{5, -5}));
  // UINT64_MAX does not fit int64 and becomes null.
  EXPECT_EQ(rows<int64_t>(cast_column(single<uint64_t>("L", {UINT64_MAX, 5}), datetime_ns_type())),
            (V{std::nullopt, 5}));
}

std::vector<std::optional<double>> parse_all(const Column& strings) {
  return rows<double>(cast_column(strings, float64_type()));
}

TEST(Cast, StringToFloat64Parses) {
  // What the host's non-strict cast makes of each text (null: unparsable).
  const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> cases = {
      {"1.5", 1.5},       {"abc", std::nullopt}, {"inf", kInf},          {"-inf", -kInf},
      {"Infinity", kInf}, {"INF", kInf},         {"1e3", 1000.0},        {"+3", 3.0},
      {"", std::nullopt}, {" 2", std::nullopt},  {"1.5 ", std::nullopt}, {"0x10", std::nullopt},
      {"-0", -0.0},       {".5", 0.5},           {"5.", 5.0},            {"1e400", kInf},
      {"1e-400", 0.0},    {"++1", std::nullopt}, {"+-1", std::nullopt},  {"e5", std::nullopt},
      {"1,5", std::nullopt}, {std::nullopt, std::nullopt},
      {"a rather long text that is no number", std::nullopt}, {"1234567890.0625", 1234567890.0625},
  };
  std::vector<std::optional<std::string>> texts;
  for (const auto& c : cases) texts.push_back(c.first);
  // The same texts in all three text layouts; the long text exceeds 12 bytes, so the view form
  // also reads its data buffer.
  const Column forms[] = {
      column_of("s", type_of("u"), {string_array<int32_t>(texts)}),
      column_of("s", type_of("U"), {string_array<int64_t>(texts)}),
      column_of("s", type_of("vu"), {string_view_array(texts)}),
  };
  for (const Column& strings : forms) {
    SCOPED_TRACE(arrow_format(strings.type));
    const auto got = parse_all(strings);
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].first.value_or("<null>"));
      ASSERT_EQ(got[i].has_value(), cases[i].second.has_value());
      if (got[i]) {
        EXPECT_EQ(*got[i], *cases[i].second);
        // Checks the sign too, since -0.0 equals 0.0 in the line above.
        EXPECT_EQ(std::signbit(*got[i]), std::signbit(*cases[i].second));
      }
    }
  }
  // NaN is checked apart, since NaN never equals itself.
  const auto nan = parse_all(column_of("s", type_of("U"), {string_array<int64_t>({"nan", "NaN"})}));
  ASSERT_TRUE(nan[0] && nan[1]);
  EXPECT_TRUE(std::isnan(*nan[0]) && std::isnan(*nan[1]));
}

TEST(Cast, UnsupportedCastNamesBothTypes) {
  struct Case {
    Column from;
    DataType to;
    const char* message;
  };
  DataType zoned = datetime_ns_type();
  zoned.zone = "UTC";
  const Case cases[] = {
      {column_of("s", type_of("U"), {string_array<int64_t>({"1"})}), int32_type(), "casting from str to i32 not supported"},
      {single<int64_t>("tDn", {1}), datetime_ns_type(), "casting from duration[ns] to datetime[ns] not supported"},
      {single<int64_t>("l", {1}), zoned, "casting from i64 to datetime[ns, UTC] not supported"},
      {single<double>("g", {1.0}), string_type(), "casting from f64 to str not supported"},
      {column_of("b", type_of("z"), {string_array<int32_t>({"1"})}), float64_type(), "casting from binary to f64 not supported"},
      {single<int64_t>("tDn", {1}), float64_type(), "casting from duration[ns] to f64 not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      cast_column(c.from, c.to);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The message must name both display names exactly.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Cast, KeepsChunkingAndHonoursOffsets) {
  ArrowArray sliced = primitive_array<int32_t>({99, 4, std::nullopt, 6});
  // Offset 1, length 3: the rows are 4, null and 6, and the 99 before them must not show up.
  sliced.offset = 1;
  sliced.length = 3;
  const Column x = column_of("x", int32_type(), {primitive_array<int32_t>({1, 2}), primitive_array<int32_t>({}), sliced});
  const Column out = cast_column(x, float64_type());
  EXPECT_EQ(out.name, "x");
  ASSERT_EQ(out.chunks.size(), 3u);
  EXPECT_EQ(out.chunks[0]->get().length, 2);
  EXPECT_EQ(out.chunks[1]->get().length, 0);
  EXPECT_EQ(out.chunks[2]->get().length, 3);
  EXPECT_EQ(out.chunks[2]->get().null_count, 1);
  EXPECT_EQ(rows<double>(out), (std::vector<std::optional<double>>{1.0, 2.0, 4.0, std::nullopt, 6.0}));

  ArrowArray bits = bool_array({false, false, true, std::nullopt, false, true, true, false, false, true});
  // Offset 5 is not a byte boundary, so the cast must count bits from it: rows 5 to 9 are true,
  // true, false, false, true.
  bits.offset = 5;
  bits.length = 5;
  const Column flags = column_of("f", boolean_type(), {bits});
  EXPECT_EQ(rows<double>(cast_column(flags, float64_type())),
            (std::vector<std::optional<double>>{1.0, 1.0, 0.0, 0.0, 1.0}));
}

TEST(Cast, SameTypeSharesChunks) {
  const Column x = column_of("x", float64_type(), {primitive_array<double>({1.0}), primitive_array<double>({2.0})});
  const Column same = cast_column(x, float64_type());
  ASSERT_EQ(same.chunks.size(), 2u);
  // A same-type cast returns the very same chunk pointers, not copies.
  EXPECT_EQ(same.chunks[0], x.chunks[0]);
  EXPECT_EQ(same.chunks[1], x.chunks[1]);
  const Column t = single<int64_t>("tsn:", {5});
  // The same holds for a zoneless nanosecond datetime cast to datetime[ns].
  EXPECT_EQ(cast_column(t, datetime_ns_type()).chunks[0], t.chunks[0]);
}

TEST(Cast, NullColumnBecomesAllNull) {
  // No buffers at all; its release has nothing to free and only marks the record released.
  ArrowArray nulls{};
  nulls.length = 3;
  nulls.null_count = 3;
  nulls.release = [](ArrowArray* a) { a->release = nullptr; };
  const Column x = column_of("n", DataType{}, {nulls});
  EXPECT_EQ(rows<double>(cast_column(x, float64_type())),
            (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(bool_rows(cast_column(x, boolean_type())),
            (std::vector<std::optional<bool>>{std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// A view into a data buffer must lie inside it (the sizes buffer says how long each one is), and
// the offsets of a text array must not wrap: both would read outside a buffer.
TEST(HostilePositions, StringViewPastItsBufferAndWrappingTextOffsets) {
  ArrowArray views = string_view_array({std::string("a string longer than twelve bytes")});
  // The view claims 33 bytes from offset 0 while the sizes buffer now says the data buffer has 20.
  const_cast<int64_t*>(static_cast<const int64_t*>(views.buffers[3]))[0] = 20;  // claims a shorter buffer
  const Column column = column_of("s", type_of("vu"), {views});
  EXPECT_THROW(cast_column(column, float64_type()), Fault);

  ArrowArray text = string_array<int32_t>({std::string("1.5")});
  // An offset near max/4 with 4-byte offsets makes the byte position wrap past int64.
  text.offset = std::numeric_limits<int64_t>::max() / 4;
  EXPECT_THROW(validate_array(text, type_of("u")), Fault);
  text.offset = 0;
  text.release(&text);
}

// A text row must lie between 0 and the chunk's last offset, which is all that says how long the
// data buffer is: offsets that fall back, or a missing data buffer under non-empty text, are refused
// before a byte is read. Empty text over no data buffer at all is fine.
TEST(HostilePositions, TextOffsetsOutsideTheirDataBuffer) {
  struct Case {
    const char* what;
    std::vector<int32_t> offsets;
    bool data;
    bool refused;
  };
  // Two rows "1.5" and "2", so well-formed offsets are 0, 3, 4; each case rewrites these three
  // offsets and may drop the data buffer.
  const Case cases[] = {
      {"a row past the last offset", {0, 50, 4}, true, true},
      {"a first offset below zero", {-3, 2, 4}, true, true},
      {"a row that ends before it begins", {0, 3, 2}, true, true},
      {"offsets over no data buffer", {17, 17, 17}, false, true},
      {"empty text over no data buffer", {0, 0, 0}, false, false},
      {"well-formed offsets", {0, 3, 4}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArrowArray text = string_array<int32_t>({std::string("1.5"), std::string("2")});
    // The offsets are overwritten in the record's own buffer before the column adopts it.
    auto* offsets = const_cast<int32_t*>(static_cast<const int32_t*>(text.buffers[1]));
    std::copy(c.offsets.begin(), c.offsets.end(), offsets);
    // Only the record's pointer to the data buffer is cleared.
    if (!c.data) text.buffers[2] = nullptr;
    const Column column = column_of("s", type_of("u"), {text});
    if (c.refused) {
      EXPECT_THROW(cast_column(column, float64_type()), Fault);
    } else {
      EXPECT_NO_THROW(cast_column(column, float64_type()));
    }
  }
}

}  // namespace
}  // namespace kestrel
