# The agent sync load, shared by bench/agent/sync.sh and bench/compare (sourced
# after bench/lib.sh, once bench_cluster has run): the load client, the TLS
# material, a server with client certificates, agents issued and confirmed, and
# pgbench running the statements of one sync (sync.sql), one agent per
# connection.

sync_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sync_agents=64

# sync_setup DB: compiles the load client (sync_client), makes the TLS material
# (sync_tls) and starts a server over TLS with client certificates on DB; sets
# sync_url and sync_server_pid.
sync_setup() {
  local db=$1
  sync_db=$db
  sync_client=$bench_work/sync_load
  g++ -O2 -std=c++20 -o "$sync_client" "$sync_here/sync_load.cpp" -lcurl -lsodium -pthread
  sync_tls=$bench_work/tls
  mkdir -p "$sync_tls"
  (cd "$sync_tls" && sh "$bench_root/tests/support/tls_material.sh" >/dev/null 2>&1)
  bench_server "$db" QEL_TLS_CERT="$sync_tls/server.pem" QEL_TLS_KEY="$sync_tls/server.key" \
    QEL_CLIENT_CA="$sync_tls/ca.pem"
  sync_url=$bench_url sync_server_pid=$bench_server_pid
}

# sync_issue FILE TENANTS: sync_agents agents over TENANTS new tenants, each
# with its own asset, client certificate and Ed25519 key, bound and confirmed,
# each with some history of syncs; one line each in FILE: asset tenant seed
# cert key digest. The history matters to the measurement: statistics taken of
# empty event and finding tables make PostgreSQL plan the first executions of
# a connection (and the generic plan kept from them) for tables of a page or
# two; such plans read ever more as the tables grow and stay until the tables
# are analysed again, and pgbench, measured after the server, never sees them.
sync_issue() {
  local file=$1 tenants=$2 i t tenant_of=() name seed pub out asset tenant digest
  : >"$file"
  for ((i = 0; i < sync_agents; i++)); do
    t=$((i % tenants))
    name=$sync_tls/$(basename "$file" .txt)-$i
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key" 2>/dev/null
    openssl req -new -config "$sync_tls/x.cnf" -key "$name.key" -subj "/CN=bench$i" -out "$name.csr" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA "$sync_tls/ca.pem" -CAkey "$sync_tls/ca.key" \
      -set_serial $((RANDOM * 1000 + i)) -days 2 -extfile "$sync_tls/x.cnf" -extensions client_ext \
      -out "$name.pem" 2>/dev/null
    seed=$(openssl rand -hex 32)
    pub=$("$sync_client" pubkey "$seed")
    out=$("$bench_root/scripts/agent-binding" --port "$PGPORT" --database "$sync_db" --certificate "$name.pem" \
      --key "$pub" ${tenant_of[t]:+--tenant "${tenant_of[t]}"})
    asset=$(sed -n 's/^asset_id=//p' <<<"$out")
    tenant=$(sed -n 's/^tenant_id=//p' <<<"$out")
    tenant_of[t]=$tenant
    digest=$(openssl x509 -in "$name.pem" -outform DER | sha256sum | cut -d' ' -f1)
    echo "$asset $tenant $seed $name.pem $name.key $digest" >>"$file"
  done
  "$sync_client" confirm "$sync_url" "$sync_tls/ca.pem" "$file"
  "$sync_client" run "$sync_url" "$sync_tls/ca.pem" "$file" 2 0 >/dev/null
}

# sync_load_run FILE SECONDS WARMUP: every agent of FILE in its closed loop for
# SECONDS after WARMUP seconds; prints the client's JSON line.
sync_load_run() {
  "$sync_client" run "$sync_url" "$sync_tls/ca.pem" "$1" "$2" "$3"
}

# sync_pgbench FILE CONNECTIONS SECONDS [PGBENCH ARGS...]: pgbench running
# sync.sql for SECONDS on CONNECTIONS connections at once, one agent each (the
# first lines of FILE), one pgbench per agent; its output in
# bench_work/sync-pgbench.N, with ARGS added (%N in them becomes N). Prints
# "TRANSACTIONS TPS" summed, or fails on any failed transaction.
sync_pgbench() {
  local file=$1 connections=$2 seconds=$3; shift 3
  local body heartbeat captured edigest pids=() i asset tenant seed cert key digest
  body='{"deviation":33.25,"expected":60,"reason":"CPU above 90% for 10 minutes","severity":"warn","signal":"cpu.sustained.0","value":93.25}'
  heartbeat='{"agent_cpu_basis_points":40,"agent_rss_bytes":52428800,"disk_available_bytes":107374182400,"disk_total_bytes":512110190592,"host_cpu_basis_points":1250,"memory_total_bytes":17179869184,"memory_used_bytes":4294967296,"recognizer_state_bytes":4096,"spool_depth":0,"uptime_seconds":3600}'
  captured=$(($(date +%s) * 1000))
  edigest=$(openssl rand -hex 32)
  for ((i = 1; i <= connections; i++)); do
    read -r asset tenant seed cert key digest < <(sed -n "${i}p" "$file")
    bench_pgbench -c 1 -j 1 -T "$seconds" "${@//%N/$i}" -D asset="$asset" -D tenant="$tenant" \
      -D digest="\\x$digest" -D event_digest="\\x$edigest" -D captured="$captured" -D body="$body" \
      -D heartbeat="$heartbeat" -f "$sync_here/sync.sql" "$sync_db" >"$bench_work/sync-pgbench.$i" 2>&1 &
    pids+=($!)
  done
  local status=0
  for i in "${pids[@]}"; do wait "$i" || status=1; done
  local results=() one
  for ((i = 1; i <= connections; i++)); do
    one=$(bench_pgbench_result "$(cat "$bench_work/sync-pgbench.$i")") || return 1
    results+=("$one")
  done
  ((status == 0)) || { cat "$bench_work"/sync-pgbench.* >&2; return 1; }
  printf '%s\n' "${results[@]}" | awk '{ n += $1; r += $2 } END { printf "%d %.1f\n", n, r }'
}
