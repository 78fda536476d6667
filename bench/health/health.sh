#!/usr/bin/env bash
# Load benchmark of GET /health over HTTP/1.1 and HTTP/2 (prior knowledge) with
# 64 concurrent clients, using h2load (package nghttp2-client). Prints requests
# per second and the p99 latency of each run. Never part of the test run.
#
#   bench/health/health.sh                 # starts the server binary itself
#   QEL_BENCH_URL=http://127.0.0.1:8788 bench/health/health.sh   # an already running server
#
# Starting the binary needs what start-up needs (QEL_DATABASE_URL and the other
# variables of the environment it runs in); QEL_BENCH_BINARY overrides the path.
set -euo pipefail

requests=${QEL_BENCH_REQUESTS:-200000}
clients=64
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=${QEL_BENCH_BINARY:-$root/build/qel-control-plane}

command -v h2load >/dev/null || { echo "h2load not found (apt-get install nghttp2-client)" >&2; exit 1; }

server_pid=""
cleanup() { [[ -n $server_pid ]] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" || true; }
trap cleanup EXIT

url=${QEL_BENCH_URL:-}
if [[ -z $url ]]; then
  export QEL_BIND=${QEL_BIND:-127.0.0.1:18788}
  log=$(mktemp)
  "$binary" >"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q . "$log" && break
    sleep 0.05
  done
  url="http://$QEL_BIND"
fi

# h2load prints "finished in ..., N req/s" and a latency table; p99 comes from
# the per-request log it writes with --log-file.
run() {
  local label=$1; shift
  local log
  log=$(mktemp)
  local out
  out=$(h2load -n "$requests" -c "$clients" -m 1 --log-file="$log" "$@" "$url/health")
  local rps
  rps=$(grep -oE '[0-9.]+ req/s' <<<"$out" | head -1)
  local p99
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f ms", v[i]/1000}')
  local failed
  failed=$(grep -oE '[0-9]+ failed' <<<"$out" | head -1)
  printf '%-9s %s, p99 %s (%s)\n' "$label" "$rps" "$p99" "$failed"
  rm -f "$log"
}

run "HTTP/1.1" --h1
run "HTTP/2"
