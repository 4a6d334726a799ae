#!/usr/bin/env bash
# tq-digest against pt-fingerprint (Debian package percona-toolkit, installed
# here when missing) over the digest benchmark's corpus repeated N times, taking
# turns: tq-digest pinned to one core, tq-digest with one thread per core of
# CORES (--jobs), and pt-fingerprint (one thread) pinned to one core. Prints the
# median wall time of R runs of each, their MB/s of input, and the median
# ratios of the R rounds.
#
#   bench/digest_vs_fingerprint.sh [N=20] [R=3] [core=1] [CORES=all of this process's]
set -euo pipefail
cd "$(dirname "$0")/.."
repeat="${1:-20}"
runs="${2:-3}"
core="${3:-1}"
cores="${4:-$(taskset -pc $$ | sed 's/.*: //')}"
jobs=$(taskset -c "$cores" nproc)
if [ "$jobs" -gt 64 ]; then jobs=64; fi  # tq-digest takes at most 64

if ! command -v pt-fingerprint >/dev/null; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends percona-toolkit
fi
[ -x build/tools/digest/tq-digest ] || cmake --build build --target tq-digest

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for _ in $(seq "$repeat"); do cat bench/data/digest_corpus.sql; done > "$work/corpus.sql"
bytes=$(stat -c %s "$work/corpus.sql")

# Seconds of wall time of one run of the command with the corpus on its
# standard input.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" < "$work/corpus.sql" > /dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

# The commands take turns, so that a slow spell of the shared machine falls
# on each; every round gives two ratios, and the medians are printed.
for _ in $(seq "$runs"); do
  one=$(seconds taskset -c "$core" build/tools/digest/tq-digest)
  all=$(seconds taskset -c "$cores" build/tools/digest/tq-digest --jobs "$jobs")
  theirs=$(seconds taskset -c "$core" pt-fingerprint "$work/corpus.sql")
  echo "$one $all $theirs"
done | awk -v bytes="$bytes" -v copies="$repeat" -v runs="$runs" -v core="$core" -v cores="$cores" -v jobs="$jobs" '
  function median(v, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { o[NR] = $1; a[NR] = $2; t[NR] = $3; ro[NR] = $3 / $1; ra[NR] = $3 / $2 }
  END {
    mb = bytes / 1e6
    mo = median(o, NR); ma = median(a, NR); mt = median(t, NR)
    printf "corpus: %.1f MB (%d copies), %d rounds taking turns, medians\n", mb, copies, runs
    printf "%-40s %7.3f s %7.1f MB/s\n", "tq-digest, core " core ":", mo, mb / mo
    printf "%-40s %7.3f s %7.1f MB/s\n", "tq-digest --jobs " jobs ", cores " cores ":", ma, mb / ma
    printf "%-40s %7.3f s %7.1f MB/s\n", "pt-fingerprint (one thread), core " core ":", mt, mb / mt
    printf "ratio, one core: %.1f times; with --jobs %d: %.1f times (medians of the %d rounds)\n", median(ro, NR), jobs, median(ra, NR), runs
  }'
