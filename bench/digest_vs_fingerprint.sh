#!/usr/bin/env bash
# tq-digest against pt-fingerprint (Debian package percona-toolkit, installed
# here when missing) over the digest benchmark's corpus repeated N times, both
# pinned to one core: the median wall time of R runs of each, their MB/s of
# input, and the ratio.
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

# The median wall time in seconds of `runs` runs of the command, each with
# the corpus on its standard input.
median() {
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    "$@" < "$work/corpus.sql" > /dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
  done | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
}

ours=$(median taskset -c "$core" build/tools/digest/tq-digest)
theirs=$(median taskset -c "$core" pt-fingerprint "$work/corpus.sql")
mb=$(echo "$bytes / 1000000" | bc -l)
printf 'corpus: %.1f MB (%d copies), median of %d runs on core %s\n' "$mb" "$repeat" "$runs" "$core"
printf 'tq-digest:      %7.2f s  %7.1f MB/s\n' "$ours" "$(echo "$mb / $ours" | bc -l)"
printf 'pt-fingerprint: %7.2f s  %7.1f MB/s\n' "$theirs" "$(echo "$mb / $theirs" | bc -l)"
printf 'ratio: %.1f times\n' "$(echo "$theirs / $ours" | bc -l)"
