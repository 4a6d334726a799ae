// Streaming quantile estimates in bounded memory.
//
// quantile::Stream estimates chosen quantiles (this program: the 0.99 of each
// query family's latency) over an unbounded stream of values. It is the
// targeted-quantiles summary of Cormode, Korn, Muthukrishnan and Srivastava
// (biased quantiles over data streams, 2005) behind a buffer of 500 raw
// values: insertion only appends; once per 500 values the buffer is sorted,
// merged into the summary and the summary compressed, folding neighbours
// whose combined rank uncertainty stays within the error bound. Until the
// first merge a query answers exactly from the buffer.
//
// The buffer grows on demand up to its 500 entries instead of being reserved
// whole: the query metrics keep one stream per query family, and most
// families see a handful of values a second, so a reserved buffer would cost
// 12 KB for each of tens of thousands of them. Once grown, the buffer keeps
// its memory across resets.
//
// Not locked: a stream belongs to one task. Nothing blocks or logs.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace tq::quantile {

struct Sample {
  double Value = 0;
  double Width = 0;  // how many observations it stands for
  double Delta = 0;  // its rank uncertainty

  friend bool operator==(const Sample&, const Sample&) = default;
};

using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr size_t kBufferSize = 500;

  // The answer for a target q is within about epsilon * n ranks of q * n
  // (n observations). An error as wide as the distance from the target to
  // the top (0.01 for the 0.99 quantile) lets the answer be the maximum.
  Stream(double epsilon, std::vector<double> targets);

  // Adds one observation standing for `width` observations of `value`.
  void Insert(double value, double width = 1);

  // The estimated q-quantile; 0 when nothing was inserted since the last reset.
  // Flushes the buffer into the summary once the summary is in use.
  double Query(double q);

  // Forgets every observation; the buffer keeps its memory.
  void Reset();

  // Observations merged into the summary so far, and the summary itself.
  double Count() const { return n_; }
  const Samples& Summary() const { return l_; }
  // Observations waiting in the buffer, and the room it holds for them
  // (never more than kBufferSize).
  size_t Buffered() const { return b_.size(); }
  size_t BufferCapacity() const { return b_.capacity(); }

 private:
  // The targeted invariant: how much rank uncertainty an entry of rank r may
  // carry.
  double Invariant(double r) const;
  void Flush();
  void Merge(const Samples& sorted);
  void Compress();
  double QuerySummary(double q) const;

  double epsilon_;
  std::vector<double> targets_;
  double n_ = 0;
  Samples l_;

  Samples scratch_;  // the merge's output, kept to reuse its memory

  Samples b_;
  bool sorted_ = true;
};

// A stream for the given target quantiles with error bound epsilon.
inline Stream NewTargeted(double epsilon, std::initializer_list<double> targets) {
  return Stream(epsilon, std::vector<double>(targets));
}

}  // namespace tq::quantile
