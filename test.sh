#!/usr/bin/env bash
# Builds everything and runs every test.
#
#   ./test.sh                      install missing packages, build in build/, run ctest
#   ./test.sh --sanitize=address   the same with AddressSanitizer+UBSan, in build-address/
#   ./test.sh --sanitize=thread    the same with ThreadSanitizer, in build-thread/
#
# Extra arguments after "--" go to ctest (for example: ./test.sh -- -R polytick).
set -euo pipefail
cd "$(dirname "$0")"

sanitize=""
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize=*) sanitize="${1#--sanitize=}" ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: $0 [--sanitize=address|thread] [-- ctest arguments]" >&2; exit 2 ;;
  esac
  shift
done

./scripts/install-deps.sh

build_dir="build${sanitize:+-$sanitize}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_WERROR=ON -DTQ_SANITIZE="$sanitize"
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "${ctest_args[@]}"
