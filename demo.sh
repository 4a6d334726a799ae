#!/usr/bin/env bash
# Runs the agent against a local stand-in of everything it talks to.
set -euo pipefail
cd "$(dirname "$0")"
echo "tq-vitess-metrics: the agent is not wired yet; this demo starts working once the program entry lands."
echo "Run ./test.sh to build and test what exists."
