#!/bin/sh
# Runs each substitute in each mode with a sample command line and checks the
# exit status and the first bytes of the output. Not part of ctest; run by
# hand: tools/vtsubst/selftest.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0

topo="-topo_implementation etcd2 -topo_global_server_address localhost:2379 -topo_global_root /vitess/global"
vschema='{"commerce":{"tables":{"product":{}}},"customer":{"sharded":true,"vindexes":{"hash":{"type":"hash"}},"tables":{"customer":{"column_vindexes":[{"column":"customer_id","name":"hash"}]}}}}'
schema='CREATE TABLE `product` (`sku` varbinary(128) NOT NULL, PRIMARY KEY (`sku`));
CREATE TABLE `customer` (`customer_id` bigint NOT NULL, `email` varbinary(128), PRIMARY KEY (`customer_id`));
'

# check NAME MODE WANT_RC WANT_PREFIX(stdout, printf format) TIMEOUT -- CMD...
check() {
    name=$1 mode=$2 want_rc=$3 want=$4 limit=$5
    shift 6
    VTSUBST_MODE=$mode VTSUBST_LOG="$tmp/log" timeout "$limit" "$@" >"$tmp/out" 2>"$tmp/err"
    rc=$?
    got=$(head -c 40 "$tmp/out" | od -An -c | tr -s ' \n' ' ')
    exp=$(printf "$want" | od -An -c | tr -s ' \n' ' ')
    case "$got" in
    "$exp"*) prefix_ok=1 ;;
    *) prefix_ok=0 ;;
    esac
    if [ "$rc" -eq "$want_rc" ] && [ "$prefix_ok" -eq 1 ]; then
        echo "ok   $name [$mode] rc=$rc"
    else
        echo "FAIL $name [$mode] rc=$rc (want $want_rc) stdout starts:$got want:$exp"
        fails=$((fails + 1))
    fi
}

vtctl="$here/vtctl"
vtexplain="$here/vtexplain"

for cmd in "GetCellInfoNames" "ListAllTablets zone1" "GetSchema zone1-0000000100"; do
    # shellcheck disable=SC2086
    check "vtctl $cmd" ok 0 '' 10 -- "$vtctl" $topo $cmd
    check "vtctl $cmd" fail 1 '' 10 -- "$vtctl" $topo $cmd
    check "vtctl $cmd" badjson 0 '' 10 -- "$vtctl" $topo $cmd
    check "vtctl $cmd" big 0 'oooooooo' 30 -- "$vtctl" $topo $cmd
    check "vtctl $cmd" hang 124 '' 1 -- "$vtctl" $topo $cmd
done
check "vtctl GetCellInfoNames" ok 0 'zone1\n' 10 -- "$vtctl" $topo GetCellInfoNames
check "vtctl ListAllTablets" ok 0 'zone1-0000000100 commerce 0 master ' 10 -- "$vtctl" $topo ListAllTablets zone1
check "vtctl GetSchema" ok 0 '{\n  "database_schema": ' 10 -- "$vtctl" $topo GetSchema zone1-0000000300
check "vtctl --flag=value" ok 0 'zone1\n' 10 -- "$vtctl" --topo_implementation=etcd2 --topo_global_server_address=x -topo_global_root=/r GetCellInfoNames
check "vtctl unknown flag" ok 1 '' 10 -- "$vtctl" -no_such_flag 1 GetCellInfoNames
check "vtctl unknown command" ok 1 '' 10 -- "$vtctl" $topo NoSuchCommand

sql='select email from customer where customer_id = 1'
check "vtexplain" ok 0 '[\n    {\n        "SQL": ' 10 -- "$vtexplain" -output-mode json -vschema "$vschema" -schema "$schema" -sql "$sql"
check "vtexplain --x=y" ok 0 '[\n    {\n' 10 -- "$vtexplain" --output-mode=json --vschema="$vschema" -schema="$schema" --sql "$sql"
check "vtexplain" fail 1 'ERROR: ' 10 -- "$vtexplain" -output-mode json -vschema "$vschema" -schema "$schema" -sql "$sql"
check "vtexplain" badjson 0 '[\n' 10 -- "$vtexplain" -output-mode json -vschema "$vschema" -schema "$schema" -sql "$sql"
check "vtexplain" big 0 'oooooooo' 30 -- "$vtexplain" -output-mode json -vschema "$vschema" -schema "$schema" -sql "$sql"
check "vtexplain" hang 124 '' 1 -- "$vtexplain" -output-mode json -vschema "$vschema" -schema "$schema" -sql "$sql"
check "vtexplain unknown table" ok 1 'ERROR: ' 10 -- "$vtexplain" -output-mode json -vschema "$vschema" -schema "$schema" -sql "select a from nosuch"
check "vtexplain bad vschema" ok 1 'ERROR: initVtgateExecutor' 10 -- "$vtexplain" -output-mode json -vschema "{" -schema "$schema" -sql "$sql"
check "vtexplain unknown flag" ok 1 '' 10 -- "$vtexplain" -nope -sql "$sql"

# The ok output must be a JSON list; big must be 8 MiB on each stream.
VTSUBST_MODE=ok "$vtexplain" -output-mode json -vschema "$vschema" -schema "$schema" -sql "$sql" |
    python3 -c 'import json,sys; v=json.load(sys.stdin); assert isinstance(v, list) and v[0]["TabletActions"]' &&
    echo "ok   vtexplain output decodes as a list" || { echo "FAIL vtexplain output decode"; fails=$((fails + 1)); }
VTSUBST_MODE=big "$vtctl" $topo GetCellInfoNames >"$tmp/o" 2>"$tmp/e"
if [ "$(wc -c <"$tmp/o")" -eq 8388608 ] && [ "$(wc -c <"$tmp/e")" -eq 8388608 ]; then
    echo "ok   big writes 8 MiB to stdout and to stderr"
else
    echo "FAIL big sizes"; fails=$((fails + 1))
fi
# Every invocation above logged its argv.
if python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' "$tmp/log" &&
    grep -q '"GetSchema", "zone1-0000000300"' "$tmp/log"; then
    echo "ok   VTSUBST_LOG lines ($(wc -l <"$tmp/log") invocations)"
else
    echo "FAIL VTSUBST_LOG"; fails=$((fails + 1))
fi

echo "$fails failure(s)"
[ "$fails" -eq 0 ]
