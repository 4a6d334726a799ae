# Sourced by demo.sh and bench/idle_cost.sh: starts the stand-ins of
# everything the agent talks to on free loopback ports, and stops them (and
# removes the scratch directory) when the sourcing script exits.
#
#   start_standins <vtgate|vttablet> <output filter: a command reading stdin, given a name>
#
# Extra arguments for the simulator and the UDP listener may be set first in
# the arrays vtsim_args and udplisten_args.
#
# Sets: work (scratch directory), vt_port, api_port, aggr_port, pids.

work="$(mktemp -d)"
pids=()
vtsim_args=()
udplisten_args=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_standins() {
  local kind="$1" out="$2"
  vt_port="$(free_port)"
  api_port="$(free_port)"
  aggr_port="$(free_port)"
  build/tools/vtsim/vtsim --kind="$kind" --listen="127.0.0.1:$vt_port" "${vtsim_args[@]}" > >($out vitess) 2>&1 &
  pids+=($!)
  build/tools/fakebackend/fakebackend --listen="127.0.0.1:$api_port" > >($out backend) 2>&1 &
  pids+=($!)
  build/tools/udplisten/udplisten --listen="127.0.0.1:$aggr_port" "${udplisten_args[@]}" > >($out aggregator) 2>&1 &
  pids+=($!)
  sleep 1
}
