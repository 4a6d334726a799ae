#include "agents/tq-vitess-metrics/queryevent.h"

#include <charconv>
#include <unordered_map>

#include "core/digest/mysql/mysql.h"

namespace tq::vitess {

namespace {

constexpr std::string_view kPlaceholder = ":vtg";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bind values by placeholder number, from "map[...  ... ]"; false when
// the text is not in that form.
bool BindValues(std::string_view binds, std::unordered_map<uint64_t, std::string_view>* values) {
  if (!binds.starts_with("map[") || !binds.ends_with(" ]") || binds.size() < 6) return false;
  std::string_view entries = binds.substr(4, binds.size() - 6);
  for (;;) {
    const size_t sep = entries.find("  ");
    const std::string_view entry = entries.substr(0, sep);
    // name ':' ... ':' ... ':' value: the value is everything after the third ':'.
    size_t colons[3];
    size_t at = 0;
    int found = 0;
    for (; found < 3; ++found) {
      const size_t c = entry.find(':', at);
      if (c == std::string_view::npos) break;
      colons[found] = c;
      at = c + 1;
    }
    const std::string_view name = entry.substr(0, found > 0 ? colons[0] : entry.size());
    if (found == 3 && name.size() > 3 && name.starts_with("vtg")) {
      uint64_t n = 0;
      const std::string_view digits = name.substr(3);
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) (*values)[n] = entry.substr(colons[2] + 1);
    }
    if (sep == std::string_view::npos) break;
    entries.remove_prefix(sep + 2);
  }
  return true;
}

}  // namespace

SampleAndDigest buildSampleAndDigest(std::string_view sql, std::string_view bindVariables) {
  SampleAndDigest out;
  // Pieces of the SQL between placeholders, and the placeholders' numbers.
  std::vector<std::string_view> pieces;
  std::vector<std::optional<uint64_t>> numbers;  // nullopt: too large to have a value
  std::string input;                             // the digest input: placeholders as "?"
  input.reserve(sql.size());
  size_t start = 0;
  size_t from = 0;
  for (;;) {
    const size_t at = sql.find(kPlaceholder, from);
    if (at == std::string_view::npos) break;
    size_t end = at + kPlaceholder.size();
    if (end >= sql.size() || !IsDigit(sql[end])) {
      from = end;  // ":vtg" not followed by a number is part of the text
      continue;
    }
    const size_t digits = end;
    while (end < sql.size() && IsDigit(sql[end])) ++end;
    uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(sql.data() + digits, sql.data() + end, n);
    pieces.push_back(sql.substr(start, at - start));
    numbers.push_back(ec == std::errc() ? std::optional<uint64_t>(n) : std::nullopt);
    input.append(sql.substr(start, at - start));
    input += '?';
    start = from = end;
  }
  pieces.push_back(sql.substr(start));
  input.append(sql.substr(start));

  digest::Result d = mysql::Digest(input);
  out.digest = std::string(d.digest);
  out.verb = std::string(d.verb);
  out.tags = std::move(d.tags);

  out.sample = std::string(sql);
  if (numbers.empty()) return out;
  std::unordered_map<uint64_t, std::string_view> values;
  if (!BindValues(bindVariables, &values)) {
    out.complete = false;
    return out;
  }
  std::string rebuilt(pieces[0]);
  for (size_t i = 0; i < numbers.size(); ++i) {
    const auto it = numbers[i] ? values.find(*numbers[i]) : values.end();
    if (it == values.end()) {
      out.complete = false;
      return out;
    }
    rebuilt += it->second;
    rebuilt += pieces[i + 1];
  }
  out.sample = std::move(rebuilt);
  return out;
}

}  // namespace tq::vitess
