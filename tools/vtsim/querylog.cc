#include "tools/vtsim/querylog.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <charconv>
#include <ctime>
#include <numeric>
#include <string_view>
#include <vector>

#include "base/gofmt.h"

namespace tq::vtsim {

namespace {

// ---------------------------------------------------------------------------
// Values

// The kinds of literal an application writes, and so of bind variable the
// normaliser makes of it: integers become INT64, IN lists TUPLE, decimals and
// strings what the release's parser makes of them (TypeOf).
enum class Domain : uint8_t {
  kId,     // 1000..98999
  kSmall,  // 1..9
  kLimit,  // 10, 20, 50, 100
  kPrice,
  kEmail,
  kName,
  kSku,
  kStatus,
  kTier,
  kState,
  kCategory,
  kWarehouse,
  kDate,
  kText,
  kIdList,
  kSkuList,
  kMaxLimit,  // 10001: the row limit a vttablet adds to a SELECT as "#maxLimit"
};

constexpr std::string_view kNames[] = {"Ada Lovelace",   "Grace Hopper",  "Alan Turing",   "Edsger Dijkstra",
                                       "Barbara Liskov", "Ken Thompson",  "Sean O'Brien",  "Margaret Hamilton",
                                       "Dennis Ritchie", "Frances Allen", "Niklaus Wirth", "Radia Perlman"};
constexpr std::string_view kStatuses[] = {"pending", "paid", "shipped", "delivered", "cancelled", "returned"};
constexpr std::string_view kTiers[] = {"basic", "silver", "gold", "platinum"};
constexpr std::string_view kStates[] = {"authorized", "captured", "refunded", "failed"};
constexpr std::string_view kCategories[] = {"kitchen", "garden", "books", "toys", "office", "outdoor"};
constexpr std::string_view kWarehouses[] = {"FRA1", "AMS2", "DUB1", "WAW3", "MAD1"};
constexpr std::string_view kAdjectives[] = {"blue", "large", "organic", "vintage", "compact", "steel"};
constexpr std::string_view kNouns[] = {"ceramic mug", "garden hose", "notebook", "desk lamp", "teapot", "backpack"};

// splitmix64: every value of a line follows from the line's number.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

template <size_t N>
std::string_view Pick(const std::string_view (&list)[N], uint64_t seed) {
  return list[Mix(seed) % N];
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// `width` digits, zero-padded.
void AppendPadded(std::string& out, uint64_t v, int width) {
  char buf[24];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Seconds with six decimals (Go's %.6f), from whole microseconds.
void AppendSeconds(std::string& out, uint64_t us) {
  AppendUint(out, us / 1000000);
  out += '.';
  AppendPadded(out, us % 1000000, 6);
}

bool IsList(Domain d) { return d == Domain::kIdList || d == Domain::kSkuList; }
bool IsInteger(Domain d) {
  return d == Domain::kId || d == Domain::kSmall || d == Domain::kLimit || d == Domain::kMaxLimit;
}
bool IsString(Domain d) { return !IsList(d) && !IsInteger(d) && d != Domain::kPrice; }
size_t ListSize(uint64_t seed) { return 2 + Mix(seed ^ 0x11) % 4; }
Domain ElementOf(Domain list) { return list == Domain::kIdList ? Domain::kId : Domain::kSku; }
uint64_t ElementSeed(uint64_t seed, size_t i) { return Mix(seed + i + 1); }

// The type of the bind variable the normaliser makes of a literal.
std::string_view TypeOf(Domain d, const Release& r) {
  if (IsList(d)) return "TUPLE";
  if (IsInteger(d)) return "INT64";
  return IsString(d) ? r.string_type : r.decimal_type;
}

// Whether a query log prints a value of this type as it is, however long:
// integers and floats do; strings, decimals and lists are cut to their
// length unless the request asks for them in full.
bool PrintedWhole(std::string_view type) { return type == "INT64" || type == "FLOAT64"; }

// The literal as the application wrote it (strings without their quotes).
void AppendScalar(std::string& out, Domain d, uint64_t seed) {
  switch (d) {
    case Domain::kId:
      AppendUint(out, 1000 + seed % 98000);
      return;
    case Domain::kSmall:
      AppendUint(out, 1 + Mix(seed) % 9);
      return;
    case Domain::kMaxLimit:
      AppendUint(out, 10001);
      return;
    case Domain::kLimit: {
      static constexpr uint64_t kLimits[] = {10, 20, 50, 100};
      AppendUint(out, kLimits[Mix(seed) % 4]);
      return;
    }
    case Domain::kPrice: {
      const uint64_t cents = 199 + Mix(seed) % 49800;
      AppendUint(out, cents / 100);
      out += '.';
      AppendPadded(out, cents % 100, 2);
      return;
    }
    case Domain::kEmail:
      out += "user";
      AppendUint(out, 10000 + Mix(seed) % 90000);
      out += "@example.com";
      return;
    case Domain::kName:
      out += Pick(kNames, seed);
      return;
    case Domain::kSku:
      out += "SKU-";
      AppendUint(out, 10000 + Mix(seed) % 90000);
      return;
    case Domain::kStatus:
      out += Pick(kStatuses, seed);
      return;
    case Domain::kTier:
      out += Pick(kTiers, seed);
      return;
    case Domain::kState:
      out += Pick(kStates, seed);
      return;
    case Domain::kCategory:
      out += Pick(kCategories, seed);
      return;
    case Domain::kWarehouse:
      out += Pick(kWarehouses, seed);
      return;
    case Domain::kDate: {
      const uint64_t m = Mix(seed);
      out += "2021-05-";
      AppendPadded(out, 1 + m % 28, 2);
      out += ' ';
      AppendPadded(out, (m >> 8) % 24, 2);
      out += ':';
      AppendPadded(out, (m >> 16) % 60, 2);
      out += ':';
      AppendPadded(out, (m >> 24) % 60, 2);
      return;
    }
    case Domain::kText:
      out += Pick(kAdjectives, seed);
      out += ' ';
      out += Pick(kNouns, seed >> 7);
      return;
    case Domain::kIdList:
    case Domain::kSkuList:
      break;
  }
  assert(false && "lists are not scalars");
}

// A bytes field of the protobuf text format: C-style escapes, octal for the
// unprintable, the apostrophe left alone.
void AppendProtoString(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += ch;
        } else {
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        }
    }
  }
  out += '"';
}

// One bind variable in the compact text form of Vitess 10's protobuf
// messages: every field followed by a space, nested messages in <...>.
// What stands for a value cut to its length is a string bind variable.
void AppendProtoBindVariable(std::string& out, Domain d, uint64_t seed, bool full, const Release& r,
                             std::string& scratch) {
  const std::string_view type = TypeOf(d, r);
  if (IsList(d)) {
    const size_t n = ListSize(seed);
    if (!full) {
      // The server keeps only the size of a list unless asked for it whole.
      out += "type:";
      out += r.string_type;
      out += " value:\"";
      AppendUint(out, n);
      out += " items\" ";
      return;
    }
    out += "type:TUPLE ";
    for (size_t i = 0; i < n; ++i) {
      const Domain e = ElementOf(d);
      out += "values:<type:";
      out += TypeOf(e, r);
      out += " value:";
      scratch.clear();
      AppendScalar(scratch, e, ElementSeed(seed, i));
      AppendProtoString(out, scratch);
      out += " > ";
    }
    return;
  }
  scratch.clear();
  AppendScalar(scratch, d, seed);
  if (!PrintedWhole(type) && !full) {
    out += "type:";
    out += r.string_type;
    out += " value:\"";
    AppendUint(out, scratch.size());
    out += " bytes\" ";
    return;
  }
  out += "type:";
  out += type;
  out += " value:";
  AppendProtoString(out, scratch);
  out += ' ';
}

// A literal as vttablet writes it into the SQL it sends to MySQL.
void AppendSqlLiteral(std::string& out, Domain d, uint64_t seed, std::string& scratch) {
  if (IsList(d)) {
    out += '(';
    for (size_t i = 0, n = ListSize(seed); i < n; ++i) {
      if (i > 0) out += ", ";
      AppendSqlLiteral(out, ElementOf(d), ElementSeed(seed, i), scratch);
    }
    out += ')';
    return;
  }
  if (!IsString(d)) {
    AppendScalar(out, d, seed);
    return;
  }
  scratch.clear();
  AppendScalar(scratch, d, seed);
  out += '\'';
  for (const char c : scratch) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
}

// Go's %q: the text in double quotes, with Go's escapes.
void AppendGoQuoted(std::string& out, std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += Quote(s);  // Go keeps printable Unicode; the general quoter knows which
      return;
    }
  }
  out += '"';
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') continue;
    out.append(s.substr(from, i - from));
    from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out.append(s.substr(from));
  out += '"';
}

// One bind variable as an entry of Vitess 22's JSON object. Cut to its
// length, a string always reads "0 bytes": the server counts the values of
// a list where a string has none. A list is always its length.
void AppendJsonBindVariable(std::string& out, std::string_view name, Domain d, uint64_t seed, bool full,
                            const Release& r, std::string& scratch) {
  const std::string_view type = TypeOf(d, r);
  AppendGoQuoted(out, name);
  out += ": {\"type\": ";
  AppendGoQuoted(out, type);
  out += ", \"value\": ";
  if (PrintedWhole(type)) {
    AppendScalar(out, d, seed);
  } else if (IsList(d)) {
    out += '"';
    AppendUint(out, ListSize(seed));
    out += " items\"";
  } else if (full) {
    scratch.clear();
    AppendScalar(scratch, d, seed);
    AppendGoQuoted(out, scratch);
  } else {
    out += "\"0 bytes\"";
  }
  out += '}';
}

// ---------------------------------------------------------------------------
// Statements

enum class Verb : uint8_t { kSelect, kInsert, kUpdate, kDelete };

// Who sends a statement: its MySQL user, the subnet of its hosts, and the
// value of the app= tag in its comment.
struct App {
  std::string_view tag;
  std::string_view user;
  int subnet;
};
constexpr App kApps[] = {
    {"web", "web_rw", 3}, {"api", "api_rw", 4}, {"batch", "batch_rw", 7}, {"report", "report_ro", 9}};
constexpr size_t kWeb = 0, kApi = 1, kBatch = 2, kReport = 3;

struct Segment {
  enum Kind : uint8_t { kText, kTable, kValue };
  Kind kind;
  std::string text;  // the text, or the table's name
  uint8_t ph = 0;    // kValue: the placeholder
};

struct Statement {
  std::vector<Segment> body;  // without margin comments and without "for update"
  std::vector<Domain> placeholders;
  std::vector<uint8_t> by_name;  // placeholder indexes in the order Go prints map keys
  int vindex_ph = -1;            // an insert's sharding-column value, which vtgate sends on as :_<column>_0
  std::string vindex_column;
  Verb verb = Verb::kSelect;
  bool lock = false;       // select ... for update
  bool has_limit = false;  // vttablet then adds none of its own
  bool scatter = false;    // sent to every shard of its keyspace
  std::string keyspace;
  std::vector<std::string> tables;  // joined by '_' in vtgate's Table field, as a join names itself
  std::string leading;              // margin comments, kept in the logged SQL
  std::string trailing;
  size_t app = kWeb;
  const char* unsupported = nullptr;  // vtgate refuses to plan it with this error
  // "keyspace.table" of each table, sorted: vtgate's TablesUsed.
  std::vector<std::string> tables_used;
};

// One line's statement and the seeds of its literals.
struct Line {
  const Statement* st;
  uint64_t seeds[8];
  std::string_view suffix;  // distinct mode: after every table name
};

// "@table" marks a table name, "?domain" a literal the normaliser turns into
// a placeholder ("?vid": the sharding column's value in an insert).
Statement Parse(std::string_view tmpl) {
  static constexpr std::pair<std::string_view, Domain> kDomains[] = {
      {"id", Domain::kId},       {"vid", Domain::kId},       {"small", Domain::kSmall},
      {"limit", Domain::kLimit}, {"price", Domain::kPrice},  {"email", Domain::kEmail},
      {"name", Domain::kName},   {"sku", Domain::kSku},      {"status", Domain::kStatus},
      {"tier", Domain::kTier},   {"state", Domain::kState},  {"category", Domain::kCategory},
      {"date", Domain::kDate},   {"text", Domain::kText},    {"warehouse", Domain::kWarehouse},
      {"ids", Domain::kIdList},  {"skus", Domain::kSkuList},
  };
  const auto word_end = [&](size_t i) {
    while (i < tmpl.size() && (std::isalnum(static_cast<unsigned char>(tmpl[i])) || tmpl[i] == '_')) ++i;
    return i;
  };
  Statement st;
  std::string text;
  const auto flush = [&] {
    if (!text.empty()) st.body.push_back({Segment::kText, std::move(text), 0});
    text.clear();
  };
  for (size_t i = 0; i < tmpl.size();) {
    const char c = tmpl[i];
    if (c != '@' && c != '?') {
      text += c;
      ++i;
      continue;
    }
    const size_t end = word_end(i + 1);
    const std::string_view word = tmpl.substr(i + 1, end - i - 1);
    flush();
    if (c == '@') {
      st.body.push_back({Segment::kTable, std::string(word), 0});
      st.tables.emplace_back(word);
    } else {
      const auto* d =
          std::find_if(std::begin(kDomains), std::end(kDomains), [&](const auto& p) { return p.first == word; });
      assert(d != std::end(kDomains));
      if (word == "vid") st.vindex_ph = static_cast<int>(st.placeholders.size());
      st.body.push_back({Segment::kValue, {}, static_cast<uint8_t>(st.placeholders.size())});
      st.placeholders.push_back(d->second);
    }
    i = end;
  }
  flush();
  if (tmpl.starts_with("insert")) st.verb = Verb::kInsert;
  if (tmpl.starts_with("update")) st.verb = Verb::kUpdate;
  if (tmpl.starts_with("delete")) st.verb = Verb::kDelete;
  st.has_limit = tmpl.find(" limit ") != std::string_view::npos;
  // Go prints a map with its keys sorted as text: vtg10 before vtg2.
  st.by_name.resize(st.placeholders.size());
  std::iota(st.by_name.begin(), st.by_name.end(), 0);
  std::sort(st.by_name.begin(), st.by_name.end(),
            [](uint8_t a, uint8_t b) { return std::to_string(a + 1) < std::to_string(b + 1); });
  return st;
}

struct Column {
  const char* name;
  const char* domain;
};

struct Table {
  const char* name;
  const char* keyspace;
  const char* vindex;  // sharding column; null: unsharded keyspace
  Column pk;
  std::vector<Column> columns;  // besides the primary key
  const char* filter;           // the column most lookups besides the key go by
  const char* order;            // a date column to sort by
  const char* list;             // domain of an IN list of keys
  std::vector<const char*> routes;
};

const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      {"customer",
       "customer",
       "customer_id",
       {"customer_id", "vid"},
       {{"email", "email"}, {"name", "name"}, {"tier", "tier"}, {"created_at", "date"}},
       "tier",
       "created_at",
       "ids",
       {"accounts", "signup"}},
      {"corder",
       "customer",
       "customer_id",
       {"order_id", "id"},
       {{"customer_id", "vid"}, {"sku", "sku"}, {"price", "price"}, {"status", "status"}, {"created_at", "date"}},
       "status",
       "created_at",
       "ids",
       {"orders", "checkout"}},
      {"cart_item",
       "customer",
       "customer_id",
       {"cart_item_id", "id"},
       {{"customer_id", "vid"}, {"sku", "sku"}, {"quantity", "small"}, {"added_at", "date"}},
       "customer_id",
       "added_at",
       "ids",
       {"cart"}},
      {"product",
       "commerce",
       nullptr,
       {"sku", "sku"},
       {{"description", "text"}, {"price", "price"}, {"category", "category"}, {"updated_at", "date"}},
       "category",
       "updated_at",
       "skus",
       {"catalog", "search"}},
      {"stock",
       "commerce",
       nullptr,
       {"sku", "sku"},
       {{"warehouse", "warehouse"}, {"quantity", "small"}, {"updated_at", "date"}},
       "warehouse",
       "updated_at",
       "skus",
       {"inventory"}},
      {"payment",
       "commerce",
       nullptr,
       {"payment_id", "id"},
       {{"order_id", "id"}, {"amount", "price"}, {"state", "state"}, {"created_at", "date"}},
       "state",
       "created_at",
       "ids",
       {"billing"}},
  };
  return tables;
}

// The domain a column's value takes in a WHERE clause: "vid" only marks the
// sharding column of an insert.
std::string Where(const Column& c) {
  return std::string("?") + (std::string_view(c.domain) == "vid" ? "id" : c.domain);
}

const Column& ColumnNamed(const Table& t, std::string_view name) {
  if (name == t.pk.name) return t.pk;
  for (const Column& c : t.columns) {
    if (name == c.name) return c;
  }
  assert(false && "no such column");
  return t.pk;
}

std::string Join(const std::vector<const Column*>& cols) {
  std::string s;
  for (const Column* c : cols) {
    if (!s.empty()) s += ", ";
    s += c->name;
  }
  return s;
}

// Every subset of `cols` with `k` members, in column order.
std::vector<std::vector<const Column*>> Subsets(const std::vector<Column>& cols, size_t k) {
  std::vector<std::vector<const Column*>> out;
  const size_t n = cols.size();
  for (uint32_t mask = 0; mask < (1u << n); ++mask) {
    if (static_cast<size_t>(__builtin_popcount(mask)) != k) continue;
    std::vector<const Column*> s;
    for (size_t i = 0; i < n; ++i) {
      if (mask & (1u << i)) s.push_back(&cols[i]);
    }
    out.push_back(std::move(s));
  }
  return out;
}

struct Catalogue {
  std::vector<Statement> statements;  // most frequent first, the ones vtgate refuses last
};

// The statements of a small shop's application: lookups by key, by lists of
// keys and by the columns its screens filter on, counts and pages, the
// inserts, updates and deletes of its flows, a few joins and aggregates, and
// two statements vtgate cannot plan. Each call site sends its statement with
// the same comment tags every time, or without any.
Catalogue Build() {
  struct Entry {
    std::string sql;
    const Table* table;
    size_t app;
    bool lock = false;
    const char* unsupported = nullptr;
  };
  std::vector<Entry> entries;
  for (const Table& t : Tables()) {
    const std::string T = std::string("@") + t.name;
    const std::string pk = t.pk.name;
    const std::string by_pk = " where " + pk + " = " + Where(t.pk);
    entries.push_back({"select * from " + T + by_pk, &t, kWeb});
    for (size_t k = 1; k <= 3; ++k) {
      for (const auto& s : Subsets(t.columns, k))
        entries.push_back({"select " + Join(s) + " from " + T + by_pk, &t, kApi});
    }
    for (size_t k = 2; k <= 3; ++k) {
      for (const auto& s : Subsets(t.columns, k)) {
        entries.push_back(
            {"select " + pk + ", " + Join(s) + " from " + T + " where " + pk + " in ?" + t.list, &t, kWeb});
      }
    }
    const std::string order = t.order;
    for (const auto& s : Subsets(t.columns, 2)) {
      entries.push_back({"select " + Join(s) + " from " + T + " where " + t.filter + " = " +
                             Where(ColumnNamed(t, t.filter)) + " order by " + order + " desc limit ?limit",
                         &t, kReport});
      entries.push_back(
          {"select " + Join(s) + " from " + T + " where " + order + " >= ?date order by " + order + " asc limit ?limit",
           &t, kBatch});
    }
    entries.push_back(
        {"select count(*) from " + T + " where " + t.filter + " = " + Where(ColumnNamed(t, t.filter)), &t, kReport});
    entries.push_back({"select count(*) from " + T + " where " + order + " >= ?date", &t, kReport});
    entries.push_back(
        {"select " + std::string(t.filter) + ", count(*) from " + T + " group by " + t.filter, &t, kReport});
    entries.push_back({"select * from " + T + by_pk, &t, kApi, /*lock=*/true});
    std::string names = pk, values = std::string("?") + t.pk.domain;
    for (const Column& c : t.columns) {
      names += std::string(", ") + c.name;
      values += std::string(", ?") + c.domain;
    }
    entries.push_back({"insert into " + T + "(" + names + ") values (" + values + ")", &t, kWeb});
    for (const Column& c : t.columns) {
      if (std::string_view(c.domain) == "vid" || c.name == std::string_view(t.order)) continue;
      const std::string touch = std::string_view(t.order) == "updated_at" ? ", updated_at = now()" : "";
      entries.push_back({"update " + T + " set " + c.name + " = ?" + c.domain + touch + by_pk, &t, kBatch});
    }
    entries.push_back({"delete from " + T + by_pk, &t, kBatch});
    const Column& filter = ColumnNamed(t, t.filter);
    if (std::string_view(filter.domain) != "vid") {
      entries.push_back(
          {"update " + T + " set " + t.filter + " = " + Where(filter) + " where " + pk + " in ?" + t.list, &t, kBatch});
    }
    // vtgate cannot limit a delete spread over shards; only the unsharded
    // keyspace purges this way.
    if (t.vindex == nullptr)
      entries.push_back({"delete from " + T + " where " + order + " < ?date limit ?limit", &t, kBatch});
  }
  const std::vector<Table>& tables = Tables();
  const Table& customer = tables[0];
  const Table& corder = tables[1];
  const Table& product = tables[3];
  const Table& payment = tables[5];
  entries.push_back(
      {"select o.order_id, o.status, c.email from @corder as o join @customer as c on o.customer_id = "
       "c.customer_id where o.customer_id = ?id order by o.created_at desc limit ?limit",
       &corder, kWeb});
  entries.push_back(
      {"select p.sku, p.description, s.quantity from @product as p join @stock as s on p.sku = s.sku "
       "where p.category = ?category limit ?limit",
       &product, kWeb});
  entries.push_back(
      {"select c.customer_id, c.name, count(*) from @customer as c join @corder as o on o.customer_id = "
       "c.customer_id where o.created_at >= ?date group by c.customer_id, c.name",
       &customer, kReport});
  entries.push_back(
      {"select sum(amount) from @payment where state = ?state and created_at >= ?date", &payment, kReport});
  entries.push_back(
      {"select order_id, price, status from @corder where customer_id = ?id and created_at >= ?date "
       "order by created_at desc limit ?limit",
       &corder, kApi});
  entries.push_back(
      {"select c.email, (select count(*) from @corder as o where o.customer_id = c.customer_id) as "
       "orders from @customer as c where c.tier = ?tier",
       &customer, kReport, false, "unsupported: cross-shard correlated subquery"});
  entries.push_back({"select status, avg(price) from @corder group by status having avg(price) > ?price", &corder,
                     kReport, false, "unsupported: in scatter query: complex aggregate expression"});

  Catalogue cat;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    Statement st = Parse(e.sql);
    assert(st.placeholders.size() <= std::size(Line{}.seeds));
    st.lock = e.lock;
    st.unsupported = e.unsupported;
    st.keyspace = e.table->keyspace;
    for (const std::string& name : st.tables) {
      const auto t = std::find_if(Tables().begin(), Tables().end(), [&](const Table& t) { return name == t.name; });
      assert(t != Tables().end());
      st.tables_used.push_back(std::string(t->keyspace) + "." + name);
    }
    // Sorted with the suffix of distinct mode too: no table's name begins
    // with another's.
    std::sort(st.tables_used.begin(), st.tables_used.end());
    st.tables_used.erase(std::unique(st.tables_used.begin(), st.tables_used.end()), st.tables_used.end());
    st.app = e.app;
    if (e.table->vindex != nullptr) {
      st.vindex_column = e.table->vindex;
      // vtgate finds the shard of a statement that names the sharding
      // column's value; any other goes to every shard.
      st.scatter = st.verb != Verb::kInsert && e.sql.find(std::string(e.table->vindex) + " = ?") == std::string::npos &&
                   e.sql.find(std::string(".") + e.table->vindex + " = ?") == std::string::npos;
    }
    const uint64_t h = Mix(i * 7919 + 17);
    const auto& routes = e.table->routes;
    std::string tags = std::string("/* app=") + std::string(kApps[st.app].tag) + ",route=" + routes[h % routes.size()];
    if ((h >> 8) % 5 == 0) tags += std::string(",team=") + ((h >> 12) % 2 ? "growth" : "payments");
    tags += " */";
    switch ((h >> 16) % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        break;
      case 7:
      case 8:
        st.trailing = " " + tags;
        break;
      default:
        st.leading = tags + " ";
    }
    cat.statements.push_back(std::move(st));
  }
  // How often a statement runs follows its place in this list; a fixed
  // shuffle keeps one table's statements from all being the frequent ones.
  // The refused statements stay rare, at the end.
  const size_t k = static_cast<size_t>(std::count_if(cat.statements.begin(), cat.statements.end(),
                                                     [](const Statement& st) { return st.unsupported == nullptr; }));
  assert(std::all_of(cat.statements.begin() + static_cast<ptrdiff_t>(k), cat.statements.end(),
                     [](const Statement& st) { return st.unsupported != nullptr; }));
  size_t stride = 131;
  while (std::gcd(stride, k) != 1) stride += 2;
  std::vector<Statement> shuffled;
  shuffled.reserve(cat.statements.size());
  for (size_t i = 0; i < k; ++i) shuffled.push_back(std::move(cat.statements[(i * stride + 3) % k]));
  for (size_t i = k; i < cat.statements.size(); ++i) shuffled.push_back(std::move(cat.statements[i]));
  cat.statements = std::move(shuffled);
  return cat;
}

const Catalogue& TheCatalogue() {
  static const Catalogue cat = Build();
  return cat;
}

// How the SQL of a statement is written: as vtgate logs it, as vtgate sends
// it on to a vttablet (which logs that), or as that vttablet sends it to
// MySQL (literals in place, its own row limit added).
enum class Form { kVtgate, kTablet, kMysql };

void AppendSql(std::string& out, const Line& l, Form form, bool stream, std::string& scratch) {
  const Statement& st = *l.st;
  out += st.leading;
  for (const Segment& s : st.body) {
    switch (s.kind) {
      case Segment::kText:
        out += s.text;
        break;
      case Segment::kTable:
        out += s.text;
        out += l.suffix;
        break;
      case Segment::kValue: {
        const Domain d = st.placeholders[s.ph];
        if (form == Form::kMysql) {
          AppendSqlLiteral(out, d, l.seeds[s.ph], scratch);
        } else if (form == Form::kTablet && s.ph == st.vindex_ph) {
          out += ":_";
          out += st.vindex_column;
          out += "_0";
        } else {
          out += IsList(d) ? "::vtg" : ":vtg";
          AppendUint(out, s.ph + 1u);
        }
      }
    }
  }
  // vttablet caps every select, update and delete without a limit of its
  // own at the result-size limit plus one, so that it can tell when there
  // would be too many rows. Streamed results have no such limit.
  if (form == Form::kMysql && st.verb != Verb::kInsert && !st.has_limit && !stream) out += " limit 10001";
  if (st.lock) out += " for update";
  out += st.trailing;
}

// The bind variables of a line (none: a begin or commit), keys sorted: a
// tablet gets the sharding column's value of an insert under a name of its
// own, which sorts first.
// `stream`: the tablet streams the result, with no row limit of its own.
void AppendBindVariables(std::string& out, const Line* l, bool tablet, bool stream, bool full, const Release& r,
                         std::string& name, std::string& scratch) {
  const bool json = r.bind_vars_json;
  out += json ? "{" : "map[";
  bool first = true;
  const auto entry = [&](Domain d, uint64_t seed) {
    if (!first) out += json ? ", " : " ";
    first = false;
    if (json) {
      AppendJsonBindVariable(out, name, d, seed, full, r, scratch);
    } else {
      out += name;
      out += ':';
      AppendProtoBindVariable(out, d, seed, full, r, scratch);
    }
  };
  if (l != nullptr) {
    const Statement& st = *l->st;
    // A tablet caps every SELECT it does not stream at its row limit plus
    // one; names sort, and '#' first.
    if (tablet && !stream && st.verb == Verb::kSelect) {
      name = "#maxLimit";
      entry(Domain::kMaxLimit, 0);
    }
    if (tablet && st.vindex_ph >= 0) {
      name.clear();
      name += '_';
      name += st.vindex_column;
      name += "_0";
      entry(st.placeholders[st.vindex_ph], l->seeds[st.vindex_ph]);
    }
    for (const uint8_t k : st.by_name) {
      name = "vtg";
      AppendUint(name, k + 1u);
      entry(st.placeholders[k], l->seeds[k]);
    }
  }
  out += json ? "}" : "]";
}

// The suffix that makes a table name new for line n: letters g..z only, so
// that no digest mistakes it for a number or a hex literal.
void AppendDistinctSuffix(std::string& out, uint64_t n) {
  out += '_';
  do {
    out += static_cast<char>('g' + n % 20);
    n /= 20;
  } while (n != 0);
}

constexpr std::string_view kStatementTypes[] = {"SELECT", "INSERT", "UPDATE", "DELETE"};

// A tablet numbers its transactions on from the time it started, in
// nanoseconds; the begin and commit of every 64 lines are one transaction.
constexpr uint64_t kFirstTransactionId = 1746520867123456789;

// vttablet's TransactionID and its tab, in the releases that log it.
void AppendTransactionId(std::string& out, uint64_t id, const Release& r) {
  if (!r.tablet_transaction_id) return;
  AppendUint(out, id);
  out += '\t';
}

// The UUID vtgate gives a client's session, time-based (version 1) as vtgate
// makes them, with the node of the vtgate's host; here a function of the
// client's connection.
void AppendSessionUuid(std::string& out, uint64_t connection) {
  static constexpr char kHex[] = "0123456789abcdef";
  const uint64_t x = Mix(connection ^ 0x5e551011);
  const auto hex = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 15];
  };
  out += '"';
  hex(x >> 32, 8);
  out += '-';
  hex(x >> 16, 4);
  out += "-11f0-";
  hex(0x8000 | (x & 0x3fff), 4);
  out += "-0242ac120005\"";
}

// What vtgate logs after the error: where a line's statement ran.
struct Routing {
  const Line* line = nullptr;  // null: a begin or commit
  bool planned = false;        // false: refused, there is no plan
  bool replica = false;
  bool cached = false;        // the plan came from the cache
  std::string_view keyspace;  // the session's
  uint64_t connection = 0;    // the client's connection
};

void AppendGateTail(std::string& out, const Routing& x, const Release& r, std::string& scratch) {
  const std::string_view tablet_type = !x.planned ? "" : x.replica ? "REPLICA" : r.primary_enum;
  const Statement* st = x.planned && x.line != nullptr ? x.line->st : nullptr;
  if (!r.gate_session_fields) {
    // "Keyspace" "Table" "TabletType", only for a statement sent on.
    out += "\t\"";
    if (st != nullptr) {
      out += st->keyspace;
      out += "\"\t\"";
      for (size_t i = 0; i < st->tables.size(); ++i) {
        if (i > 0) out += '_';
        out += st->tables[i];
        out += x.line->suffix;
      }
      out += "\"\t\"";
      out += tablet_type;
    } else {
      out += "\"\t\"\"\t\"";
    }
    out += "\"\t\n";
    return;
  }
  // "TabletType" "SessionUUID" CachedPlan TablesUsed "ActiveKeyspace", then
  // the times and error of a mirrored query (never mirrored here).
  out += '\t';
  AppendGoQuoted(out, tablet_type);
  out += '\t';
  AppendSessionUuid(out, x.connection);
  out += x.planned && x.cached ? "\ttrue\t[" : "\tfalse\t[";
  if (st != nullptr) {
    for (size_t i = 0; i < st->tables_used.size(); ++i) {
      if (i > 0) out += ',';
      scratch.clear();
      scratch += st->tables_used[i];
      scratch += x.line->suffix;
      AppendGoQuoted(out, scratch);
    }
  }
  out += "]\t";
  AppendGoQuoted(out, x.planned ? x.keyspace : "");
  out += "\t0.000000\t0.000000\t\"\"\n";
}

// vttablet's plan of a statement. An update or delete without a limit gets
// the tablet's own and runs as a transaction of its own.
std::string_view PlanType(const Statement& st, bool stream) {
  switch (st.verb) {
    case Verb::kSelect:
      return stream ? "SelectStream" : "Select";
    case Verb::kInsert:
      return "Insert";
    case Verb::kUpdate:
      return st.has_limit ? "Update" : "UpdateLimit";
    case Verb::kDelete:
      return st.has_limit ? "Delete" : "DeleteLimit";
  }
  return "";
}

}  // namespace

QueryLogWriter::QueryLogWriter(QueryLogStyle style) : style_(style) {}

size_t QueryLogWriter::Statements() { return TheCatalogue().statements.size(); }

void QueryLogWriter::AppendStatements(ServerKind kind, std::string& out) {
  std::string scratch;
  for (const Statement& st : TheCatalogue().statements) {
    if (kind == ServerKind::kVttablet && st.unsupported != nullptr) continue;  // never reaches a tablet
    AppendSql(out, Line{&st, {}, {}}, kind == ServerKind::kVttablet ? Form::kTablet : Form::kVtgate, false, scratch);
    out += '\n';
  }
}

void QueryLogWriter::AppendTime(Time t, std::string& out) {
  const int64_t ns = UnixNanos(t);
  const int64_t sec = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  CachedSecond& c = seconds_[sec & 1];
  if (c.unix != sec) {
    std::tm tm{};
    if (style_.utc_offset) {
      const std::time_t tt =
          static_cast<std::time_t>(sec + std::chrono::duration_cast<std::chrono::seconds>(*style_.utc_offset).count());
      gmtime_r(&tt, &tm);
    } else {
      const std::time_t tt = static_cast<std::time_t>(sec);
      localtime_r(&tt, &tm);
    }
    std::strftime(c.text, sizeof c.text, "%Y-%m-%d %H:%M:%S", &tm);
    c.unix = sec;
  }
  out.append(c.text, 19);
  out += '.';
  // Go's layout ".000000" cuts the fraction, it does not round it.
  AppendPadded(out, static_cast<uint64_t>(ns - sec * 1000000000) / 1000, 6);
}

void QueryLogWriter::Append(uint64_t n, Time end, std::string& out) {
  const Catalogue& cat = TheCatalogue();
  const Release& r = *style_.release;
  const bool tablet = style_.kind == ServerKind::kVttablet;
  const uint64_t h = Mix(n ^ 0x5eed5eed5eedULL);

  // Applications open a transaction now and then. Distinct mode has none: its
  // every line is a statement never seen before.
  enum { kStatement, kBegin, kCommit } what = kStatement;
  if (!style_.distinct && n % 64 == 0) what = kBegin;
  if (!style_.distinct && n % 64 == 5) what = kCommit;

  // Frequency falls with the place in the catalogue: the first statement
  // runs on about 6 % of the lines, the last on about 0.2 %.
  const double u = static_cast<double>(h >> 11) * 0x1.0p-53;
  size_t index =
      std::min(static_cast<size_t>(u * u * static_cast<double>(cat.statements.size())), cat.statements.size() - 1);
  if (tablet && cat.statements[index].unsupported != nullptr) index = 0;  // a tablet never gets those
  Line l{&cat.statements[index], {}, {}};
  const Statement& st = *l.st;
  const uint64_t key = h % 98000;
  for (size_t k = 0; k < st.placeholders.size() && k < std::size(l.seeds); ++k) {
    // Keys of one line differ (40503 is prime to 98000): the normaliser would
    // give equal literals of a select one bind variable.
    l.seeds[k] = st.placeholders[k] == Domain::kId ? (key + k * 40503) % 98000 : Mix(h + k * 0x9e37);
  }
  std::string suffix;
  if (style_.distinct) {
    AppendDistinctSuffix(suffix, n);
    l.suffix = suffix;
  }

  const size_t app = what == kStatement ? st.app : (h >> 3) % 3;
  const std::string_view user = kApps[app].user;
  // Reports run in OLAP sessions: vtgate logs their statements as
  // StreamExecute, and tablets stream their results.
  const bool olap = what == kStatement && st.verb == Verb::kSelect && app == kReport;
  const bool stream = tablet && olap;
  const bool replica = st.verb == Verb::kSelect && !st.lock && app == kReport;
  // vtgate's plan cache misses now and then; a statement never seen before
  // always.
  Routing routing;
  routing.replica = replica;
  routing.cached = !style_.distinct && Mix(h ^ 0xcac4e) % 64 != 0;

  // Errors: vtgate refuses the statements it cannot plan every time; three
  // lines in a thousand fail in MySQL (duplicate keys, lock waits, queries
  // killed at the time limit).
  const bool refused = !tablet && what == kStatement && st.unsupported != nullptr;
  const bool failed = what == kStatement && !refused && Mix(h ^ 0xe770) % 1000 < 3;

  // Durations in microseconds.
  const uint64_t m = Mix(h ^ 0xd0);
  uint64_t total;
  if (what == kBegin) {
    total = 40 + m % 200;
  } else if (what == kCommit) {
    total = 600 + m % 3000;
  } else if (refused) {
    total = 30 + m % 200;
  } else if (st.verb != Verb::kSelect) {
    total = 400 + m % 2500;
  } else if (st.scatter || st.tables.size() > 1) {
    total = 500 + m % 4000;
  } else {
    total = 120 + m % 700;
  }
  if (failed && st.verb == Verb::kUpdate) total += 50000000;  // innodb_lock_wait_timeout
  if (failed && st.verb == Verb::kSelect) total += 30000000;  // the tablet's query time limit
  if (!failed && !refused && (m >> 32) % 997 == 0) total += 1000000 + (m >> 40) % 2000000;
  if (tablet) total = total * 4 / 5;
  const Time start = end - std::chrono::microseconds(total);

  uint64_t rows = 0;
  if (what == kStatement && !failed && !refused) {
    if (st.verb == Verb::kInsert) rows = 1;
    if (st.verb == Verb::kUpdate) rows = (m >> 8) % 4;
    if (st.verb == Verb::kDelete) rows = (m >> 8) % 3;
  }

  // The statement as the tablet received it, for the tablet's own line and
  // for the text of a MySQL error.
  std::string& sql = sql_;
  std::string& text = text_;
  std::string& scratch = scratch_;

  // The method, and who called.
  if (tablet) {
    const std::string_view method = what == kBegin    ? "Begin"
                                    : what == kCommit ? "Commit"
                                    : stream          ? "StreamExecute"
                                                      : "Execute";
    out += method;
    out += "\t10.0.1.";
    AppendUint(out, 11 + (m >> 20) % 3);
    out += ':';
    AppendUint(out, 50000 + (m >> 24) % 10000);
    out += ":/queryservice.Query/";
    out += method;
    out += "(gRPC)\tgRPC\t'";
  } else {
    out += olap ? "StreamExecute\t10.0." : "Execute\t10.0.";
    AppendUint(out, static_cast<uint64_t>(kApps[app].subnet));
    out += '.';
    AppendUint(out, 10 + (m >> 20) % 24);
    out += ':';
    AppendUint(out, 32768 + (m >> 24) % 28000);
    routing.connection =
        (static_cast<uint64_t>(kApps[app].subnet) << 40) | (((m >> 20) % 24) << 24) | ((m >> 24) % 28000);
    out += '\t';
    out += user;
    out += "\t'";
  }
  out += user;
  out += "'\t'";
  out += user;
  out += "'\t";
  AppendTime(start, out);
  out += '\t';
  AppendTime(end, out);
  out += '\t';
  AppendSeconds(out, total);
  out += '\t';

  if (what != kStatement) {
    const std::string_view verb = what == kBegin ? "begin" : "commit";
    if (tablet) {
      // PlanType "SQL" BindVars Queries "RewrittenSQL" Sources MysqlTime ConnWait Rows [TransactionID] Size
      // "Error"
      out += "\t\"";
      out += verb;
      out += "\"\t";
      AppendBindVariables(out, nullptr, true, false, style_.full_bind_vars, r, name_, scratch_);
      out += "\t1\t\"";
      out += verb;
      out += "\"\tmysql\t";
      AppendSeconds(out, total * 9 / 10);
      out += "\t0.000000\t0\t";
      AppendTransactionId(out, kFirstTransactionId + n / 64, r);
      out += "0\t\"\"\t\n";
    } else {
      // PlanTime ExecuteTime CommitTime StmtType "SQL" BindVars ShardQueries Rows "Error", then where it ran
      const uint64_t plan = 5 + m % 20;
      AppendSeconds(out, plan);
      out += '\t';
      AppendSeconds(out, what == kBegin ? total - plan : 0);
      out += '\t';
      AppendSeconds(out, what == kCommit ? total - plan : 0);
      out += '\t';
      out += what == kBegin ? "BEGIN" : "COMMIT";
      out += "\t\"";
      out += verb;
      out += "\"\t";
      AppendBindVariables(out, nullptr, false, false, style_.full_bind_vars, r, name_, scratch_);
      out += '\t';
      AppendUint(out, what == kCommit ? 1 + (m >> 8) % 2 : 0);
      out += "\t0\t\"\"";
      // A transaction runs on primaries, in one keyspace or the other.
      routing.planned = true;
      routing.replica = false;
      routing.keyspace = (h >> 5) & 1 ? "customer" : "commerce";
      AppendGateTail(out, routing, r, scratch_);
    }
    return;
  }

  // The error text, when there is one.
  text.clear();
  if (refused) {
    text = st.unsupported;
  } else if (failed) {
    const char* code;
    const char* mysql;
    switch (st.verb) {
      case Verb::kInsert:
        code = "AlreadyExists";
        mysql = "(errno 1062) (sqlstate 23000)";
        break;
      case Verb::kSelect:
        code = "Canceled";
        mysql = "(errno 1317) (sqlstate 70100)";
        break;
      default:
        code = "DeadlineExceeded";
        mysql = "(errno 1205) (sqlstate HY000)";
    }
    if (!tablet) {
      text += "target: ";
      text += st.keyspace;
      text += st.vindex_column.empty() ? ".0" : ((m >> 9) & 1) ? ".-80" : ".80-";
      text += '.';
      text += replica ? "replica" : r.primary;
      text += ": vttablet: rpc error: code = ";
      text += code;
      text += " desc = ";
    }
    // With terse errors (as production runs) the tablet keeps MySQL's
    // numbers and the statement, not the message, which may show values.
    text += mysql;
    text += " (CallerID: ";
    text += user;
    text += "): Sql: ";
    sql.clear();
    AppendSql(sql, l, Form::kTablet, stream, scratch);
    AppendGoQuoted(text, sql);
    text += ", BindVars: {}";
  }

  if (tablet) {
    const bool consolidated = st.verb == Verb::kSelect && !stream && !failed && (m >> 44) % 50 == 0;
    out += PlanType(st, stream);
    out += '\t';
    sql.clear();
    AppendSql(sql, l, Form::kTablet, stream, scratch);
    AppendGoQuoted(out, sql);
    out += '\t';
    AppendBindVariables(out, &l, true, stream, style_.full_bind_vars, r, name_, scratch);
    out += '\t';
    const bool transaction = (st.verb == Verb::kUpdate || st.verb == Verb::kDelete) && !st.has_limit;
    AppendUint(out, consolidated ? 0 : transaction ? 3 : 1);
    out += '\t';
    sql.clear();
    if (!consolidated) {
      if (transaction) sql += "begin; ";
      AppendSql(sql, l, Form::kMysql, stream, scratch);
      if (transaction) sql += "; commit";
    }
    AppendGoQuoted(out, sql);
    out += '\t';
    out += consolidated ? "consolidator" : "mysql";
    out += '\t';
    AppendSeconds(out, consolidated ? 0 : total * 17 / 20);
    out += '\t';
    AppendSeconds(out, consolidated ? 0 : (m >> 12) % 40);
    out += '\t';
    AppendUint(out, rows);
    out += '\t';
    AppendTransactionId(out, 0, r);  // a statement runs on its own
    AppendUint(out, st.verb == Verb::kSelect && !stream && !failed ? 40 + (m >> 28) % 4000 : 0);
    out += '\t';
    AppendGoQuoted(out, text);
    out += "\t\n";
    return;
  }

  const uint64_t plan = refused ? total : 10 + m % 50;
  AppendSeconds(out, plan);
  out += '\t';
  AppendSeconds(out, total - plan);
  out += "\t0.000000\t";
  out += kStatementTypes[static_cast<size_t>(st.verb)];
  out += '\t';
  sql.clear();
  AppendSql(sql, l, Form::kVtgate, false, scratch);
  AppendGoQuoted(out, sql);
  out += '\t';
  AppendBindVariables(out, &l, false, false, style_.full_bind_vars, r, name_, scratch);
  out += '\t';
  AppendUint(out, refused ? 0 : st.scatter ? 2 : 1);
  out += '\t';
  AppendUint(out, rows);
  out += '\t';
  AppendGoQuoted(out, text);
  // Each application keeps a pool of connections per keyspace, whose
  // sessions name it.
  routing.line = &l;
  routing.planned = !refused;
  routing.keyspace = st.keyspace;
  AppendGateTail(out, routing, r, scratch);
}

}  // namespace tq::vtsim
