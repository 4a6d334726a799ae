#!/bin/sh
# Runs tq-digest ($1) on a few statements and compares its output.
set -eu
tool="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

got=$(printf '%s\n' 'SELECT * FROM users WHERE id = 5' '/* app=Web-Server */ SELECT 1' 'select 1\n-- c\nfrom t' | "$tool")
want=$(printf 'select * from users where id=?\t%s\tselect\t\tfalse\nselect ?\t%s\tselect\tapp=web_server\tfalse\nselect ? from t\t%s\tselect\t\tfalse' \
  "$(printf 'select * from users where id=?' | md5sum | cut -c1-16)" \
  "$(printf 'select ?' | md5sum | cut -c1-16)" \
  "$(printf 'select ? from t' | md5sum | cut -c1-16)")
[ "$got" = "$want" ] || fail "text output: got [$got] want [$want]"

got=$(printf '%s' 'SELECT abc, defg FROM some_table' | "$tool" --json --max-length 20)
want='{"digest":"select abc, defg","id":"'"$(printf 'select abc, defg' | md5sum | cut -c1-16)"'","verb":"select","tags":[],"truncated":true,"comments":""}'
[ "$got" = "$want" ] || fail "json output: got [$got] want [$want]"

got=$(printf '%s\n' '/* owner=etl */ SELECT "x" /* step:2 */' | "$tool" --json --collect-comments --deny owner)
case "$got" in
  *'"comments":"/*  owner=etl  step:2 */"'*) ;;
  *) fail "collected comments: $got" ;;
esac

got=$(printf '%s\n' 'SELECT a, b, c, d FROM t WHERE x IN (1,2)' | "$tool" --strip '.*' --stopwords where | cut -f1)
[ "$got" = "select <columns> from t where" ] || fail "strip and stop words: $got"

# --jobs: the same output in the same order, over input of several pieces
# with a line longer than a piece and a last line without a line feed.
input=$(mktemp)
trap 'rm -f "$input"' EXIT
awk 'BEGIN {
  for (i = 0; i < 9000; i++) printf "SELECT a%d FROM t WHERE id = %d /* app=w%d */\n", i % 13, i, i % 5
  printf "SELECT "; for (i = 0; i < 60000; i++) printf "c%d, ", i; print "1"
  for (i = 0; i < 9000; i++) printf "INSERT INTO t%d VALUES (%d, \x27x\x27)\n", i % 3, i
  printf "SELECT 2"
}' > "$input"
one=$("$tool" < "$input" | md5sum)
three=$("$tool" --jobs 3 < "$input" | md5sum)
[ "$one" = "$three" ] || fail "--jobs 3 output differs from one thread"
lines=$("$tool" --jobs 2 < "$input" | wc -l)
[ "$lines" -eq 18002 ] || fail "--jobs 2 printed $lines lines, want 18002"

if "$tool" --protect '(' </dev/null 2>/dev/null; then fail "a bad expression is accepted"; fi
if "$tool" --jobs 0 </dev/null 2>/dev/null; then fail "--jobs 0 is accepted"; fi
echo ok
