#!/usr/bin/env bash
# Load benchmark of POST /api/v1/tickets with a fresh idempotency key on every
# request, 64 concurrent HTTP/1.1 keep-alive clients (load.mjs, Node), then
# pgbench with 8 connections (the server's pool size) running the same
# statements as one transaction (create.sql) on the same database and tenant, as
# a second operator of that tenant (idempotency records are per user, so both
# sides start from the same number of them). Prints the server's requests per
# second and p99, pgbench's transactions per second and p99, and the ratio
# server/pgbench. Never part of the test run.
#
#   bench/tickets/create.sh
#   QEL_BENCH_SECONDS=30 QEL_BENCH_REQUESTS=50000 bench/tickets/create.sh
#   QEL_BENCH_VERBOSE=1 bench/tickets/create.sh   # also pgbench's per-statement latencies
#
# Starts its own PostgreSQL cluster and server binary (QEL_BENCH_BINARY overrides
# the path, default build/qel-control-plane) and stops both at the end. Each
# side runs QEL_BENCH_SECONDS (default 20; the server side stops earlier after
# QEL_BENCH_REQUESTS) after a warm-up of 500 transactions.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

clients=64
pg_clients=8
requests=${QEL_BENCH_REQUESTS:-1000000}
seconds=${QEL_BENCH_SECONDS:-20}
warmup=500

bench_need node curl openssl pgbench
trap bench_cleanup EXIT

bench_cluster qel_bench
bench_operator qel_bench dispatcher tickets:read tickets:write
bench_server qel_bench

check=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$bench_url/api/v1/tickets" \
  -H "authorization: Bearer $bench_token" -H 'content-type: application/json' \
  -H "idempotency-key: $(cat /proc/sys/kernel/random/uuid)" \
  --data '{"subject":"Printer on the second floor shows a paper jam","body":"Since Monday the printer shows a paper jam and my laptop is very slow. Could someone have a look?"}')
[[ $check == 201 ]] || { echo "ticket creation answered $check" >&2; cat "$bench_server_log" >&2; exit 1; }

# Warm-up, then statistics for the tables it filled: a running system has them,
# and without them the planner may pick another index for the replay lookup.
node "$here/load.mjs" "$bench_url/api/v1/tickets" "$bench_token" "$clients" "$warmup" "$seconds" >/dev/null
pg_psql qel_bench -c ANALYZE
server=$(node "$here/load.mjs" "$bench_url/api/v1/tickets" "$bench_token" "$clients" "$requests" "$seconds" "$clients")
field() { node -e 'const o = JSON.parse(process.argv[1]); const v = o[process.argv[2]]; console.log(typeof v === "object" ? Object.entries(v).map(([k, n]) => k + "×" + n).join(" ") : v)' "$server" "$1"; }
server_rps=$(field rps)
printf 'server   POST /api/v1/tickets, %d clients: %s req/s, p50 %s ms, p99 %s ms (%s requests in %s s, status %s)\n' \
  "$clients" "$server_rps" "$(field p50_ms)" "$(field p99_ms)" "$(field requests)" "$(field seconds)" "$(field statuses)"

# The triage the server stored for this text, so pgbench writes the same row.
IFS=$'\t' read -r triage catalogue_hash severity < <(pg_psql qel_bench -At -F $'\t' -c \
  "SELECT result::text,catalogue_hash,t.severity FROM desk_triage d JOIN tickets t ON t.id=d.ticket_id LIMIT 1")
subject='Printer on the second floor shows a paper jam'
body='Since Monday the printer shows a paper jam and my laptop is very slow. Could someone have a look?'

# pgbench as another operator of the same tenant, warmed up like the server.
BENCH_TENANT=$bench_tenant bench_operator qel_bench dispatcher tickets:read tickets:write
pg_run() {
  bench_pgbench -c "$pg_clients" -j 2 \
    -D token_digest="\\x$bench_token_digest" -D tenant="$bench_tenant" -D user_id="$bench_user" \
    -D subject="$subject" -D body="$body" -D triage="$triage" -D catalogue_hash="$catalogue_hash" \
    -D severity="$severity" -D request_digest="\\x$request_digest" \
    -f "$here/create.sql" "$@" qel_bench 2>&1
}
request_digest=$(openssl rand -hex 32)
warm=$(pg_run -t $((warmup / pg_clients))) || { echo "$warm" >&2; exit 1; }
pg_psql qel_bench -c ANALYZE
pg_out=$(pg_run -r -T "$seconds" -l --log-prefix="$bench_work/pgbench") || { echo "$pg_out" >&2; exit 1; }
[[ -n ${QEL_BENCH_VERBOSE:-} ]] && echo "$pg_out"
pg_tps=$(grep -oE 'tps = [0-9.]+' <<<"$pg_out" | head -1 | cut -d' ' -f3)
pg_p99=$(cat "$bench_work"/pgbench.* | bench_h2load_p99 /dev/stdin)
pg_failed=$(grep -oE 'number of failed transactions: [0-9]+' <<<"$pg_out" | grep -oE '[0-9]+$' || echo 0)
printf 'pgbench  same statements, %d connections: %s tps, p99 %s (%s failed)\n' "$pg_clients" "$pg_tps" "$pg_p99" "$pg_failed"
printf 'ratio    server/pgbench: %s\n' "$(awk -v a="$server_rps" -v b="$pg_tps" 'BEGIN {printf "%.2f", a/b}')"
