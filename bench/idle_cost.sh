#!/usr/bin/env bash
# The agent's idle cost: CPU and peak memory of one agent watching a
# simulated vtgate (a 35 KB /debug/vars document polled every second), with
# a stand-in backend and a UDP sink, after a warm-up.
#
#   bench/idle_cost.sh [seconds] [vtgate|vttablet]     (default: 60 vtgate)
#
# TQ_AGENT names another agent binary to measure (an older build, say).
# Needs the binaries of build/ (./demo.sh or ./test.sh builds them). Prints
# the CPU seconds used over the measured span (user + system, from
# /proc/<pid>/stat), that as a share of one core, and the peak resident set
# (VmHWM) and the current one (VmRSS).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
kind="${2:-vtgate}"
warmup=5
. scripts/standins.sh
discard() { cat >/dev/null; }
start_standins "$kind" discard
# The lock file and the sample link's directory share a name: separate dirs.
mkdir -p "$work/lock" "$work/run"

"${TQ_AGENT:-build/src/agents/tq-vitess-metrics/tq-vitess-metrics}" --host-id=42 --api-token=bench-token \
  --api-uri="http://127.0.0.1:$api_port" --binding-http="127.0.0.1:$vt_port" \
  --aggr-uri="127.0.0.1:$aggr_port" --log-type=file --log-dir="$work" --lock-dir="$work/lock" \
  --run-dir="$work/run" --config-file= &
agent=$!
pids+=("$agent")

ticks="$(getconf CLK_TCK)"
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
sleep "$warmup"
kill -0 "$agent" 2>/dev/null || { echo "idle_cost.sh: the agent has ended; its log:" >&2; cat "$work"/*.log >&2; exit 1; }
start="$(cpu)"
sleep "$seconds"
end="$(cpu)"
hwm="$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")"
rss="$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")"
threads="$(awk '/Threads/ {print $2}' "/proc/$agent/status")"
awk -v t="$((end - start))" -v hz="$ticks" -v s="$seconds" -v hwm="$hwm" -v rss="$rss" -v th="$threads" 'BEGIN {
  printf "cpu %.2f s over %d s = %.3f %% of one core; peak RSS %.1f MiB (%d kB), now %.1f MiB; %d threads\n",
         t / hz, s, 100 * t / hz / s, hwm / 1024, hwm, rss / 1024, th
}'
