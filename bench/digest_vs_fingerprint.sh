#!/usr/bin/env bash
# tq-digest against pt-fingerprint (Debian package percona-toolkit, installed
# here when missing) over the digest benchmark's corpus repeated N times, both
# pinned to one core and taking turns: the median wall time of R runs of each,
# their MB/s of input, and the median ratio of the R pairs.
#
#   bench/digest_vs_fingerprint.sh [N=20] [R=3] [core=1]
set -euo pipefail
cd "$(dirname "$0")/.."
repeat="${1:-20}"
runs="${2:-3}"
core="${3:-1}"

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

# The two tools take turns, so that a slow spell of the shared machine falls
# on both; each pair gives a ratio, and the medians are printed.
for _ in $(seq "$runs"); do
  ours=$(seconds taskset -c "$core" build/tools/digest/tq-digest)
  theirs=$(seconds taskset -c "$core" pt-fingerprint "$work/corpus.sql")
  echo "$ours $theirs"
done | awk -v bytes="$bytes" -v copies="$repeat" -v runs="$runs" -v core="$core" '
  function median(v, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { o[NR] = $1; t[NR] = $2; r[NR] = $2 / $1 }
  END {
    mb = bytes / 1e6
    mo = median(o, NR); mt = median(t, NR); mr = median(r, NR)
    printf "corpus: %.1f MB (%d copies), %d runs taking turns on core %s, medians\n", mb, copies, runs, core
    printf "tq-digest:      %7.2f s  %7.1f MB/s\n", mo, mb / mo
    printf "pt-fingerprint: %7.2f s  %7.1f MB/s\n", mt, mb / mt
    printf "ratio: %.1f times (median of the %d pairs)\n", mr, runs
  }'
