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

if "$tool" --protect '(' </dev/null 2>/dev/null; then fail "a bad expression is accepted"; fi
echo ok
