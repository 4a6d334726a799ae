#!/usr/bin/env bash
# The agent's cost under query-log load: one agent in off-host mode reading
# the query log of a simulated server, with a stand-in backend and the UDP
# listener in its query view, after a warm-up.
#
#   bench/querylog_load.sh [rate] [seconds] [vtgate|vttablet] [distinct]
#
# rate: query-log lines per second the simulator writes (0: as fast as the
# agent reads; default 0); seconds: the measured span (default 20);
# "distinct" makes every line a statement never logged before (the flood of
# new digests). Needs the binaries of build/. Prints the statements per
# second the agent counted (the median of the seconds' host.totals.queries.tput),
# its CPU over the span (user + system, /proc/<pid>/stat) as a share of one
# core and per 10,000 statements a second, its peak and current resident set,
# and the same after two minute purges when "distinct" is given.
set -euo pipefail
cd "$(dirname "$0")/.."

rate="${1:-0}"
seconds="${2:-20}"
kind="${3:-vtgate}"
distinct="${4:-}"
warmup=5
. scripts/standins.sh
keep() { cat >"$work/$1.out"; }
vtsim_args=(--querylog-rate="$rate")
[ "$distinct" = distinct ] && vtsim_args+=(--querylog-distinct)
udplisten_args=(--queries)
start_standins "$kind" keep

build/src/agents/tq-vitess-metrics/tq-vitess-metrics --host-id=42 --api-token=bench-token \
  --api-uri="http://127.0.0.1:$api_port" --binding-http="127.0.0.1:$vt_port" \
  --aggr-uri="127.0.0.1:$aggr_port" --log-type=file --log-dir="$work" --lock-dir="$work" \
  --run-dir="$work" --config-file= --enable-offhost=query-log &
agent=$!
pids+=("$agent")

ticks="$(getconf CLK_TCK)"
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$agent/status"; }
sleep "$warmup"
from="$(wc -l <"$work/aggregator.out")"
start="$(cpu)"
sleep "$seconds"
end="$(cpu)"
hwm="$(kb VmHWM)"
rss="$(kb VmRSS)"
tput="$(tail -n +"$((from + 1))" "$work/aggregator.out" | awk '/^queries: second/ {sub("/s,", "", $4); print $4}' |
  sort -n | awk '{v[NR] = $1} END {print NR ? v[int((NR + 1) / 2)] : 0}')"
awk -v t="$((end - start))" -v hz="$ticks" -v s="$seconds" -v q="$tput" -v hwm="$hwm" -v rss="$rss" 'BEGIN {
  core = 100 * t / hz / s
  printf "%d statements/s (median second); cpu %.1f %% of one core = %.1f %% per 10k statements/s; peak RSS %.1f MiB, now %.1f MiB\n",
         q, core, (q > 0 ? core * 10000 / q : 0), hwm / 1024, rss / 1024
}'
if [ "$distinct" = distinct ]; then
  # The families are purged each minute; two purges later, what is left.
  sleep 125
  printf "after two purges: peak RSS %.1f MiB, now %.1f MiB\n" "$(awk -v k="$(kb VmHWM)" 'BEGIN {print k / 1024}')" \
    "$(awk -v k="$(kb VmRSS)" 'BEGIN {print k / 1024}')"
fi
