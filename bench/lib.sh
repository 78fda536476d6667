# Shared steps of the load benchmarks (sourced by bench/*/*.sh): a private
# PostgreSQL cluster with the schema, an operator token, the server binary on a
# loopback port, pgbench on the server's transport, and the p99 of a latency
# log. Everything started here is stopped by bench_cleanup, which each script
# installs as its EXIT trap.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$bench_root/scripts/lib/pg.sh"

bench_work="" bench_server_pid="" bench_server_pids=() bench_pids=()

bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
  done
}

# bench_cluster NAME: a new cluster in a temporary folder (bench_work) on a free
# port (exported as PGPORT) with a database NAME holding the full schema. The
# server and pgbench reach it the same way: over its Unix-domain socket in
# bench_work (bench_pghost; 127.0.0.1 if the folder cannot hold one).
bench_cluster() {
  bench_work=$(mktemp -d /tmp/qel-bench.XXXX)
  chmod 755 "$bench_work"
  PGPORT=$(pg_free_port)
  export PGPORT
  pg_start "$bench_work" "$PGPORT"
  bench_pghost=$(pg_host "$bench_work")
  PGOPTIONS='-c client_min_messages=warning' pg_create_schema_db "$1"
}

# bench_pgbench ARGS...: pgbench as the login role, prepared statements, no
# vacuum, on the transport the server uses.
bench_pgbench() {
  pgbench -h "$bench_pghost" -p "$PGPORT" -U qel_app -n -M prepared "$@"
}

# bench_pgbench_result OUTPUT: "TRANSACTIONS TPS" of one pgbench run's OUTPUT;
# fails, showing OUTPUT, when pgbench reported a failed transaction, an aborted
# client or processed nothing: such a run did not do the work it stands for.
bench_pgbench_result() {
  local out=$1 n tps failed
  n=$(grep -oE 'number of transactions actually processed: [0-9]+' <<<"$out" | grep -oE '[0-9]+$' || true)
  tps=$(grep -oE 'tps = [0-9.]+' <<<"$out" | head -1 | cut -d' ' -f3 || true)
  failed=$(grep -oE 'number of failed transactions: [0-9]+' <<<"$out" | grep -oE '[0-9]+$' || echo 0)
  if [[ -z $n || $n == 0 || -z $tps || $failed != 0 ]] || grep -q 'aborted' <<<"$out"; then
    printf 'pgbench did not run cleanly:\n%s\n' "$out" >&2
    return 1
  fi
  echo "$n $tps"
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

# bench_server DB [NAME=VALUE...]: the server binary (QEL_BENCH_BINARY, default
# build/qel-control-plane) on a free loopback port against DB as the login role,
# over the cluster's socket, with NAME=VALUE added to its environment (the TLS
# files, say). Sets bench_server_pid, bench_server_log (qel-server.log for the
# first server, qel-server-PORT.log for more; server.log in bench_work is
# PostgreSQL's) and bench_url (https with QEL_TLS_CERT) once it listens.
bench_server() {
  local db=$1 port; shift
  local binary=${QEL_BENCH_BINARY:-$bench_root/build/qel-control-plane}
  [[ -x $binary ]] || { echo "no server binary at $binary" >&2; exit 1; }
  port=$(pg_free_port)
  bench_server_log=$bench_work/qel-server.log
  ((${#bench_server_pids[@]} == 0)) || bench_server_log=$bench_work/qel-server-$port.log
  env QEL_DATABASE_URL="postgresql://qel_app@$(pg_url_host "$bench_work"):$PGPORT/$db" QEL_BIND="127.0.0.1:$port" \
    "$@" "$binary" >"$bench_server_log" 2>&1 &
  bench_server_pid=$!
  bench_server_pids+=("$bench_server_pid")
  local _
  for _ in $(seq 600); do
    grep -q 'listening' "$bench_server_log" 2>/dev/null && break
    kill -0 "$bench_server_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q 'listening' "$bench_server_log" || { echo "server did not start:" >&2; cat "$bench_server_log" >&2; exit 1; }
  bench_url="http://127.0.0.1:$port"
  if [[ " $* " == *" QEL_TLS_CERT="* ]]; then
    bench_url="https://127.0.0.1:$port"
    return 0
  fi
  # The listening line comes a moment before the server serves (and before it
  # takes over SIGINT): it is ready once /health answers.
  for _ in $(seq 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$bench_url/health") == 200 ]] && return 0
    sleep 0.1
  done
  echo "server does not answer /health:" >&2
  cat "$bench_server_log" >&2
  exit 1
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
  for pid in "${bench_server_pids[@]}"; do
    kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  if [[ -n $bench_work ]]; then
    pg_stop "$bench_work"
    rm -rf "$bench_work"
  fi
}
