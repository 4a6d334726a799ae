#!/usr/bin/env bash
# The agent's cost under query-log load, whole process, against the
# simulator writing each query-log record as its own HTTP chunk (paced: one
# write per record, as a real server flushes each; unpaced: as fast as the
# reader takes them). For each rate it runs, in turn, every agent binary
# given and `curl -sN --raw` draining the same stream (the transport's
# baseline), each pinned to one core with the simulator on the other, and
# prints one row per reader and rate.
#
#   bench/querylog_load.sh [options] [rate ...]
#
#   rate              lines per second the simulator writes; 0: unpaced
#                     (default: 1000 2000 5000 20000 50000 0)
#   --seconds=N       the measured span of each run (default 20), after a
#                     5 s warm-up
#   --repeat=N        runs of each reader and rate, taking turns; the table
#                     shows the medians (default 1)
#   --agent=PATH      an agent binary to measure (repeatable; default
#                     build/src/agents/tq-vitess-metrics/tq-vitess-metrics)
#   --kind=K          vtgate (default) or vttablet
#   --tags            with enable-query-tags
#   --distinct        every line a statement never logged before; adds the
#                     resident set after two minute purges
#   --no-curl         leave the curl baseline out
#   --cores=A,B       the simulator's core and the reader's (default 0,1)
#
# Columns: reader, rate asked; lines/s served (the simulator's delivered
# counter over the span) and dropped at the server for a reader behind
# (StreamlogDeliveryDroppedMessages); for an agent, the median second of its
# host.totals.queries.tput and how late each second's totals reached the
# aggregator after the second ended (median and largest); CPU (user + system
# from /proc/<pid>/stat) as a share of one core; peak resident set.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
repeat=1
agents=()
kind=vtgate
tags=false
distinct=false
curl_too=true
cores=0,1
rates=()
for a in "$@"; do
  case "$a" in
    --seconds=*) seconds="${a#*=}" ;;
    --repeat=*) repeat="${a#*=}" ;;
    --agent=*) agents+=("${a#*=}") ;;
    --kind=*) kind="${a#*=}" ;;
    --tags) tags=true ;;
    --distinct) distinct=true ;;
    --no-curl) curl_too=false ;;
    --cores=*) cores="${a#*=}" ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "querylog_load.sh: unknown option $a (see --help)" >&2; exit 2 ;;
    *) rates+=("$a") ;;
  esac
done
[ ${#agents[@]} -gt 0 ] || agents=(build/src/agents/tq-vitess-metrics/tq-vitess-metrics)
[ ${#rates[@]} -gt 0 ] || rates=(1000 2000 5000 20000 50000 0)
sim_core="${cores%,*}"
reader_core="${cores#*,}"
warmup=5
ticks="$(getconf CLK_TCK)"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# A counter of the simulator's /debug/vars (0 while it has no key).
sim_counter() {
  curl -s "http://127.0.0.1:$vt_port/debug/vars" | grep -o "\"$1\":{[^}]*}" |
    awk -F: '{n += $NF} END {printf "%d\n", n}' | tr -d '}'
}

# One run: reader ($1: an agent binary or "curl") at rate $2. Appends
# "reader rate served dropped counted cpu% peakMiB [afterPurgesMiB]".
run_one() {
  local reader="$1" rate="$2"
  (
    . scripts/standins.sh
    keep() { cat >"$work/$1.out"; }
    vtsim_args=(--querylog-rate="$rate")
    [ "$distinct" = true ] && vtsim_args+=(--querylog-distinct)
    udplisten_args=(--queries)
    start_standins "$kind" keep
    taskset -pc "$sim_core" "${pids[0]}" >/dev/null
    if [ "$reader" = curl ]; then
      taskset -c "$reader_core" curl -sN --raw "http://127.0.0.1:$vt_port/debug/querylog" >/dev/null &
    else
      local extra=()
      mkdir -p "$work/lock"
      [ "$tags" = true ] && extra+=(--enable-query-tags)
      taskset -c "$reader_core" "$reader" --host-id=42 --api-token=bench-token \
        --api-uri="http://127.0.0.1:$api_port" --binding-http="127.0.0.1:$vt_port" \
        --aggr-uri="127.0.0.1:$aggr_port" --log-type=file --log-dir="$work" --lock-dir="$work/lock" \
        --run-dir="$work" --config-file= --enable-offhost=query-log "${extra[@]}" &
    fi
    local pid=$!
    pids+=("$pid")
    sleep "$warmup"
    local from served0 dropped0 start t0 t1
    from="$(wc -l <"$work/aggregator.out")"
    served0="$(sim_counter StreamlogDelivered)"
    dropped0="$(sim_counter StreamlogDeliveryDroppedMessages)"
    t0="$(date +%s.%N)"
    start="$(cpu_ticks "$pid")"
    sleep "$seconds"
    local end served1 dropped1 hwm counted=- late=- purged=-
    end="$(cpu_ticks "$pid")"
    t1="$(date +%s.%N)"
    served1="$(sim_counter StreamlogDelivered)"
    dropped1="$(sim_counter StreamlogDeliveryDroppedMessages)"
    hwm="$(status_kb "$pid" VmHWM)"
    if [ "$reader" != curl ]; then
      counted="$(tail -n +"$((from + 1))" "$work/aggregator.out" |
        awk '/^queries: second/ {sub("/s,", "", $4); print $4}' | sort -n |
        awk '{v[NR] = $1} END {print NR ? v[int((NR + 1) / 2)] : 0}')"
      late="$(tail -n +"$((from + 1))" "$work/aggregator.out" | awk '/^queries: second/ {print $(NF - 3)}' |
        sort -n | awk '{v[NR] = $1} END {print NR ? v[int((NR + 1) / 2)] "/" v[NR] : "-"}')"
      if [ "$distinct" = true ]; then
        sleep 125  # the families are purged each minute: what two purges leave
        purged="$(awk -v k="$(status_kb "$pid" VmRSS)" 'BEGIN {printf "%.1f", k / 1024}')"
      fi
    fi
    awk -v r="$reader" -v rate="$rate" -v s="$seconds" -v hz="$ticks" -v t="$((end - start))" \
      -v sv="$((served1 - served0))" -v dr="$((dropped1 - dropped0))" -v w="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
      -v c="$counted" -v l="$late" -v hwm="$hwm" -v p="$purged" \
      'BEGIN { printf "%s %s %.0f %.0f %s %s %.2f %.1f %s\n", r, rate, sv / w, dr / w, c, l, 100 * t / hz / w, hwm / 1024, p }'
  ) >>"$results"
}

readers=("${agents[@]}")
[ "$curl_too" = true ] && readers+=(curl)
for rate in "${rates[@]}"; do
  for ((i = 0; i < repeat; i++)); do
    for reader in "${readers[@]}"; do run_one "$reader" "$rate"; done
  done
done

# Medians per reader and rate, in the order measured.
printf "%-44s %7s %10s %9s %10s %11s %8s %9s" reader rate served/s dropped/s counted/s "late ms" "cpu %" "peak MiB"
[ "$distinct" = true ] && printf " %12s" "purged MiB"
printf "\n"
awk -v distinct="$distinct" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return a[int((n + 1) / 2)]
  }
  {
    k = $1 " " $2
    if (!(k in seen)) { seen[k] = 1; order[++n] = k }
    for (f = 3; f <= 9; f++) v[k, f] = v[k, f] " " $f
  }
  END {
    for (i = 1; i <= n; i++) {
      split(order[i], kr, " ")
      printf "%-44s %7s %10s %9s %10s %11s %8s %9s", kr[1], (kr[2] == 0 ? "unpaced" : kr[2]), median(v[order[i], 3]),
        median(v[order[i], 4]), median(v[order[i], 5]), median(v[order[i], 6]), median(v[order[i], 7]),
        median(v[order[i], 8])
      if (distinct == "true") printf " %12s", median(v[order[i], 9])
      printf "\n"
    }
  }' "$results"
