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

agents=64
pg_clients=8
seconds=${QEL_BENCH_SECONDS:-15}
ticks=$(getconf CLK_TCK)

bench_need g++ curl openssl pgbench node
trap bench_cleanup EXIT

bench_cluster qel_bench
client=$bench_work/sync_load
g++ -O2 -std=c++20 -o "$client" "$here/sync_load.cpp" -lcurl -lsodium -pthread

tls=$bench_work/tls
mkdir -p "$tls"
(cd "$tls" && sh "$bench_root/tests/support/tls_material.sh" >/dev/null 2>&1)

# The server over TLS with client certificates.
port=$(pg_free_port)
QEL_DATABASE_URL="postgresql://qel_app@127.0.0.1:$PGPORT/qel_bench" QEL_BIND="127.0.0.1:$port" \
  QEL_TLS_CERT="$tls/server.pem" QEL_TLS_KEY="$tls/server.key" QEL_CLIENT_CA="$tls/ca.pem" \
  "${QEL_BENCH_BINARY:-$bench_root/build/qel-control-plane}" >"$bench_work/server.log" 2>&1 &
bench_server_pid=$!
for _ in $(seq 200); do
  grep -q 'listening' "$bench_work/server.log" && break
  sleep 0.05
done
grep -q 'listening' "$bench_work/server.log" || { cat "$bench_work/server.log" >&2; exit 1; }
url="https://127.0.0.1:$port"

# issue FILE TENANTS: 64 agents over TENANTS new tenants, one line each in FILE:
# asset tenant seed cert key digest.
issue() {
  local file=$1 tenants=$2 i t tenant_of=() name seed pub out asset tenant
  : >"$file"
  for ((i = 0; i < agents; i++)); do
    t=$((i % tenants))
    name=$tls/$(basename "$file" .txt)-$i
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key" 2>/dev/null
    openssl req -new -config "$tls/x.cnf" -key "$name.key" -subj "/CN=bench$i" -out "$name.csr" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -set_serial $((RANDOM * 1000 + i)) \
      -days 2 -extfile "$tls/x.cnf" -extensions client_ext -out "$name.pem" 2>/dev/null
    seed=$(openssl rand -hex 32)
    pub=$("$client" pubkey "$seed")
    out=$("$bench_root/scripts/agent-binding" --port "$PGPORT" --database qel_bench --certificate "$name.pem" \
      --key "$pub" ${tenant_of[t]:+--tenant "${tenant_of[t]}"})
    asset=$(sed -n 's/^asset_id=//p' <<<"$out")
    tenant=$(sed -n 's/^tenant_id=//p' <<<"$out")
    tenant_of[t]=$tenant
    digest=$(openssl x509 -in "$name.pem" -outform DER | sha256sum | cut -d' ' -f1)
    echo "$asset $tenant $seed $name.pem $name.key $digest" >>"$file"
  done
}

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
  issue "$file" "$tenants"
  "$client" confirm "$url" "$tls/ca.pem" "$file"
  pg_psql qel_bench -c ANALYZE >/dev/null

  local s0 p0 s1 p1 out syncs
  "$client" run "$url" "$tls/ca.pem" "$file" 3 1 >/dev/null  # warm-up
  s0=$(cpu_of "$bench_server_pid") p0=$(postgres_cpu)
  out=$("$client" run "$url" "$tls/ca.pem" "$file" "$seconds" 0)
  s1=$(cpu_of "$bench_server_pid") p1=$(postgres_cpu)
  syncs=$(field "$out" syncs)
  server_rps=$(field "$out" rps)
  printf 'server   %d agents, %2d tenant(s): %s syncs/s, p50 %s ms, p99 %s ms (%s syncs, status %s); CPU µs/sync: server %s, postgres %s\n' \
    "$agents" "$tenants" "$server_rps" "$(field "$out" p50_ms)" "$(field "$out" p99_ms)" "$syncs" \
    "$(field "$out" statuses)" "$(per_op $((s1 - s0)) "$syncs")" "$(per_op $((p1 - p0)) "$syncs")"

  # pgbench: 8 connections, one agent each (the first 8 lines: as many tenants as there are).
  local body heartbeat captured edigest pids=() i line asset tenant seed cert key digest
  body='{"deviation":33.25,"expected":60,"reason":"CPU above 90% for 10 minutes","severity":"warn","signal":"cpu.sustained.0","value":93.25}'
  heartbeat='{"agent_cpu_basis_points":40,"agent_rss_bytes":52428800,"disk_available_bytes":107374182400,"disk_total_bytes":512110190592,"host_cpu_basis_points":1250,"memory_total_bytes":17179869184,"memory_used_bytes":4294967296,"recognizer_state_bytes":4096,"spool_depth":0,"uptime_seconds":3600}'
  captured=$(($(date +%s) * 1000))
  edigest=$(openssl rand -hex 32)
  rm -f "$bench_work"/pgbench.*
  p0=$(postgres_cpu)
  for ((i = 1; i <= pg_clients; i++)); do
    read -r asset tenant seed cert key digest < <(sed -n "${i}p" "$file")
    pgbench -h 127.0.0.1 -p "$PGPORT" -U qel_app -n -M prepared -c 1 -j 1 -T "$seconds" -l \
      --log-prefix="$bench_work/pgbench.$i" -D asset="$asset" -D tenant="$tenant" -D digest="\\x$digest" \
      -D event_digest="\\x$edigest" -D captured="$captured" -D body="$body" -D heartbeat="$heartbeat" \
      -f "$here/sync.sql" qel_bench >"$bench_work/pgbench-out.$i" 2>&1 &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || { cat "$bench_work"/pgbench-out.* >&2; exit 1; }; done
  p1=$(postgres_cpu)
  local tps txns failed
  tps=$(cat "$bench_work"/pgbench-out.* | grep -oE 'tps = [0-9.]+' | awk '{s += $3} END {printf "%.1f", s}')
  txns=$(cat "$bench_work"/pgbench.* | wc -l)
  failed=$(cat "$bench_work"/pgbench-out.* | grep -oE 'number of failed transactions: [0-9]+' | awk '{s += $5} END {print s + 0}')
  printf 'pgbench  same statements, %d connections: %s tps, p50 %s, p99 %s (%s failed); CPU µs/txn: postgres %s\n' \
    "$pg_clients" "$tps" \
    "$(cat "$bench_work"/pgbench.* | awk '{print $3}' | sort -n | awk '{v[NR]=$1} END {printf "%.3f ms", v[int(NR*0.5)]/1000}')" \
    "$(cat "$bench_work"/pgbench.* | bench_h2load_p99 /dev/stdin)" "$failed" "$(per_op $((p1 - p0)) "$txns")"
  printf 'ratio    server/pgbench: %s\n' "$(awk -v a="$server_rps" -v b="$tps" 'BEGIN {printf "%.2f", a/b}')"
}

one_round 1
one_round 16
