#!/usr/bin/env bash
# RPC throughput side by side: the raw frame-echo ceiling, the rivet server
# (heartbeats and a trivial echo through the normal dispatch) and, when
# Debian's gRPC development packages are installed, a gRPC C++ unary echo.
# Servers run on cores 0-6, the load generator on 7-14 (taskset); every
# configuration runs each server in turn so that they see the same machine.
#
#   bench/rpc/run.sh [BUILD_DIR] [SECONDS]     (default build/release, 3 s)
# Prints a markdown table: calls/s, p50 and p99 in microseconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
seconds=${2:-3}
tool=$build/bench/rpc_tool
server_cores=${SERVER_CORES:-0-6}
load_cores=${LOAD_CORES:-7-14}
[ -x "$tool" ] || { echo "build rpc_tool first: ninja -C $build rpc_tool" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# start NAME CMD...: runs a server that prints "listening on ADDR"; sets addr_NAME.
start() {
  local name=$1; shift
  taskset -c "$server_cores" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q '^listening on ' "$tmp/$name.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  local a
  a=$(awk '/^listening on /{print $3}' "$tmp/$name.out")
  [ -n "$a" ] || { echo "$name did not start: $(cat "$tmp/$name.err")" >&2; exit 1; }
  printf -v "addr_$name" '%s' "$a"
}

start raw "$tool" serve raw --threads 7
start rivet "$tool" serve rivet
grpc=""
if "$root/bench/rpc/grpc_build.sh" "$tmp/grpc" >"$tmp/grpc_build.log" 2>&1; then
  start grpccb "$tmp/grpc/grpc_echo" serve --api callback
  start grpcasync "$tmp/grpc/grpc_echo" serve --api async --threads 7
  grpc=1
else
  echo "(gRPC anchor skipped: $(tail -1 "$tmp/grpc_build.log"))" >&2
fi

load() {  # load ADDR KIND CONNS DEPTH -> "calls p50 p99"
  taskset -c "$load_cores" "$tool" load --addr "$1" --kind "$2" --conns "$3" --depth "$4" \
    --seconds "$seconds" | awk '{print $4, $5, $6}'
}
load_grpc() {
  taskset -c "$load_cores" "$tmp/grpc/grpc_echo" load --addr "$1" --conns "$2" --depth "$3" \
    --seconds "$seconds" | awk '{print $4, $5, $6}'
}

echo "| conns x depth | what | calls/s | p50 us | p99 us |"
echo "|---|---|---:|---:|---:|"
for conns in 1 16 64; do
  for depth in 1 16; do
    for what in raw rivet-hb rivet-echo grpc-callback-echo grpc-async-echo; do
      case $what in
        raw) r=$(load "$addr_raw" hb "$conns" "$depth") ;;
        rivet-hb) r=$(load "$addr_rivet" hb "$conns" "$depth") ;;
        rivet-echo) r=$(load "$addr_rivet" echo "$conns" "$depth") ;;
        grpc-callback-echo) [ -n "$grpc" ] || continue; r=$(load_grpc "$addr_grpccb" "$conns" "$depth") ;;
        grpc-async-echo) [ -n "$grpc" ] || continue; r=$(load_grpc "$addr_grpcasync" "$conns" "$depth") ;;
      esac
      read -r calls p50 p99 <<<"$r"
      echo "| $conns x $depth | $what | $calls | $p50 | $p99 |"
    done
  done
done
