#!/usr/bin/env bash
# Load benchmark of GET /health over HTTP/1.1 and HTTP/2 (prior knowledge) with
# 64 concurrent clients, using h2load (package nghttp2-client). Prints requests
# per second and the p99 latency of each run. Never part of the test run.
#
#   bench/health/health.sh                 # its own cluster and server binary
#   QEL_BENCH_URL=http://127.0.0.1:8788 bench/health/health.sh   # an already running server
#
# Without QEL_BENCH_URL it starts a private PostgreSQL cluster and the server
# binary (QEL_BENCH_BINARY overrides the path, default build/qel-control-plane)
# and stops both at the end. QEL_BENCH_REQUESTS sets the requests per run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

requests=${QEL_BENCH_REQUESTS:-200000}
clients=64

bench_need h2load
trap bench_cleanup EXIT

url=${QEL_BENCH_URL:-}
if [[ -z $url ]]; then
  bench_cluster qel_bench
  bench_server qel_bench
  url=$bench_url
fi

# h2load prints "finished in ..., N req/s"; p99 comes from the per-request log it
# writes with --log-file. A short warm-up opens the connections first.
run() {
  local label=$1; shift
  local log out
  log=$(mktemp)
  h2load -n 2000 -c "$clients" -m 1 "$@" "$url/health" >/dev/null
  out=$(h2load -n "$requests" -c "$clients" -m 1 --log-file="$log" "$@" "$url/health")
  local rps p99 failed statuses
  rps=$(grep -oE '[0-9.]+ req/s' <<<"$out" | head -1)
  p99=$(bench_h2load_p99 "$log")
  failed=$(grep -oE '[0-9]+ failed' <<<"$out" | head -1)
  statuses=$(awk '{print $2}' "$log" | sort | uniq -c | awk '{printf "%s%s×%s", (NR > 1 ? " " : ""), $2, $1}')
  printf '%-9s %d clients: %s, p99 %s (%s, status %s)\n' "$label" "$clients" "$rps" "$p99" "$failed" "$statuses"
  rm -f "$log"
}

run "HTTP/1.1" --h1
run "HTTP/2"
