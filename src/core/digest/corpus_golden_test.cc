// The digest of every statement of the benchmark corpus under a set of
// option words and settings, compared byte for byte with a checked-in golden
// file. Any change to the scan (a faster path, a new table) must leave every
// line of testdata/corpus_golden.txt as it is; the test names the first
// statement whose line differs.
//
// Regenerate deliberately, only when a change of the output is intended:
//   TQ_WRITE_GOLDEN=1 build/src/core/digest/core_digest_corpus_golden_test
//
// File layout: for each option set a line "# <set>", then one line per
// statement:
//   <line number> TAB <identifier %016x> TAB <verb> TAB <T|F truncated>
//                 TAB <tags as name=value, space separated> [TAB <more>]
// The first set ("mysql", the agent's default word) carries the digest text
// itself as <more>. The other sets carry only the identifier, which is the
// MD5 of their digest text and so checks it byte for byte without repeating
// it; there an identifier, verb or tag list equal to the first set's for the
// same statement is written "=". Both keep the file under 2 MB instead of
// four. The "comments" set's <more> is the first 64 bits of the MD5 of the
// collected comments. Bytes below 0x20 and '\' are written as \xNN so that a
// line stays one line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "core/digest/digest.h"
#include "core/digest/query_id.h"
#include "core/digest/settings.h"

#ifndef TQ_DIGEST_CORPUS_DEFAULT
#define TQ_DIGEST_CORPUS_DEFAULT "bench/data/digest_corpus.sql"
#endif
#ifndef TQ_DIGEST_GOLDEN_DEFAULT
#define TQ_DIGEST_GOLDEN_DEFAULT "src/core/digest/testdata/corpus_golden.txt"
#endif

namespace tq::digest {
namespace {

std::string PathFromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

struct OptionSet {
  const char* name;
  uint32_t options;
  std::string_view delimiters;
  void (*settings)();  // applied after ResetSettings; may be null
  bool with_digest;
  bool with_comments;
};

void Limit64() { SetMaxDigestLength(64); }
void Limit160() { SetMaxDigestLength(160); }
void ColumnsAndStopwords() {
  SetStopwords({"limit", "order by"});
  (void)SetColumnStripRegexp(".*");
  (void)SetPreserveLiteralRegexp("[a-z]+_id");
}
void ProtectAll() { (void)SetPreserveLiteralRegexp("*"); }

const OptionSet kSets[] = {
    {"mysql", MySQLDialect, {}, nullptr, true, false},
    {"nohex", MySQLDialect | NoHexInObjectNames, {}, nullptr, false, false},
    {"comments", MySQLDialect | CollectComments, {}, nullptr, false, true},
    {"ansi", 0, {}, nullptr, false, false},
    {"limit64", MySQLDialect, {}, Limit64, false, false},
    {"limit160", MySQLDialect | NoHexInObjectNames, {}, Limit160, false, false},
    {"nolimit64", MySQLDialect | NoLengthLimit, {}, Limit64, false, false},
    {"delims4", MySQLDialect, "=,:;", nullptr, false, false},
    {"delims1", MySQLDialect, ":", nullptr, false, false},
    {"columns", MySQLDialect, {}, ColumnsAndStopwords, false, false},
    {"protect", MySQLDialect | NoHexInObjectNames, {}, ProtectAll, false, false},
};

void AppendEscaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
}

std::string Hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// The golden lines of today's digest, in file order: set by set, statement by
// statement (empty corpus lines are skipped, as the benchmark skips them).
std::vector<std::string> Produce(const std::vector<std::string>& corpus) {
  std::vector<std::string> out;
  out.reserve((corpus.size() + 1) * std::size(kSets));
  // The identifier, verb and tags of the first set, by corpus line.
  std::vector<std::string> first_id(corpus.size()), first_verb(corpus.size()), first_tags(corpus.size());
  std::string buf;
  for (const OptionSet& set : kSets) {
    const bool first = &set == &kSets[0];
    ResetSettings();
    if (set.settings != nullptr) set.settings();
    out.push_back(std::string("# ") + set.name);
    for (size_t i = 0; i < corpus.size(); ++i) {
      if (corpus[i].empty()) continue;
      buf.assign(corpus[i]);
      const Result res = Digest(buf, set.options, set.delimiters);
      std::string id = Hex64(QueryID(res.digest)), verb, tags;
      AppendEscaped(verb, res.verb);
      for (size_t t = 0; t < res.tags.size(); ++t) {
        if (t > 0) tags += ' ';
        AppendEscaped(tags, res.tags[t].Name);
        tags += '=';
        AppendEscaped(tags, res.tags[t].Value);
      }
      if (first) {
        first_id[i] = id;
        first_verb[i] = verb;
        first_tags[i] = tags;
      } else {
        if (id == first_id[i]) id = "=";
        if (verb == first_verb[i]) verb = "=";
        if (tags == first_tags[i]) tags = "=";
      }
      std::string line = std::to_string(i + 1) + '\t' + id + '\t' + verb + (res.truncated ? "\tT\t" : "\tF\t") + tags;
      if (set.with_digest) {
        line += '\t';
        AppendEscaped(line, res.digest);
      }
      if (set.with_comments) line += '\t' + Hex64(Md5First64(res.comments));
      out.push_back(std::move(line));
    }
  }
  ResetSettings();
  return out;
}

TEST(DigestCorpusGoldenTest, EveryStatementUnderEveryOptionSet) {
  const std::string corpus_path = PathFromEnv("TQ_DIGEST_CORPUS", TQ_DIGEST_CORPUS_DEFAULT);
  const std::string golden_path = PathFromEnv("TQ_DIGEST_GOLDEN", TQ_DIGEST_GOLDEN_DEFAULT);
  const std::vector<std::string> corpus = ReadLines(corpus_path);
  ASSERT_GT(corpus.size(), 1000u) << corpus_path;
  const std::vector<std::string> got = Produce(corpus);

  const char* write = std::getenv("TQ_WRITE_GOLDEN");
  if (write != nullptr && std::string_view(write) == "1") {
    std::ofstream out(golden_path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : got) out << line << '\n';
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << golden_path;
    GTEST_SKIP() << "wrote " << got.size() << " lines to " << golden_path;
  }

  const std::vector<std::string> want = ReadLines(golden_path);
  const size_t n = std::min(got.size(), want.size());
  std::string set;
  for (size_t i = 0; i < n; ++i) {
    if (want[i].starts_with("# ")) set = want[i].substr(2);
    if (got[i] != want[i]) {
      // A statement's line starts with its line number in the corpus.
      const std::string statement = want[i].substr(0, want[i].find('\t'));
      const size_t at = std::stoul(statement.empty() || statement[0] == '#' ? "0" : statement);
      FAIL() << "option set " << set << ", corpus line " << statement << " (golden line " << (i + 1) << ")"
             << "\n  statement: " << (at >= 1 && at <= corpus.size() ? corpus[at - 1] : std::string("?"))
             << "\n  want: " << want[i] << "\n  got:  " << got[i];
    }
  }
  EXPECT_EQ(got.size(), want.size()) << "number of golden lines";
}

}  // namespace
}  // namespace tq::digest
