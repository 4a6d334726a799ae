#!/usr/bin/env bash
# Runs the agent for about twenty seconds against local stand-ins of
# everything it talks to, then stops it with SIGTERM. The agent reads the
# server's query log (off-host mode) and sends query metrics every second.
#
#   ./demo.sh             a simulated vtgate
#   ./demo.sh vttablet    a simulated vttablet
#   DEMO_SECONDS=60 ./demo.sh
#   DEMO_RELEASE=22 ./demo.sh    the simulated server speaks as Vitess 22 does (10 by default)
#   DEMO_VIEW=server ./demo.sh   show the server metrics of each second instead
#   DEMO_MODE=onhost ./demo.sh   on-host mode: a stand-in capture agent connects
#                                to the sample link every 2 s and sends 8 samples
#                                (a stream Go's own encoder wrote); the agent
#                                explains them with the stand-in vtctl and
#                                vtexplain of tools/vtsubst
#
# Started here, all on 127.0.0.1 with free ports:
#   vtsim        the Vitess server's status endpoint (/debug/health, /debug/vars,
#                /debug/querylog at 300 statements a second, ...)
#   fakebackend  the backend REST API: prints one line per call the agent makes
#   udplisten    tq-aggregator: prints, for each second of metrics received, the
#                query totals and the three queries that took the most time (with
#                their digests, made by tq-digest from the simulator's statements),
#                or with DEMO_VIEW=server a line of server metrics
# Their output is prefixed with [vitess], [backend] and [aggregator]; the
# agent's own log lines with [agent].
set -euo pipefail
cd "$(dirname "$0")"

kind="${1:-vtgate}"
seconds="${DEMO_SECONDS:-20}"
view="${DEMO_VIEW:-queries}"
mode="${DEMO_MODE:-offhost}"
case "$kind" in
  vtgate|vttablet) ;;
  *) echo "usage: $0 [vtgate|vttablet]" >&2; exit 2 ;;
esac
case "$view" in
  queries|server) ;;
  *) echo "$0: DEMO_VIEW is queries or server" >&2; exit 2 ;;
esac
case "$mode" in
  offhost|onhost) ;;
  *) echo "$0: DEMO_MODE is offhost or onhost" >&2; exit 2 ;;
esac
[ "$mode" = onhost ] && view=server

./scripts/install-deps.sh
echo "== building the agent and the stand-ins (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tq-vitess-metrics vtsim fakebackend udplisten tq-digest

. scripts/standins.sh
prefix() { sed -u "s/^/[$1] /"; }
vtsim_args=(--querylog-rate=300 --vitess-release="${DEMO_RELEASE:-10}")
# On-host mode explains samples with the tools beside the server's executable:
# the simulated server's command line names the stand-ins' directory.
[ "$mode" = onhost ] && vtsim_args+=(--vitess-bin-dir="$PWD/tools/vtsubst")
if [ "$view" = queries ]; then
  # The digest and identifier of each statement the simulator logs, as the
  # agent makes them from the logged SQL (its placeholders digested as "?").
  build/tools/vtsim/vtsim --kind="$kind" --print-statements | sed -E 's/:vtg[0-9]+/?/g' |
    build/tools/digest/tq-digest > "$work/digests.tsv"
  udplisten_args=(--queries --digests="$work/digests.tsv")
fi
start_standins "$kind" prefix

agent=(build/src/agents/tq-vitess-metrics/tq-vitess-metrics
  --host-id=42
  --api-token=demo-token
  --api-uri="http://127.0.0.1:$api_port"
  --binding-http="127.0.0.1:$vt_port"
  --enable-offhost="$([ "$mode" = offhost ] && echo query-log || echo false)"
  --aggr-uri="127.0.0.1:$aggr_port"
  --log-type=stderr
  --lock-dir="$work"
  --run-dir="$work/run"
  --config-file=)
echo "== running for ${seconds}s: ${agent[*]}"
"${agent[@]}" > >(prefix agent) 2>&1 &
agent_pid=$!
if [ "$mode" = onhost ]; then
  # The stand-in capture agent: a new connection every 2 s (each replaces the
  # one before), sending the recorded stream.
  python3 - "$work/run/tq-vitess-metrics_42/ipc" src/core/gob/testdata/go_samples.gob <<'PY' &
import socket, sys, time
path, stream = sys.argv[1], open(sys.argv[2], "rb").read()
while True:
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        s.sendall(stream)
        print("[capture] sent 8 samples", flush=True)
        time.sleep(2)
        s.close()
    except OSError:
        time.sleep(0.5)
PY
  pids+=($!)
fi
sleep "$seconds"
echo "== stopping the agent with SIGTERM"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
sleep 0.5
echo "== the agent exited with status $status"
