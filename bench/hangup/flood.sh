#!/usr/bin/env bash
# Legitimate clients beside clients that hang up. 4 legitimate clients loop on
# keep-alive GET /api/v1/tickets with a valid token and read their answers;
# beside them 6 clients loop on connect, the same request with an invalid
# token, a wait of 0-4 ms and a close with a reset (flood.cpp). Each run starts
# a fresh server, so its pool is cold, and goes on 5 s after the flood with the
# legitimate clients alone. Runs with the database over the cluster's
# Unix-domain socket (as scripts/run serves it) and over TCP to 127.0.0.1: the
# legitimate clients alone, beside the flood, and beside flooders that read
# their answers instead of hanging up. Prints one line per run and phase: the
# legitimate answers per second and their statuses. Never part of the test run.
#
#   bench/hangup/flood.sh
#   QEL_BENCH_SECONDS=5 bench/hangup/flood.sh
#   QEL_BENCH_TRANSPORTS=tcp bench/hangup/flood.sh    # only one of unix, tcp
#
# Starts its own PostgreSQL cluster and server binary (QEL_BENCH_BINARY
# overrides the path, default build/qel-control-plane) and stops both at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

seconds=${QEL_BENCH_SECONDS:-10}
tail_seconds=5

bench_need g++ curl openssl
trap bench_cleanup EXIT

bench_cluster qel_bench
bench_operator qel_bench owner tickets:read
client=$bench_work/flood
g++ -O2 -std=c++20 -o "$client" "$here/flood.cpp" -pthread

# run TRANSPORT MODE FLOODERS: a fresh server, then the clients.
run() {
  local transport=$1 mode=$2 flooders=$3 url
  if [[ $transport == tcp ]]; then
    url="postgresql://qel_app@127.0.0.1:$PGPORT/qel_bench"
  else
    url="postgresql://qel_app@$(pg_url_host "$bench_work"):$PGPORT/qel_bench"
  fi
  bench_server qel_bench QEL_DATABASE_URL="$url"
  local port=${bench_url##*:}
  local out
  out=$("$client" "$port" "$bench_token" "$seconds" "$tail_seconds" "$flooders" 4 "$mode")
  kill -INT "$bench_server_pid"
  wait "$bench_server_pid" 2>/dev/null || true
  while read -r line; do
    printf '%-6s %-6s flooders %d: %s\n' "$transport" "$mode" "$flooders" "$line"
  done <<<"$out"
}

for transport in ${QEL_BENCH_TRANSPORTS:-unix tcp}; do
  run "$transport" none 0
  run "$transport" reset 6
  run "$transport" read 6
done
