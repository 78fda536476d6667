#!/usr/bin/env bash
# Load benchmark of POST /api/v1/agent/sync over mutual TLS: 64 agents, each
# with its own asset, client certificate and Ed25519 key, each in a closed loop
# (sync_load.cpp, signing with libsodium); every sync carries a heartbeat and
# four fresh findings and accepts jobs. Then pgbench running the same statements
# (sync.sql) on 8 connections, one agent each. Twice: all agents in one tenant,
# then spread over 16 tenants (the audit chain serialises the appends of one
# tenant). Prints syncs/s, p50/p99, the server's and PostgreSQL's CPU µs per
# sync, pgbench's figures beside them and the ratio. Never part of the test run.
#
#   bench/agent/sync.sh
#   QEL_BENCH_SECONDS=30 bench/agent/sync.sh
#
# Starts its own PostgreSQL cluster and server binary (QEL_BENCH_BINARY
# overrides the path, default build/qel-control-plane) and stops both at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
source "$here/sync_lib.sh"

agents=$sync_agents
pg_clients=8
seconds=${QEL_BENCH_SECONDS:-15}
ticks=$(getconf CLK_TCK)

bench_need g++ curl openssl pgbench node
trap bench_cleanup EXIT

bench_cluster qel_bench
# The server over TLS with client certificates.
sync_setup qel_bench
bench_server_pid=$sync_server_pid

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The cluster's CPU ticks: the postmaster's own, its live backends' and those
# of the backends it has reaped (pgbench's end before the second reading).
postgres_cpu() {
  local master sum pid
  master=$(head -1 "$bench_work/data/postmaster.pid")
  sum=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$master/stat")
  for pid in $(pgrep -P "$master"); do sum=$((sum + $(cpu_of "$pid"))); done
  echo "$sum"
}
per_op() { awk -v t="$1" -v n="$2" -v hz="$ticks" 'BEGIN {if (n > 0) printf "%.0f", t * 1e6 / hz / n; else print "-"}'; }
field() { node -e 'const o = JSON.parse(process.argv[1]); const v = o[process.argv[2]]; console.log(typeof v === "object" ? Object.entries(v).map(([k, n]) => k + "×" + n).join(" ") : v)' "$1" "$2"; }

one_round() {
  local tenants=$1 file=$bench_work/agents-$1.txt
  sync_issue "$file" "$tenants"
  pg_psql qel_bench -c ANALYZE >/dev/null

  local s0 p0 s1 p1 out syncs
  sync_load_run "$file" 3 1 >/dev/null  # warm-up
  s0=$(cpu_of "$bench_server_pid") p0=$(postgres_cpu)
  out=$(sync_load_run "$file" "$seconds" 0)
  s1=$(cpu_of "$bench_server_pid") p1=$(postgres_cpu)
  syncs=$(field "$out" syncs)
  server_rps=$(field "$out" rps)
  printf 'server   %d agents, %2d tenant(s): %s syncs/s, p50 %s ms, p99 %s ms (%s syncs, status %s); CPU µs/sync: server %s, postgres %s\n' \
    "$agents" "$tenants" "$server_rps" "$(field "$out" p50_ms)" "$(field "$out" p99_ms)" "$syncs" \
    "$(field "$out" statuses)" "$(per_op $((s1 - s0)) "$syncs")" "$(per_op $((p1 - p0)) "$syncs")"

  # pgbench: 8 connections, one agent each (the first 8 lines: as many tenants as there are).
  rm -f "$bench_work"/pgbench.*
  p0=$(postgres_cpu)
  local result
  result=$(sync_pgbench "$file" "$pg_clients" "$seconds" -l --log-prefix="$bench_work/pgbench.%N") || exit 1
  p1=$(postgres_cpu)
  local tps txns
  tps=${result#* }
  txns=$(cat "$bench_work"/pgbench.* | wc -l)
  printf 'pgbench  same statements, %d connections: %s tps, p50 %s, p99 %s (0 failed); CPU µs/txn: postgres %s\n' \
    "$pg_clients" "$tps" \
    "$(cat "$bench_work"/pgbench.* | awk '{print $3}' | sort -n | awk '{v[NR]=$1} END {printf "%.3f ms", v[int(NR*0.5)]/1000}')" \
    "$(cat "$bench_work"/pgbench.* | bench_h2load_p99 /dev/stdin)" "$(per_op $((p1 - p0)) "$txns")"
  printf 'ratio    server/pgbench: %s\n' "$(awk -v a="$server_rps" -v b="$tps" 'BEGIN {printf "%.2f", a/b}')"
}

one_round 1
one_round 16
