# Shared steps of the load benchmarks (sourced by bench/*/*.sh): a private
# PostgreSQL cluster with the schema, an operator token, the server binary on a
# loopback port, and the p99 of a latency log. Everything started here is
# stopped by bench_cleanup, which each script installs as its EXIT trap.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$bench_root/scripts/lib/pg.sh"

bench_work="" bench_server_pid="" bench_pids=()

bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
  done
}

# bench_cluster NAME: a new cluster in a temporary folder (bench_work) on a free
# port (exported as PGPORT) with a database NAME holding the full schema.
bench_cluster() {
  bench_work=$(mktemp -d /tmp/qel-bench.XXXX)
  chmod 755 "$bench_work"
  PGPORT=$(pg_free_port)
  export PGPORT
  pg_start "$bench_work" "$PGPORT"
  PGOPTIONS='-c client_min_messages=warning' pg_create_schema_db "$1"
}

# bench_operator DB ROLE SCOPES...: a tenant, a user with ROLE and an operator
# token with SCOPES. Sets bench_token (the token), bench_token_digest (its
# SHA-256 in hex), bench_tenant and bench_user. With BENCH_TENANT set, the user
# joins that tenant instead of a new one.
bench_operator() {
  local db=$1 role=$2; shift 2
  local scopes
  scopes=$(printf "'%s'," "$@")
  bench_token=$(openssl rand -hex 32)
  bench_token_digest=$(printf '%s' "$bench_token" | sha256sum | cut -d' ' -f1)
  local ids
  ids=$(pg_psql "$db" -At -v digest="\\x$bench_token_digest" -v role="$role" -v tenant="${BENCH_TENANT:-}" <<SQL
SET ROLE qel_owner;
SELECT coalesce(nullif(:'tenant', '')::uuid, control_plane_admin.create_tenant('Bench tenant')) AS t \gset
SELECT control_plane_admin.create_user(:'t', :'role', 'Bench operator', true, false) AS u \gset
SELECT control_plane_admin.issue_operator_token(:'t', :'u', :'digest', ARRAY[${scopes%,}], interval '1 day') \g /dev/null
SELECT :'t' || ' ' || :'u';
SQL
  )
  read -r bench_tenant bench_user <<<"$(tail -n 1 <<<"$ids")"
}

# bench_server DB: the server binary (QEL_BENCH_BINARY, default
# build/qel-control-plane) on a free loopback port against DB as the login role;
# sets bench_url once it listens.
bench_server() {
  local db=$1 port
  local binary=${QEL_BENCH_BINARY:-$bench_root/build/qel-control-plane}
  [[ -x $binary ]] || { echo "no server binary at $binary" >&2; exit 1; }
  port=$(pg_free_port)
  QEL_DATABASE_URL="postgresql://qel_app@127.0.0.1:$PGPORT/$db" QEL_BIND="127.0.0.1:$port" \
    "$binary" >"$bench_work/server.log" 2>&1 &
  bench_server_pid=$!
  local _
  for _ in $(seq 200); do
    grep -q 'listening' "$bench_work/server.log" && break
    kill -0 "$bench_server_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q 'listening' "$bench_work/server.log" || { echo "server did not start:" >&2; cat "$bench_work/server.log" >&2; exit 1; }
  bench_url="http://127.0.0.1:$port"
}

# bench_background LOG CMD...: runs CMD in the background, its output into LOG,
# until bench_cleanup.
bench_background() {
  local log=$1; shift
  "$@" >"$log" 2>&1 &
  bench_pids+=($!)
}

# bench_h2load_p99 LOG: the 99th percentile of the third column of LOG in
# microseconds (an h2load --log-file, a pgbench -l log), in milliseconds.
bench_h2load_p99() {
  awk '{print $3}' "$1" | sort -n |
    awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f ms", v[i]/1000}'
}

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  if [[ -n $bench_server_pid ]]; then
    kill -INT "$bench_server_pid" 2>/dev/null && wait "$bench_server_pid" 2>/dev/null || true
  fi
  if [[ -n $bench_work ]]; then
    pg_stop "$bench_work"
    rm -rf "$bench_work"
  fi
}
