/*
 * Stores a statement's tags as one run of text plus offset records, first in fixed arrays and then
 * on the heap. Text and records move to the heap independently, and an empty heap container means
 * that the inline array is in use. A tag is built by calling Room, writing name and value there,
 * then calling Add.
 */
#include "core/digest/tag.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tq::digest {

TagList& TagList::operator=(const TagList& o) {
  if (this == &o) return *this;
  count_ = o.count_;
  used_ = o.used_;
  if (o.heap_text_.empty()) {
    heap_text_.clear();
    std::memcpy(inline_text_, o.inline_text_, used_);
  } else {
    heap_text_ = o.heap_text_;
  }
  if (o.heap_refs_.empty()) {
    heap_refs_.clear();
    std::copy_n(o.inline_refs_, count_, inline_refs_);
  } else {
    heap_refs_ = o.heap_refs_;
  }
  return *this;
}

TagList& TagList::operator=(TagList&& o) noexcept {
  if (this == &o) return *this;
  count_ = std::exchange(o.count_, 0);
  used_ = std::exchange(o.used_, 0);
  heap_text_ = std::move(o.heap_text_);
  heap_refs_ = std::move(o.heap_refs_);
  // A moved-from container has unspecified contents; clearing makes the source a valid empty
  // inline list.
  o.heap_text_.clear();
  o.heap_refs_.clear();
  if (heap_text_.empty()) std::memcpy(inline_text_, o.inline_text_, used_);
  if (heap_refs_.empty()) std::copy_n(o.inline_refs_, count_, inline_refs_);
  return *this;
}

std::vector<Tag> TagList::Owned() const {
  std::vector<Tag> out;
  out.reserve(count_);
  for (const TagView t : *this) out.push_back(Tag{std::string(t.Name), std::string(t.Value)});
  return out;
}

bool operator==(const TagList& a, const TagList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Value != b[i].Value) return false;
  }
  return true;
}

char* TagList::Room(size_t n) {
  if (heap_text_.empty()) {
    if (used_ + n <= kInlineText) return inline_text_ + used_;
    // The string's size serves as capacity, while used_ counts the text. With 250 bytes used and
    // 10 wanted, it becomes 512.
    heap_text_.resize(std::max(2 * kInlineText, used_ + n));
    std::memcpy(heap_text_.data(), inline_text_, used_);
  } else if (used_ + n > heap_text_.size()) {
    heap_text_.resize(std::max(2 * heap_text_.size(), used_ + n));
  }
  return heap_text_.data() + used_;
}

void TagList::Add(size_t name_size, size_t value_size) {
  const Ref r{used_, name_size, value_size};
  used_ += name_size + value_size;
  if (heap_refs_.empty() && count_ < kInlineTags) {
    inline_refs_[count_++] = r;
    return;
  }
  // The ninth tag takes the first eight along, since Refs reads from one place only.
  if (heap_refs_.empty()) heap_refs_.assign(inline_refs_, inline_refs_ + count_);
  heap_refs_.push_back(r);
  ++count_;
}

}  // namespace tq::digest
