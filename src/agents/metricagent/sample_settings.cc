/*
 * Parses the sample-text allow list and the comment restriction, and keeps both kinds of setting,
 * with the pattern filter and the gateway client, for the whole process. The parse functions just
 * return a value; storing it takes a separate call. The allow list has its own lock, while the
 * other settings have none and so must be in place before tasks read them. Their getters give
 * references or raw pointers into the store, which keeps ownership.
 */
#include "agents/metricagent/sample_settings.h"

#include <re2/re2.h>

#include <mutex>

#include "base/gofmt.h"
#include "config/value.h"
#include "security-gateway/client/client.h"

namespace tq::metricagent {
namespace {

struct Stored {
  CommentRestriction comments;
  std::unique_ptr<pattern::PatternFilter> filter;
  std::unique_ptr<client::Client> gateway;
  // Replaced values stay alive: a task of an earlier run (tests) may still hold them.
  std::vector<std::unique_ptr<pattern::PatternFilter>> old_filters;
  std::vector<std::unique_ptr<client::Client>> old_gateways;
};

Stored& TheStored() {
  static Stored* s = new Stored();
  return *s;
}

// Takes digits alone, with no sign, space or 0x prefix; the letters a to f count in base 16, in
// either case.
Result<uint64_t> ParseUnsigned(std::string_view item, int base) {
  if (item.empty()) return Error::New(Sprintf("invalid query id %q", item));
  uint64_t v = 0;
  for (char c : item) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return Error::New(Sprintf("invalid query id %q", item));
    }
    // Tested before multiplying, so v cannot wrap. In base 10 with v = 1844674407370955161, a next
    // digit of 5 just fits; a 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return Error::New(Sprintf("query id %q out of range", item));
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

void SampleTextAllowList::Set(uint64_t id, bool allowed) {
  std::unique_lock lock(mu_);
  ids_[id] = allowed;
}

bool SampleTextAllowList::Get(uint64_t id) const {
  std::shared_lock lock(mu_);
  auto it = ids_.find(id);
  // An id set to false reads the same as one never set.
  return it != ids_.end() && it->second;
}

void SampleTextAllowList::Clear() {
  std::unique_lock lock(mu_);
  ids_.clear();
}

SampleTextAllowList& sampleTextWhitelist() {
  static SampleTextAllowList* list = new SampleTextAllowList();
  return *list;
}

// Splits at a comma followed by a space: "10, ff" gives 10 and 255. The first bad item sets err
// and stops, leaving the earlier ids in place, so check err before using them. An empty value
// counts as one empty item and is an error.
ParsedQueryIDs ParseSampleTextWhitelist(std::string_view value) {
  ParsedQueryIDs out;
  size_t start = 0;
  for (;;) {
    const size_t sep = value.find(", ", start);
    const std::string_view item = value.substr(start, sep == std::string_view::npos ? sep : sep - start);
    Result<uint64_t> id = Error::New("");
    // Sixteen characters are read as hex even if they are all digits: "0000000000000010" is 16,
    // while "10" is 10.
    if (item.size() != 16) {
      Result<uint64_t> dec = ParseUnsigned(item, 10);
      if (dec.ok() && *dec != 0) id = dec;
    }
    if (!id.ok() || *id == 0 || item.size() == 16) id = ParseUnsigned(item, 16);
    if (!id.ok()) {
      out.err = id.error();
      return out;
    }
    out.ids.push_back(*id);
    if (sep == std::string_view::npos) return out;
    start = sep + 2;
  }
}

const CommentRestriction& QueryCommentRestriction() { return TheStored().comments; }

Result<CommentRestriction> NewCommentRestriction(std::string_view pattern) {
  CommentRestriction r;
  if (pattern.empty()) return r;
  r.on = true;
  if (pattern == "*") {
    r.all = true;
    return r;
  }
  // Quiet stops RE2 from logging a bad pattern; the error is returned instead. An RE2 cannot be
  // copied, so copies of the restriction share one through the pointer.
  auto re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet);
  if (!re->ok()) return Error::New(re->error());
  r.expression = std::move(re);
  return r;
}

void SetQueryCommentRestriction(CommentRestriction r) { TheStored().comments = std::move(r); }

// Null until a filter has been set.
const pattern::PatternFilter* SamplePatternFilter() { return TheStored().filter.get(); }

void SetSamplePatternFilter(pattern::PatternFilter f) {
  Stored& s = TheStored();
  if (s.filter) s.old_filters.push_back(std::move(s.filter));
  s.filter = std::make_unique<pattern::PatternFilter>(std::move(f));
}

client::Client* SecurityGatewayClient() { return TheStored().gateway.get(); }

void SetSecurityGatewayClient(std::unique_ptr<client::Client> c) {
  Stored& s = TheStored();
  if (s.gateway) s.old_gateways.push_back(std::move(s.gateway));
  s.gateway = std::move(c);
}

}  // namespace tq::metricagent
