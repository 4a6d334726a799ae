#include "core/stats/quantile/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tq::quantile {
namespace {

void SortByValue(Samples& samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
}

}  // namespace

Stream::Stream(double epsilon, std::vector<double> targets) : epsilon_(epsilon), targets_(std::move(targets)) {}

double Stream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double f;
    if (r >= q * n_) {
      f = 2 * epsilon_ * r / q;
    } else {
      f = 2 * epsilon_ * (n_ - r) / (1 - q);
      // When the error is wide against the target (2e >= 1 - q, as for the
      // 0.99 quantile at e = 0.01), the bound above grows at least as fast as
      // the distance to the top, so an entry far below the target could claim
      // a rank beyond the target's window: merged deltas would stop Query at
      // the first low entry and answer a value near the minimum. Such an entry
      // may reach at most to the top of the window (q + e) * n, and never less
      // than the bound at the target itself, 2e * n.
      if (2 * epsilon_ >= 1 - q) f = std::min(f, std::max((q + epsilon_) * n_ - r, 2 * epsilon_ * n_));
    }
    m = std::min(m, f);
  }
  return m;
}

void Stream::Insert(double value, double width) {
  // Doubling from a small start, but never past the flush point, so a busy
  // stream ends with exactly kBufferSize entries of room.
  if (b_.size() == b_.capacity()) b_.reserve(std::min(kBufferSize, std::max<size_t>(8, 2 * b_.capacity())));
  b_.push_back(Sample{value, width, 0});
  sorted_ = false;
  if (b_.size() == kBufferSize) {
    Flush();
    Compress();
  }
}

void Stream::Flush() {
  if (!sorted_) SortByValue(b_);
  Merge(b_);
  b_.clear();
  sorted_ = true;
}

void Stream::Merge(const Samples& sorted) {
  // One pass over both sorted lists into the scratch list; r is the rank
  // below the next sample: the widths of the summary entries passed so far
  // and of the samples merged before it. (Leaving the merged samples out of r
  // understates the rank of every later sample of the batch, and with it the
  // reach of its delta, so a large batch below the summary's entries would
  // claim ranks up to a whole batch too high.)
  scratch_.clear();
  scratch_.reserve(l_.size() + sorted.size());
  size_t i = 0;
  double r = 0;
  for (const Sample& s : sorted) {
    while (i < l_.size() && l_[i].Value <= s.Value) {
      r += l_[i].Width;
      scratch_.push_back(l_[i++]);
    }
    const double delta = i == l_.size() ? 0 : std::floor(Invariant(r)) - 1;
    scratch_.push_back(Sample{s.Value, s.Width, delta});
    n_ += s.Width;
    r += s.Width;
  }
  scratch_.insert(scratch_.end(), l_.begin() + static_cast<std::ptrdiff_t>(i), l_.end());
  l_.swap(scratch_);
}

void Stream::Compress() {
  if (l_.size() < 2) return;
  // Walk from the top down, folding each entry into the one above it while
  // their combined uncertainty stays within the invariant. Survivors are
  // packed towards the end of the list, then the freed front is dropped.
  size_t j = l_.size() - 1;
  Sample x = l_[j];
  double r = n_ - 1 - x.Width;
  for (size_t i = l_.size() - 1; i-- > 0;) {
    const Sample c = l_[i];
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
      l_[j] = x;
    } else {
      x = c;
      l_[--j] = c;
    }
    r -= c.Width;
  }
  l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(j));
}

double Stream::QuerySummary(double q) const {
  double t = std::ceil(q * n_);
  t += std::ceil(Invariant(t) / 2);
  const Sample* p = &l_[0];
  double r = 0;
  for (size_t i = 1; i < l_.size(); ++i) {
    const Sample& c = l_[i];
    if (r + c.Width + c.Delta > t) return p->Value;
    r += p->Width;
    p = &c;
  }
  return p->Value;
}

double Stream::Query(double q) {
  if (!l_.empty()) {
    Flush();
    return QuerySummary(q);
  }
  if (b_.empty()) return 0;
  if (!sorted_) {
    SortByValue(b_);
    sorted_ = true;
  }
  // Exact from the buffer: the value of rank floor(len * q), counted from 1.
  const double pos = std::floor(static_cast<double>(b_.size()) * q);
  size_t i = pos <= 0 ? 0 : std::min(static_cast<size_t>(pos), b_.size());
  if (i > 0) --i;
  return b_[i].Value;
}

void Stream::Reset() {
  l_.clear();
  n_ = 0;
  b_.clear();
  sorted_ = true;
}

}  // namespace tq::quantile
