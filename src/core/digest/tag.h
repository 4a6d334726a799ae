// The tags of a statement: name/value pairs taken from its block comments.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::digest {

// A tag kept beyond the digest that found it.
struct Tag {
  std::string Name;   // normalised: lower case, digits, '_'
  std::string Value;  // normalised the same way

  friend bool operator==(const Tag&, const Tag&) = default;
};

struct TagHash {
  size_t operator()(const Tag& t) const {
    const size_t a = std::hash<std::string>()(t.Name);
    return a ^ (std::hash<std::string>()(t.Value) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// One tag of a TagList: views into the list, valid while it lives unchanged.
struct TagView {
  std::string_view Name;
  std::string_view Value;
};

// The tags a digest found, in the order found. The list holds their text
// itself: up to kInlineTags tags with kInlineText bytes of names and values
// without any allocation (commented statements are common and their tags
// few), more on the heap.
class TagList {
 public:
  static constexpr size_t kInlineTags = 8;
  static constexpr size_t kInlineText = 256;

  TagList() = default;
  // Copies and moves take only the part in use.
  TagList(const TagList& o) { *this = o; }
  TagList(TagList&& o) noexcept { *this = std::move(o); }
  TagList& operator=(const TagList& o);
  TagList& operator=(TagList&& o) noexcept;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  TagView operator[](size_t i) const {
    const Ref& r = Refs()[i];
    const char* t = Text();
    return {std::string_view(t + r.at, r.name), std::string_view(t + r.at + r.name, r.value)};
  }

  class Iterator {
   public:
    Iterator(const TagList* list, size_t i) : list_(list), i_(i) {}
    TagView operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const TagList* list_;
    size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, count_}; }

  // The tags as owned pairs, for keeping.
  std::vector<Tag> Owned() const;

  friend bool operator==(const TagList& a, const TagList& b);

  // Building (the digest's scan): Room gives a place for n bytes after the
  // text so far, where the caller writes a name and a value one after the
  // other; Add then takes them as the next tag.
  char* Room(size_t n);
  void Add(size_t name_size, size_t value_size);

 private:
  struct Ref {
    size_t at;  // where the name starts in the text; the value follows it
    size_t name;
    size_t value;
  };
  const char* Text() const { return heap_text_.empty() ? inline_text_ : heap_text_.data(); }
  const Ref* Refs() const { return heap_refs_.empty() ? inline_refs_ : heap_refs_.data(); }

  size_t count_ = 0;
  size_t used_ = 0;  // bytes of text
  char inline_text_[kInlineText];
  Ref inline_refs_[kInlineTags];
  std::string heap_text_;       // the text once it outgrows inline_text_
  std::vector<Ref> heap_refs_;  // the tags once they outnumber inline_refs_
};

}  // namespace tq::digest
