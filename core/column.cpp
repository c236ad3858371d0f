#include "core/column.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "core/error.h"

namespace kestrel {
namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kHugePageAdviceBytes = std::size_t{4} << 20;
constexpr int kMaxNesting = 64;

std::size_t expected_children(const DataType& type) {
  switch (type.id) {
    case TypeId::List:
    case TypeId::FixedSizeList:
      return 1;
    case TypeId::Struct:
      return type.children.size();
    default:
      return 0;
  }
}

void validate_at(const ArrowArray& a, const DataType& type, int depth) {
  if (depth > kMaxNesting) fault("arrow array nested too deeply");
  if (a.release == nullptr) fault("arrow array already released");
  if (a.length < 0 || a.offset < 0 || a.n_buffers < 0 || a.n_children < 0) fault("invalid arrow array header");
  // Every position read is below offset + length; that sum, and the bytes it spans at the type's
  // width, must not wrap around (a wrapped sum would pass the checks and read before the buffer).
  int64_t end = 0, end_bytes = 0;
  if (__builtin_add_overflow(a.offset, a.length, &end)) fault("arrow array offset + length overflows");
  // Bytes per row of the widest buffer the layout reads (offsets have one entry more than rows).
  int64_t width = std::max(type.byte_width, 1);
  switch (type.layout) {
    case Layout::View: width = 16; break;
    case Layout::Offsets32: case Layout::ListOffsets32: width = 4; break;
    case Layout::Offsets64: case Layout::ListOffsets64: width = 8; break;
    default: break;
  }
  if (__builtin_add_overflow(end, int64_t{1}, &end_bytes) || __builtin_mul_overflow(end_bytes, width, &end_bytes) ||
      __builtin_add_overflow(end_bytes, int64_t{63}, &end_bytes)) {
    fault("arrow array size overflows");
  }
  if (a.n_buffers > 0 && a.buffers == nullptr) fault("arrow array without buffers");
  if (a.n_children > 0 && a.children == nullptr) fault("arrow array without children");
  const bool has_rows = a.length > 0;
  auto need_buffers = [&](int64_t n) {
    if (a.n_buffers != n) fault("arrow array has " + std::to_string(a.n_buffers) + " buffers, expected " + std::to_string(n));
  };
  auto need_data = [&](int64_t i) {
    if (has_rows && a.buffers[i] == nullptr) fault("arrow array without its data buffer");
  };
  if (type.layout != Layout::NullLayout && a.null_count > 0 && a.n_buffers > 0 && a.buffers[0] == nullptr) {
    fault("arrow array with nulls but no validity buffer");
  }
  switch (type.layout) {
    case Layout::NullLayout:
      if (a.n_buffers > 1) fault("null array with buffers");
      break;
    case Layout::Primitive:
    case Layout::Bits:
    case Layout::FixedBytes:
      need_buffers(2);
      need_data(1);
      break;
    case Layout::Offsets32:
    case Layout::Offsets64:
      need_buffers(3);
      if (a.buffers[1] == nullptr && has_rows) fault("arrow array without offsets");
      break;
    case Layout::View:
      if (a.n_buffers < 2) fault("view array without view buffer");
      need_data(1);
      break;
    case Layout::Nested:
      need_buffers(1);
      break;
    case Layout::ListOffsets32:
    case Layout::ListOffsets64:
      need_buffers(2);
      if (a.buffers[1] == nullptr && has_rows) fault("list array without offsets");
      break;
    case Layout::Dictionary:
      need_buffers(2);
      need_data(1);
      if (a.dictionary == nullptr) fault("dictionary array without dictionary");
      validate_at(*a.dictionary, type.children.at(0).type, depth + 1);
      break;
  }
  if (static_cast<std::size_t>(a.n_children) != expected_children(type)) fault("arrow array has the wrong number of children");
  for (int64_t i = 0; i < a.n_children; ++i) {
    if (a.children[i] == nullptr) fault("null child array");
    validate_at(*a.children[i], type.children[static_cast<std::size_t>(i)].type, depth + 1);
    // A struct's row k is row k of each child: a shorter child would be read past its end.
    if (type.id == TypeId::Struct && a.children[i]->length < end) fault("struct child shorter than its parent");
  }
}

// Child records of a record this library built, freed with it.
void release_boxes(std::vector<ArrowArray*>& boxes) noexcept {
  for (ArrowArray* box : boxes) {
    if (box->release != nullptr) box->release(box);
    delete box;
  }
  boxes.clear();
}

// Moves `child` into a fresh box appended to `boxes`, whose capacity the caller reserved: if the
// box cannot be allocated the child stays with its owner, which releases it.
void append_box(std::vector<ArrowArray*>& boxes, OwnedArray& child) {
  auto* box = new ArrowArray{};
  *box = child.take();
  boxes.push_back(box);
}

// What a built array owns; its destructor frees everything, so a half-built array leaks nothing.
struct OwnedPrivate {
  std::vector<Buffer> buffers;
  std::vector<const void*> pointers;
  std::vector<ArrowArray*> children;
  ~OwnedPrivate() { release_boxes(children); }
};

void release_owned(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  delete static_cast<OwnedPrivate*>(array->private_data);
  array->release = nullptr;
}

// What a view of a shared chunk holds: the chunk itself (kept alive until the view is released),
// the copied buffer pointers, and views of the children and dictionary.
struct ViewPrivate {
  Chunk keep_alive;
  std::vector<const void*> pointers;
  std::vector<ArrowArray*> children;
  std::vector<ArrowArray*> dictionary;  // none or one
  ~ViewPrivate() {
    release_boxes(children);
    release_boxes(dictionary);
  }
};

void release_view(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  delete static_cast<ViewPrivate*>(array->private_data);
  array->release = nullptr;
}

OwnedArray view_of(const ArrowArray& source, const Chunk& keep_alive) {
  auto priv = std::make_unique<ViewPrivate>();
  priv->keep_alive = keep_alive;
  priv->pointers.assign(source.buffers, source.buffers + source.n_buffers);
  priv->children.reserve(static_cast<std::size_t>(source.n_children));
  for (int64_t i = 0; i < source.n_children; ++i) {
    OwnedArray child = view_of(*source.children[i], keep_alive);
    append_box(priv->children, child);
  }
  if (source.dictionary != nullptr) {
    priv->dictionary.reserve(1);
    OwnedArray dictionary = view_of(*source.dictionary, keep_alive);
    append_box(priv->dictionary, dictionary);
  }
  ArrowArray out = source;
  out.buffers = priv->pointers.empty() ? nullptr : priv->pointers.data();
  out.children = priv->children.empty() ? nullptr : priv->children.data();
  out.dictionary = priv->dictionary.empty() ? nullptr : priv->dictionary.front();
  out.release = release_view;
  out.private_data = priv.release();
  return OwnedArray(out);
}

}  // namespace

void validate_array(const ArrowArray& array, const DataType& type) { validate_at(array, type, 0); }

namespace {

// Never a null pointer, even for an empty result: some readers insist on a data address.
std::size_t padded_size(std::size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment + kAlignment; }

std::atomic<const HostAllocator*> g_host_allocator{nullptr};

// A large result asks for transparent huge pages before its first touch: a column of ten million
// rows otherwise spends more time in page faults than in its kernel. Advice only; memory that the
// host's allocator hands out again is already touched and keeps its pages.
void advise_huge_pages(uint8_t* data, std::size_t size) {
  if (size < kHugePageAdviceBytes) return;
  const auto page = static_cast<uintptr_t>(4096);
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// `size` bytes from `from` (the C++ heap when null), all zero when `zeroed`.
uint8_t* allocate(std::size_t size, const HostAllocator* from, bool zeroed) {
  if (from != nullptr && zeroed) {
    // The host's zeroing knows which of its pages are fresh, and so already zero.
    auto* data = static_cast<uint8_t*>(from->alloc_zeroed(size, kAlignment));
    if (data == nullptr) throw std::bad_alloc();
    return data;
  }
  uint8_t* data;
  if (from != nullptr) {
    data = static_cast<uint8_t*>(from->alloc(size, kAlignment));
    if (data == nullptr) throw std::bad_alloc();
  } else {
    data = static_cast<uint8_t*>(::operator new[](size, std::align_val_t(kAlignment)));
  }
  advise_huge_pages(data, size);
  if (zeroed) std::memset(data, 0, size);
  return data;
}

}  // namespace

bool use_host_allocator(const HostAllocator* allocator) {
  const HostAllocator* none = nullptr;
  return g_host_allocator.compare_exchange_strong(none, allocator, std::memory_order_acq_rel) ||
         none == allocator;
}

const HostAllocator* host_allocator() { return g_host_allocator.load(std::memory_order_acquire); }

// The allocator is read once: the buffer must go back to the one it came from.
Buffer::Buffer(std::size_t bytes) : size_(padded_size(bytes)), from_(host_allocator()) {
  data_ = allocate(size_, from_, true);
}

Buffer Buffer::uninitialized(std::size_t bytes) {
  Buffer out;
  out.size_ = padded_size(bytes);
  out.from_ = host_allocator();
  out.data_ = allocate(out.size_, out.from_, false);
  std::memset(out.data_ + bytes, 0, out.size_ - bytes);
  return out;
}

void Buffer::release() {
  if (data_ == nullptr) return;
  if (from_ != nullptr) {
    from_->dealloc(data_, size_, kAlignment);
  } else {
    ::operator delete[](data_, std::align_val_t(kAlignment));
  }
  data_ = nullptr;
}

Buffer::~Buffer() { release(); }

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    from_ = other.from_;
    other.data_ = nullptr;
  }
  return *this;
}

OwnedArray make_array(int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                      std::vector<OwnedArray> children) {
  auto priv = std::make_unique<OwnedPrivate>();
  priv->children.reserve(children.size());
  for (OwnedArray& child : children) append_box(priv->children, child);
  priv->buffers = std::move(buffers);
  priv->pointers.reserve(priv->buffers.size());
  for (const Buffer& b : priv->buffers) priv->pointers.push_back(b.data());
  ArrowArray out{};
  out.length = length;
  out.null_count = null_count;
  out.offset = 0;
  out.n_buffers = static_cast<int64_t>(priv->pointers.size());
  out.n_children = static_cast<int64_t>(priv->children.size());
  out.buffers = priv->pointers.empty() ? nullptr : priv->pointers.data();
  out.children = priv->children.empty() ? nullptr : priv->children.data();
  out.dictionary = nullptr;
  out.release = release_owned;
  out.private_data = priv.release();
  return OwnedArray(out);
}

Column single_chunk_column(std::string name, DataType type, OwnedArray array) {
  Column column{std::move(name), std::move(type), {}};
  column.chunks.push_back(std::make_shared<const OwnedArray>(std::move(array)));
  return column;
}

OwnedArray export_chunk(const Chunk& chunk) { return view_of(chunk->get(), chunk); }

}  // namespace kestrel
