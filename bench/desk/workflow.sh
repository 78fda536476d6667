#!/usr/bin/env bash
# Load benchmark of POST /api/v1/tickets/{id}/workflow: 64 concurrent HTTP/1.1
# keep-alive clients (load.mjs, Node), each an operator of its own toggling its
# own ticket between "triaged" and "resolved" with the status command, a fresh
# idempotency key and the version its last answer gave; then pgbench with 8
# connections (the server's pool size) running the same statements as one
# transaction (status.sql), each connection an operator with a ticket of its
# own. Run twice: all operators in one tenant, then each in a tenant of its own.
# Prints the server's requests per second and p99, pgbench's transactions per
# second and p99, and the ratio server/pgbench for each. Never part of the test
# run.
#
#   bench/desk/workflow.sh
#   QEL_BENCH_SECONDS=30 bench/desk/workflow.sh
#   QEL_BENCH_VERBOSE=1 bench/desk/workflow.sh   # also pgbench's per-statement latencies
#
# Starts its own PostgreSQL cluster and server binary (QEL_BENCH_BINARY overrides
# the path, default build/qel-control-plane) and stops both at the end. Each
# side runs QEL_BENCH_SECONDS (default 20) after a warm-up of 500 transactions.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
source "$here/workflow_lib.sh"

clients=64
pg_clients=8
requests=${QEL_BENCH_REQUESTS:-1000000}
seconds=${QEL_BENCH_SECONDS:-20}
warmup=500

bench_need node curl openssl pgbench
trap bench_cleanup EXIT

bench_cluster qel_bench
bench_server qel_bench

run_layout() {
  local layout=$1 server_prefix pg_prefix
  server_prefix=$(openssl rand -hex 32)
  pg_prefix=$(openssl rand -hex 32)
  desk_seed qel_bench "$layout" "$server_prefix" "$clients"
  desk_seed qel_bench "$layout" "$pg_prefix" "$pg_clients"
  local clients_file=$bench_work/clients-$layout
  desk_clients qel_bench "$server_prefix" "$clients" >"$clients_file"
  desk_check "$bench_url" qel_bench "$server_prefix"

  # The warm-up leaves each ticket at some version; load.mjs starts again from 0.
  desk_load "$bench_url" "$clients_file" "$warmup" "$seconds" >/dev/null
  desk_reset qel_bench "$server_prefix" "$clients"
  pg_psql qel_bench -q -c ANALYZE
  local server server_rps
  server=$(desk_load "$bench_url" "$clients_file" "$requests" "$seconds" "$clients")
  field() { node -e 'const o = JSON.parse(process.argv[1]); const v = o[process.argv[2]]; console.log(typeof v === "object" ? Object.entries(v).map(([k, n]) => k + "×" + n).join(" ") : v)' "$server" "$1"; }
  server_rps=$(field rps)
  printf '%-5s tenant(s): server   POST …/workflow, %d clients: %s req/s, p50 %s ms, p99 %s ms (%s requests in %s s, status %s)\n' \
    "$layout" "$clients" "$server_rps" "$(field p50_ms)" "$(field p99_ms)" "$(field requests)" "$(field seconds)" "$(field statuses)"

  local warm pg_out pg_tps pg_p99
  warm=$(desk_pgbench qel_bench "$pg_prefix" "$pg_clients" -t $((warmup / pg_clients))) || { echo "$warm" >&2; exit 1; }
  bench_pgbench_result "$warm" >/dev/null || exit 1
  pg_psql qel_bench -q -c ANALYZE
  rm -f "$bench_work"/pgbench.*
  pg_out=$(desk_pgbench qel_bench "$pg_prefix" "$pg_clients" -r -T "$seconds" -l --log-prefix="$bench_work/pgbench") ||
    { echo "$pg_out" >&2; exit 1; }
  [[ -n ${QEL_BENCH_VERBOSE:-} ]] && echo "$pg_out"
  pg_tps=$(bench_pgbench_result "$pg_out") || exit 1
  pg_tps=${pg_tps#* }
  pg_p99=$(cat "$bench_work"/pgbench.* | bench_h2load_p99 /dev/stdin)
  printf '%-5s tenant(s): pgbench  same statements, %d connections: %s tps, p99 %s (0 failed)\n' \
    "$layout" "$pg_clients" "$pg_tps" "$pg_p99"
  printf '%-5s tenant(s): ratio    server/pgbench: %s\n' "$layout" \
    "$(awk -v a="$server_rps" -v b="$pg_tps" 'BEGIN {printf "%.2f", a/b}')"
}

run_layout one
run_layout many
