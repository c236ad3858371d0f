/*
 * Prepares what every combination of a sweep shares: open and close prices as flat arrays with a
 * per-row mask of rows where both are valid, the filter rows read once, and a pool of working
 * spaces that tasks take and release under a lock.
 */
#include "strategy/sweep/sweep.h"

namespace kestrel::sweep_engine {

BarPrices::BarPrices(const NumericView<double>& o, const NumericView<double>& c, int64_t rows_)
    : rows(rows_), open(in_place(o, rows_, open_copy)), close(in_place(c, rows_, close_copy)),
      present(static_cast<std::size_t>(rows_)) {
  auto oc = o.cursor();
  auto cc = c.cursor();
  for (std::size_t i = 0; i < present.size(); ++i) {
    const Element a = oc.next(), b = cc.next();
    present[i] = a.valid && b.valid;
  }
}

const double* BarPrices::in_place(const NumericView<double>& view, int64_t rows, std::vector<double>& copy) {
  // Only one chunk covering all rows is read in place; several chunks, or a short one, are copied
  // row by row.
  if (view.chunks.size() == 1 && view.chunks.front().length >= rows) return view.chunks.front().values;
  copy.resize(static_cast<std::size_t>(rows));
  auto cursor = view.cursor();
  for (double& v : copy) v = cursor.next().value;
  return copy.data();
}

std::vector<FilterRow> filter_rows_of(const StrategyFilter* filter, int64_t rows) {
  std::vector<FilterRow> out;
  if (filter == nullptr) return out;
  out.resize(static_cast<std::size_t>(rows));
  FilterRows reader = filter->rows();
  for (FilterRow& f : out) f = reader.next();
  return out;
}

std::pair<std::size_t, Spaces::Space*> Spaces::take() {
  // The deque is read and grown under the lock only; a reference to one of its elements stays
  // valid while it grows.
  const std::lock_guard<std::mutex> hold(lock_);
  // An empty free list grows the pool by one space, whose slot is handed out at once.
  if (free_.empty()) {
    spaces_.emplace_back();
    free_.push_back(spaces_.size() - 1);
  }
  const std::size_t slot = free_.back();
  free_.pop_back();
  return {slot, &spaces_[slot]};
}

void Spaces::release(std::size_t slot) {
  const std::lock_guard<std::mutex> hold(lock_);
  free_.push_back(slot);
}

}  // namespace kestrel::sweep_engine
