#include "core/digest/digest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/digest/digest_internal.h"
#include "core/digest/digest_testing.h"
#include "core/digest/settings.h"

namespace tq::digest {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// A digest result that owns its texts.
struct Got {
  std::string digest;
  std::string verb;
  Tags tags;
  bool truncated = false;
  std::string comments;
};

Got DigestOf(std::string sql, uint32_t options = MySQLDialect, std::string_view delimiters = {}) {
  Result res = Digest(sql, options, delimiters);
  Got g{std::string(res.digest), std::string(res.verb), {}, res.truncated, res.comments};
  for (const TagView t : res.tags) g.tags.emplace_back(t.Name, t.Value);
  return g;
}

std::string D(std::string sql, uint32_t options = MySQLDialect) { return DigestOf(std::move(sql), options).digest; }

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

struct Case {
  std::string in;
  std::string want;
};

void ExpectAll(const std::vector<Case>& cases, uint32_t options = MySQLDialect) {
  for (const Case& c : cases) EXPECT_EQ(D(c.in, options), c.want) << "input: " << c.in;
}

// The tokens, comments and literals of a single statement.
TEST_F(DigestTest, Statements) {
  ExpectAll({
      {"SELECT * FROM users WHERE id = 5", "select * from users where id=?"},
      {"select  name from T1 where name='O''Brien' and age >= 18", "select name from t? where name=? and age>=?"},
      {"UPDATE t SET a = 'x', b = 2 WHERE id = 3", "update t set a=?, b=? where id=?"},
      {"SELECT /* app=Web-Server */ x FROM t", "select x from t"},
      {"SELECT * FROM tbl_a3f9c2", "select * from tbl_?"},
      {"SELECT * FROM t WHERE f = TRUE AND x IS NULL AND y = NULL", "select * from t where f=? and x is null and y=?"},
      {"/*!40101 SET NAMES utf8 */", "/*!? set names utf? */"},
      {"SELECT x FROM t WHERE a = -1 AND b = x - 1 AND c = x-1", "select x from t where a=? and b=x - ? and c=x-?"},
      {"SELECT 1-- c\nFROM t", "select ?from t"},
      {"SELECT a/* c */FROM t", "select afrom t"},
      {"SELECT 'unterminated", "select ?"},
      {"", ""},
      {"SELECT a.b.c FROM db1.t2", "select a.b.c from ?.t?"},
      {"SELECT 0xZZ, 1e5x, 5.", "select ?xzz, ?x, ?"},
      {"CALL proc(1, 'a')", "call proc(?, ?)"},
      {"SELECT t . col FROM t", "select t.col from t"},
      {"SELECT '\xc3\xa9'", "select ?"},
      {"SELECT `Order_2024`.id", "select `order_?`.id"},
      {"SELECT construe", "select cons?"},
      {" \t\n ", ""},
      {"/* a */ /* b */", ""},
  });
}

TEST_F(DigestTest, Literals) {
  ExpectAll({
      // Adjacent strings of either quote are one literal; escapes by odd backslash runs.
      {"SELECT 'a' 'b', \"c\" 'd', 'e\\'f', 'g\\\\', 'h'", "select ?, ?, ?, ?, ?"},
      {"SELECT x'0A', B'101', N'abc', n\"x\", _utf8mb4'\xc3\x89milie', _latin1 \"x\"", "select ?, ?, ?, n?, ?, ?"},
      {"SELECT _x", "select _x"},
      {"SELECT 1.5e-3, .5, -.5, 1e, 0x1F, 0b101, 0x", "select ?, ?, ?, ?, ?, ?, ?"},
      {"SELECT t.5", "select t.?"},
      {"SELECT 1 -1, x -1, a--5", "select ? -?, x ?, a-?"},
      {"SELECT a # note\n FROM t", "select a from t"},
      {"SELECT a # no line feed", "select a"},
      {"SELECT a -- no line feed", "select a"},
      {"SELECT a != b, c <> d, e := 1, f ! g", "select a!=b, c<>d, e:=?, f ! g"},
      {"SELECT ( a ) , b", "select (a) , b"},
      {"SELECT a */ b", "select a */ b"},
  });
}

TEST_F(DigestTest, Names) {
  ExpectAll({
      {"SELECT col1, ab1, abc123, sha256, deadbeef FROM t", "select col?, ?, ?, sh?, deadbeef from t"},
      {"SELECT 123abc", "select ?"},
      {"SELECT `a b` `c`, `Tbl_A3F9c2`, `x", "select `a b` `c`, `tbl_?`, `x"},
  });
  ExpectAll(
      {
          {"SELECT col1, abc123, 123abc FROM tbl_a3f9c2", "select col?, abc?, ?abc from tbl_a?f?c?"},
          {"SELECT `abc123`", "select `abc?`"},
      },
      MySQLDialect | NoHexInObjectNames);
}

// Names, runs of names, back-quoted names and numbers are taken in blocks of
// bytes where that is exact; these statements reach the edges of those paths
// (words ending "true"/"false" inside a run, a one-letter word before a quote,
// a digit after a name, names around sixteen bytes, back-quoted parts that go
// on, the length limit inside a run), with the digests the byte-by-byte rules
// give.
TEST_F(DigestTest, BlockPathsKeepEveryRule) {
  struct BlockCase {
    std::string sql, want, want_at_30;  // the last with a length limit of 30
  };
  const std::vector<BlockCase> cases = {
      {"SELECT a FROM t WHERE x untrue y isfalse z ORDER BY q", "select a from t where x un? y is? z order by q",
       "select a from t where x un?"},
      {"SELECT a FROM t WHERE flag = true AND other=false", "select a from t where flag=? and other=?",
       "select a from t where flag=?"},
      {"SELECT a x'0A', abc n'x', b b'01' FROM t", "select a ?, abc ?, b ? from t", "select a ?, abc ?, b ?"},
      {"SELECT alpha beta gamma1 delta FROM t", "select alpha beta gamma? delta from t",
       "select alpha beta gamma? delta"},
      {"SELECT abcdefghijklmnop, abcdefghijklmnopq, AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEfGhIj FROM t",
       "select abcdefghijklmnop, abcdefghijklmnopq, abcdefghijklmnopqrstuvwxyzabcdefghij from t",
       "select abcdefghijklmnop,"},
      {"SELECT `Abc_Def` `x`, `abc`\t`Def`, `Name$`, `a1`, `Really_Long_Back_Quoted_Name_Here` FROM `Tbl`",
       "select `abc_def` `x`, `abc`\t`def`, `name$`, `a?`, `really_long_back_quoted_name_here` from `tbl`",
       "select `abc_def` `x`, `"},
      {"SELECT a FROM t WHERE Some_Col_Name", "select a from t where some_col_name", "select a from t where"},
      {"SELECT 12345678901234567890, 1.5, 7e3, 42abc, 0x1F, 7 FROM t", "select ?, ?, ?, ?, ?, ? from t", "select ?, ?"},
      {"SELECT o.id, o.Total_Cents, u.Email FROM orders o JOIN users u ON u.id = o.user_id WHERE u.Name = 'x'",
       "select o.id, o.total_cents, u.email from orders o join users u on u.id=o.user_id where u.name=?",
       "select o.id, o.total_cents, u."},
      {"SELECT a FROM t WHERE b = NULL OR c = null d", "select a from t where b=? or c=? d",
       "select a from t where b=?"},
      {"select a  ,b\tfrom t where c is not null and d = 1;  select e from f",
       "select a ,b from t where c is not null and d=?; select e from f", "select a ,b from t where c is"},
      {"SELECT `abc` FROM t WHERE `col` = 1 AND `x`", "select `abc` from t where `col`=? and `x`",
       "select `abc` from t where `"},
      {"SELECT a_b_c d_e_f FROM tbl_deadbeef1 WHERE col_a3f9 = 1 AND x_abc",
       "select a_b_c d_e_f from tbl_? where col_?=? and x_abc", "select a_b_c d_e_f from tbl_?"},
  };
  for (const BlockCase& c : cases) EXPECT_EQ(D(c.sql), c.want) << c.sql;
  SetMaxDigestLength(30);
  for (const BlockCase& c : cases) EXPECT_EQ(D(c.sql), c.want_at_30) << "limit 30: " << c.sql;
}

TEST_F(DigestTest, VerbAndEmptyResults) {
  EXPECT_EQ(DigestOf("SELECT * FROM users").verb, "select");
  EXPECT_EQ(DigestOf("CALL proc(1)").verb, "call");
  EXPECT_EQ(DigestOf("INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')").verb, "insert");
  EXPECT_EQ(DigestOf("/*!40101 SET NAMES utf8 */").verb, "");
  EXPECT_EQ(DigestOf("(SELECT 1)").verb, "select");
  Got empty = DigestOf("");
  EXPECT_EQ(empty.verb, "");
  EXPECT_FALSE(empty.truncated);
  EXPECT_TRUE(empty.tags.empty());

  EXPECT_EQ(GetVerb("  ((/*!1*/ /*!2*/select_x a"), "select_x");
  EXPECT_EQ(GetVerb("/*!1 select"), "");
  EXPECT_EQ(GetVerb("?"), "");
  EXPECT_EQ(GetVerb("select\x80"), "");
  EXPECT_EQ(GetVerb("_select"), "");
}

TEST_F(DigestTest, GroupsListsAndSubqueries) {
  ExpectAll({
      {"SELECT a, b FROM t WHERE id IN (1, 2, 3)", "select a, b from t where id in (?)"},
      {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')", "insert into t (a, b) values (?)"},
      {"select 1; select 2;", "select ?; select ?"},
      {"SELECT x FROM t WHERE (a=1) OR (a=2) OR (a=3)", "select x from t where (a=?) or (a=?)"},
      {"SELECT * FROM (SELECT a FROM b) AS x", "select * from (select a from b) as x"},
      {"SELECT * FROM t WHERE a IN (SELECT b FROM c WHERE d IN (1,2))",
       "select * from t where a in (select b from c where d in (?))"},
      {"SELECT f(a), f(a), f(a) FROM t", "select f(a), f(a) from t"},
      {"SELECT x FROM t WHERE x IN (1,2) OR x IN (3,4) OR x IN (5,6)", "select x from t where x in (?) or x in (?)"},
      {"INSERT INTO t VALUES (1,2), (3,4), x", "insert into t values (?), x"},
      {"select 1 ; select 2", "select ? ; select ?"},
      {"SELECT 1 FROM t WHERE xin (1, 2)", "select ? from t where xin (?, ?)"},
      {"SELECT * FROM t WHERE (a,b) IN ((1,2),(3,4),(5,6))", "select * from t where (a,b) in ((?,?),(?,?))"},
      {"SELECT a FROM t WHERE b IN (a+1, x.y)", "select a from t where b in (ax.y)"},
      {"SELECT a FROM t WHERE b IN (a b c)", "select a from t where b in (abc)"},
      {"SELECT a FROM t WHERE b IN (1, select x)", "select a from t where b in (selectx)"},
      {"SELECT a FROM t WHERE b IN ($1, $2)", "select a from t where b in ($?, $?)"},
      {"SELECT a FROM t WHERE b IN (beef)", "select a from t where b in ()"},
      {"SELECT a FROM t WHERE b IN (a, 1)", "select a from t where b in (a,)"},
      {"SELECT a FROM t WHERE b IN (NULL, ?)", "select a from t where b in (?)"},
      {"SELECT a FROM t WHERE b IN ('x', col1)", "select a from t where b in (col?)"},
      {"x IN (status, user1, order_2, colbeef, abc, beef, abc_, Tbl_A3)", "x in (status,user?,order?,col?,abc,,,tbl?)"},
      {"INSERT INTO t VALUES (/)", "insert into t values ()"},
      {"INSERT INTO t VALUES (1) / x", "insert into t values (?) x"},
      {"INSERT INTO t VALUES ( ), (2)", "insert into t values (?)"},
      {"INSERT INTO t VALUES ()", "insert into t values ()"},
      {"SELECT FIELD(id, 3, 1, 2)", "select field(?)"},
      {"UPDATE t SET a = (SELECT MAX(b) FROM u)", "update t set a=(select max(b) from u)"},
      {"UPDATE t SET a = ( select MAX(b) FROM u ) WHERE c IN ( SELECT 1 )",
       "update t set a=(select max(b) from u) where c in (select ?)"},
      {"SELECT ((a)) ((a))", "select ((a))"},
  });
}

TEST_F(DigestTest, LengthLimit) {
  SetMaxDigestLength(20);
  Got g = DigestOf("SELECT abc, defg FROM some_table");
  EXPECT_EQ(g.digest, "select abc, defg");
  EXPECT_TRUE(g.truncated);
  EXPECT_EQ(D("SELECT * FROM (SELECT a FROM b) AS x"), "select * from");
  // Exactly at the limit: not truncated.
  g = DigestOf("SELECT abc FROM tbl1");
  EXPECT_EQ(g.digest, "select abc from tbl?");
  EXPECT_FALSE(g.truncated);
  g = DigestOf("SELECT abc, defg FROM some_table", MySQLDialect | NoLengthLimit);
  EXPECT_EQ(g.digest, "select abc, defg from some_table");
  EXPECT_FALSE(g.truncated);

  SetMaxDigestLength(30);
  EXPECT_EQ(D("SELECT * FROM (SELECT a, b, c, d, e FROM some_long_table_name) AS x"), "select * from (select a, b, c,");

  SetMaxDigestLength(-1);
  EXPECT_EQ(MaxDigestLength(), 65000);
  SetMaxDigestLength(0);
  EXPECT_EQ(MaxDigestLength(), 65000);
  SetMaxDigestLength(65001);
  EXPECT_EQ(MaxDigestLength(), 65000);
}

TEST_F(DigestTest, Stopwords) {
  SetStopwords({"where"});
  EXPECT_EQ(D("SELECT a FROM t WHERE b = 1"), "select a from t where");
  SetStopwords({"order", "where"});
  EXPECT_EQ(D("SELECT a FROM t WHERE b = 1 ORDER BY c"), "select a from t where");
  SetStopwords({"WHERE", ""});
  EXPECT_EQ(D("SELECT a FROM t WHERE b = 1"), "select a from t where b=?");
}

TEST_F(DigestTest, ProtectedNames) {
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_EQ(D("SELECT a1, B2 FROM Tab9"), "select a1, b2 from tab9");
  EXPECT_EQ(D("SELECT `Order_2024`.id, TRUE FROM db1.t$2"), "select `order_2024`.id, ? from db1.t$2");
}

TEST_F(DigestTest, Tags) {
  struct TagCase {
    std::string sql;
    Tags want;
  };
  const std::vector<TagCase> cases = {
      {"SELECT /* app=Web-Server */ x FROM t", {{"app", "web_server"}}},
      {"/* a=1 b=2 */ SELECT 1", {{"a", "1"}, {"b", "2"}}},
      {"/* [a=1] [b=x y] */ SELECT 1", {{"a", "1"}, {"b", "x"}}},
      {"/* c=\"Q\" d='R' e=`S` */ SELECT 1", {{"c", "q"}, {"d", "r"}, {"e", "s"}}},
      {"/* a==1 b=2 */ SELECT 1", {{"b", "2"}}},
      {"/* a= b=2 */ SELECT 1", {{"b", "2"}}},
      {"/* =1 b=2 */ SELECT 1", {{"b", "2"}}},
      {"/* app=web, user=bob */ SELECT 1", {{"app", "web_"}, {"user", "bob"}}},
      {"SELECT 1 -- a=1", {}},
      {"SELECT /*+ MAX_EXECUTION_TIME(1000) */ a FROM t", {}},
      {"SELECT /*+ SET_VAR(sort_buffer_size=16M) */ a FROM t", {{"sort_buffer_size", "16m_"}}},
      {"SELECT 1 /* a=1 unterminated", {}},
      {"/*a=*/ /*=b*/ /*ab*/ SELECT 1", {}},
      {"/* -x.y-=__Z--9_ */ SELECT 1", {{"x_y_", "__z_9_"}}},
      {"SELECT * FROM t WHERE a IN (/* in=list */ 1) AND (SELECT /* sub=q */ 1)", {{"in", "list"}, {"sub", "q"}}},
  };
  for (const TagCase& c : cases) EXPECT_EQ(DigestOf(c.sql).tags, c.want) << c.sql;

  Got g = DigestOf("/* controller=users,action=show */ SELECT 1", MySQLDialect, "=,");
  EXPECT_EQ(g.digest, "select ?");
  EXPECT_EQ(g.tags, (Tags{{"controller", "users"}, {"action", "show"}}));
  EXPECT_EQ(DigestOf("/* a:1;b=2,c:3 */", MySQLDialect, "=,:;").tags, (Tags{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(DigestOf("/* a:1 b=2 */", MySQLDialect, ":").tags, (Tags{{"a", "1"}}));
  EXPECT_EQ(DigestOf("/* f=\" 'T' \",g=x */", MySQLDialect, "=,").tags, (Tags{{"f", "t"}, {"g", "x"}}));

  delimitersType d;
  ASSERT_TRUE(d.Set("").ok());
  SetTagDelimiters(d);
  EXPECT_EQ(DigestOf("/* a=1 */ SELECT 1").tags, Tags{});
  ASSERT_TRUE(d.Set(":").ok());
  SetTagDelimiters(d);
  EXPECT_EQ(DigestOf("/* a:1 b=2 c:3 */").tags, (Tags{{"a", "1"}, {"c", "3"}}));
}

// Tags past the list's own storage (more than eight, more than 256 bytes of
// text) go on in order, and a copied or moved list keeps them.
TEST_F(DigestTest, ManyAndLongTags) {
  std::string sql = "SELECT 1 /*";
  Tags want;
  for (int i = 0; i < 12; ++i) {
    const std::string value(i * 9, static_cast<char>('A' + i));
    sql += " k" + std::to_string(i) + "=" + value + "x";
    for (char& c : want.emplace_back("k" + std::to_string(i), value + "x").second) c |= 0x20;
  }
  sql += " */";
  std::string text = sql;
  Result res = Digest(text, MySQLDialect);
  const TagList copy = res.tags;
  const TagList moved = std::move(res.tags);
  for (const TagList* list : {&copy, &moved}) {
    Tags got;
    for (const TagView t : *list) got.emplace_back(t.Name, t.Value);
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(copy == moved);
}

TEST_F(DigestTest, TagLists) {
  SetAllowlistedTags({"app"});
  SetDenylistedTags({"app"});
  EXPECT_EQ(DigestOf("/* app=x user=y */").tags, (Tags{{"app", "x"}}));
  SetAllowlistedTags({});
  SetDenylistedTags({"user", ""});
  EXPECT_EQ(DigestOf("/* app=x user=y */").tags, (Tags{{"app", "x"}}));
  // Lists hold normalised names: an entry that normalisation changes never matches.
  SetDenylistedTags({"User"});
  EXPECT_EQ(DigestOf("/* app=x User=y */").tags, (Tags{{"app", "x"}, {"user", "y"}}));
}

TEST_F(DigestTest, CommentCollecting) {
  EXPECT_EQ(DigestOf("/* owner=etl */ SELECT 1 /* step:2 */", CollectComments).comments, "/*  owner=etl  step:2 */");
  EXPECT_EQ(DigestOf("SELECT \"/* a=1 */\"", CollectComments).comments, "/*  a=1 */");
  EXPECT_EQ(DigestOf("INSERT INTO t VALUES (\"/* a=1 */\")", CollectComments).comments, "");
  EXPECT_EQ(DigestOf("SELECT 1 -- c\n", CollectComments).comments, "");
  EXPECT_EQ(DigestOf("SELECT '/*x*/' /*y*/ /**/ /*!z*/", CollectComments).comments, "/* y !z */");
  EXPECT_EQ(DigestOf("SELECT 1 /* open", CollectComments).comments, "/*  open */");
  EXPECT_EQ(DigestOf("SELECT 1 /*", CollectComments).comments, "");
  EXPECT_EQ(DigestOf("INSERT INTO t VALUES (1 /*row*/), (2)", CollectComments).comments, "/* row */");
  EXPECT_EQ(DigestOf("/* a */", MySQLDialect).comments, "");
}

TEST_F(DigestTest, ColumnStripping) {
  ASSERT_TRUE(SetColumnStripRegexp(".*").ok());
  ExpectAll({
      {"select id, name, total, created from orders", "select <columns> from orders"},
      {"select a, b from t", "select a, b from t"},
      {"update t set a=?, b=?, c=? where id=?", "update t set <columns> where id=?"},
      {"insert into t (a, b) values (1, 2)", "insert into t (...)"},
      {"EXPLAIN SELECT id, name, total, created FROM orders", "explain select <columns> from orders"},
      {"SELECT id, name, totalx", "select <columns>"},
      {"SELECT id, x", "select"},
      {"UPDATE t SET a = 1, b = 2, c = 3", "update t set <columns>"},
      {"INSERT INTO t VALUES (1, 2)", "insert into t values (...)"},
      {"INSERT INTO t SET a = 1, b = 2", "insert into t set <columns>"},
      {"REPLACE INTO t (a) VALUES (1)", "replace into t (...)"},
      {"SELECT id, name, total, created FROM (SELECT id, name, total, created FROM orders) x",
       "select <columns> from (select <columns> from orders) x"},
      {"SELECT id, name, total, created FROM t; SELECT id, name, total, created FROM u",
       "select <columns> from t; select <columns> from u"},
  });
  Got g = DigestOf("INSERT INTO t (a) VALUES (1) /* a=1 */");
  EXPECT_EQ(g.verb, "insert");
  ASSERT_TRUE(SetColumnStripRegexp("", {"select", "update"}).ok());
  EXPECT_EQ(D("SELECT id, name, total, created FROM orders"), "select id, name, total, created from orders");
  EXPECT_EQ(D("INSERT INTO t (a) VALUES (1)"), "insert into t (...)");
  // The expression decides: not found at the first '(', INSERT stripping is off.
  ASSERT_TRUE(SetColumnStripRegexp("secret", {"insert"}).ok());
  EXPECT_EQ(D("INSERT INTO t (a) VALUES (1)"), "insert into t (a) values (?)");
  EXPECT_EQ(D("INSERT INTO t (a) VALUES ('secret')"), "insert into t (...)");
}

TEST_F(DigestTest, StatementsAfterSeparators) {
  ExpectAll({
      {"select 1;", "select ?"},
      {"select 1;\n", "select ?"},
      {"select 1;  ", "select ?"},
      {"select 1;select 2", "select ?;select ?"},
      {"select 1;\tselect 2 ;; ", "select ?; select ?"},
      {"select 1; = 2", "select ?; =?"},
  });
}

// Two calls on copies of the same text give the same results.
TEST_F(DigestTest, Deterministic) {
  const std::string sql = "/* a=1 */ SELECT x FROM t WHERE y IN (1,2) AND z = 'q'";
  Got a = DigestOf(sql), b = DigestOf(sql);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.verb, b.verb);
  EXPECT_EQ(a.tags, b.tags);
}

// Positions right at the scan end E.
TEST_F(DigestTest, NearTheLimit) {
  struct LimitCase {
    int limit;
    std::string in, want;
  };
  const std::vector<LimitCase> cases = {
      {10, "SELECT 1234567890", "select ?"},     // a token that starts before E is read to its end
      {9, "SELECT x-1", "select x-"},            // the sign reaches E, so no "?"
      {10, "SELECT a /* c */ b", "select a /"},  // "/*" with r + 1 = E is no comment
      {11, "SELECT a /* c */ b", "select a"},    // "/*" with r + 2 = E stops the scan
      {12, "SELECT a /* c */ b", "select a"},
      {30, "x IN (SELECT c FROM dddddddddd WHERE e = 1)", "x in ("},  // a nested digest that does not fit
      {8, "SELECT `abcdefgh`", "select `"},                           // a quoted name past E keeps its opening quote
      {10, "SELECT ab; SELECT cd", "select ab; select cd"},           // the next statement has a limit of its own
  };
  for (const LimitCase& c : cases) {
    SetMaxDigestLength(c.limit);
    Got g = DigestOf(c.in);
    EXPECT_EQ(g.digest, c.want) << c.limit << " " << c.in;
    EXPECT_TRUE(g.truncated) << c.in;
  }
  // A word after '(' cut back to "select" at E starts a subquery that reads
  // the whole word again.
  SetMaxDigestLength(20);
  EXPECT_EQ(D("   ed(  elCOU(   select$field(  "), "ed(elcou(");
  EXPECT_EQ(testing::CompareWithReferences("   ed(  elCOU(   select$field(  ", 0, ""), "");
  EXPECT_EQ(testing::CompareWithReferences("   ed(  elCOU(   SELECT$field(  ", 0, ""), "");
  // An IN-list subquery that does not fit leaves nothing; a word across E goes.
  SetMaxDigestLength(25);
  EXPECT_EQ(D("SELECT x FROM t WHERE a IN (SELECT b FROM c)"), "select x from t where a");
  SetMaxDigestLength(40);
  EXPECT_EQ(D("SELECT x FROM t WHERE a IN (SELECT b FROM c)"), "select x from t where a in (");
}

// A scan end inside a list ends the list there: a token that starts before
// the end is still read whole, but nothing after it is looked at or taken.
TEST_F(DigestTest, ListsStopAtTheScanEnd) {
  struct EndCase {
    int limit;
    std::string in, want;
    bool truncated;
    Tags tags = {};
  };
  const std::vector<EndCase> cases = {
      // The ',' after a list word lies at E.
      {64, "SELECT * FROM t WHERE v IN (status, user1, order_2, colbeef, abc, beef)",
       "select * from t where v in (status,user?,order?,col?,abc", true},
      // A list word read on past E goes when its digest does not fit, stays when it does.
      {13, "x IN (abc, status)", "x in (abc,", true},
      {16, "x IN (abc,    status)", "x in (abc,status", true},
      {18, "x IN (abc, status)", "x in (abc,status)", false},
      // A comment whose body would start at E is not read, its tags neither.
      {10, "x IN (1 /* a=1 */)", "x in (?", true},
      {11, "x IN (1 /* a=1 */)", "x in (?", true, {{"a", "1"}}},
      // A '!' just before E is no "!=", in a VALUES list or outside.
      {27, "INSERT INTO t VALUES (1), !=2", "insert into t values (?)", true},
      {28, "INSERT INTO t VALUES (1), !=2", "insert into t values (?),!=", true},
      {10, "SELECT a != b", "select a !", true},
      {11, "SELECT a != b", "select a!=", true},
      // After an IN-list subquery, a ')' at or past this scan's E is not taken,
      // even where the subquery's own scan reached it.
      {15, "x IN (SELECT a       ) AND y", "x in (select a)", true},
      {16, "(x IN (SELECT a)) AND y", "(x in (select a)", true},
      {17, "(x IN (SELECT a)) AND y", "(x in (select a))", true},
  };
  for (const EndCase& c : cases) {
    SetMaxDigestLength(c.limit);
    const Got g = DigestOf(c.in);
    EXPECT_EQ(g.digest, c.want) << c.limit << " " << c.in;
    EXPECT_EQ(g.truncated, c.truncated) << c.limit << " " << c.in;
    EXPECT_EQ(g.tags, c.tags) << c.limit << " " << c.in;
  }
}

TEST_F(DigestTest, CollapseAcrossSubqueries) {
  ExpectAll({
      {"SELECT (SELECT 1), (SELECT 1), (SELECT 1)", "select (select ?), (select ?)"},
      {"SELECT (SELECT (1)), (SELECT (2)), x", "select (select (?)), (select (?)), x"},
      {"SELECT a FROM t WHERE b IN (SELECT 1) OR b IN (SELECT 2) OR b IN (SELECT 3)",
       "select a from t where b in (select ?) or b in (select ?)"},
  });
}

// The one case where the digest can be longer than the text: INSERT column
// stripping adds " <columns>" inside a subquery whose statement goes on.
TEST_F(DigestTest, DigestLongerThanTheText) {
  ASSERT_TRUE(SetColumnStripRegexp(".*", {"insert"}).ok());
  const std::string text = "SELECT (SELECT 1; INSERT INTO t SET a = 1) AS x";
  std::string sql = text;
  Result res = Digest(sql, MySQLDialect);
  // The outer scan's digest now runs past E, so what follows is cut as at the limit.
  EXPECT_EQ(res.digest, "select (select ?; insert into t set <columns> a=)");
  EXPECT_GT(sql.size(), text.size());
  std::string copy = text;
  EXPECT_EQ(internal::DigestWithSeparateOutput(copy, MySQLDialect).digest, res.digest);
}

// Large hostile inputs: deep nesting, long runs of groups, quotes and
// backslashes. Nothing may crash or take quadratic time on the usual limit.
TEST_F(DigestTest, HostileInputs) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "(select ";
  std::string d1 = deep;
  EXPECT_EQ(Digest(d1, MySQLDialect | NoLengthLimit).digest.substr(0, 16), "(select (select ");
  std::string semis(200000, ';');
  EXPECT_EQ(Digest(semis, MySQLDialect | NoLengthLimit).digest, "");
  std::string stmts;
  for (int i = 0; i < 20000; ++i) stmts += "select 1; ";
  EXPECT_EQ(Digest(stmts, MySQLDialect | NoLengthLimit).digest.substr(0, 20), "select ?; select ?; ");
  std::string groups;
  for (int i = 0; i < 16000; ++i) groups += "(" + std::to_string(i % 10) + "a)";
  std::string g1 = groups;
  EXPECT_FALSE(Digest(g1, MySQLDialect).digest.empty());
  std::string quotes = std::string(60000, '\\') + "'" + std::string(60000, '\'');
  std::string q1 = quotes;
  EXPECT_EQ(Digest(q1, MySQLDialect | NoLengthLimit).digest, std::string(60000, '\\') + "?");
  for (const std::string& s : {deep, groups, quotes}) {
    EXPECT_EQ(testing::CompareWithReferences(s, MySQLDialect, ""), "");
  }
}

// Writing in place and the block paths are only speed devices: on any bytes
// the result equals a scan over an untouched copy and the rules taken byte by
// byte. Random statements are built from fragments that reach every rule (and
// NUL and high bytes), under many settings and limits.
TEST_F(DigestTest, ReferencesAgreeOnRandomInput) {
  // clang-format off
  static const std::string_view kPieces[] = {
      "SELECT ", "select", "(", ")", "( ", " )", "(select ", "( SELECT ", "IN (", "in(", " in (", "VALUES (",
      "values(", "FIELD(", ",", ";", "; ", ";\n", " ", "  ", "\t", "\n", "'", "\"", "`", "\\", "''", "'a'",
      "\"b\"", "`C1`", "`a`  `b`", "/*", "*/", "/*!40101 ", "/*!9", "/* a=1 b=2 */", "/*[x=y]*/", "--", "-- ", "#",
      "1", "12", "-1", "+2", ".5", "5.", "0x1F", "0xZ", "0b1", "1e5", "1e", "x'0A'", "N'x'", "n\"y\"", "_utf8'x'",
      "_", "_a3", "a", "ab1", "tbl_a3f9c2", "null", "NULL", "= null", "true", "false", "is null", "is not null", "=",
      "!=", "<>", ">=", ":=", "!", ".", " . ", "?", "$", "insert into t", "INSERT INTO t SET a=", "replace",
      "update t set a=1", " where ", " from ", " set ", "explain ", std::string_view("\0", 1), "\x80",
      "\xff", "e", "select x", "1abc", "beef", "user1", "FROM (SELECT a, b, c FROM t) AS x", ")(", "((", "))",
      "a--b", "-- c\n", "# c\n", "/*+ SET_VAR(x=1) */", "elCOU(", "select$field(",
      "alpha beta gamma", " Delta_Col", "AbCdEfGhIjKlMnOpQ", "`Quoted_Name`", " o.id", " untrue ", " isfalse",
      " x", " n", "abc_", "_Def",
      "/*action='Show',controller='Api%2Fv2%2FItems',route='%2F%3Aid'*/", " tag=", "__--__",
      "/* app=Web-Server_01 request_id=2D9bee81-0c1f-4e51-9a77-1f2e3d4c5b6a__x */",
  };
  // clang-format on
  constexpr size_t kNumPieces = sizeof(kPieces) / sizeof(kPieces[0]);
  std::mt19937 rng(20240506);
  for (int iter = 0; iter < 40000; ++iter) {
    const uint8_t pick = static_cast<uint8_t>(rng());
    testing::ApplySettings(pick);
    std::string sql;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      if (rng() % 16 == 0) {
        sql += static_cast<char>(rng());  // any byte, NUL included
      } else {
        sql += kPieces[rng() % kNumPieces];
      }
    }
    const uint8_t opts = static_cast<uint8_t>(rng());
    const std::string diff =
        testing::CompareWithReferences(sql, testing::OptionsFrom(opts), testing::DelimitersFrom(opts));
    ASSERT_EQ(diff, "") << "input: [" << sql << "] settings " << int(pick) << " options " << int(opts);
  }
}

}  // namespace
}  // namespace tq::digest
