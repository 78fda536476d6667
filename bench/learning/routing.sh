#!/usr/bin/env bash
# Load benchmark of GET /api/v1/tickets/{id}/routing: one ticket, 25 desk
# technicians (every request takes 25 advisory locks and runs 25 assessments on
# one connection), 16 concurrent HTTP/1.1 clients with h2load, while pgbench
# runs a select-only load on the same cluster. Prints requests per second, the
# p99 latency and the status counts. Never part of the test run.
#
#   bench/learning/routing.sh
#
# Starts its own PostgreSQL cluster and server binary (QEL_BENCH_BINARY overrides
# the path, default build/qel-control-plane) and stops both at the end.
set -euo pipefail

requests=${QEL_BENCH_REQUESTS:-4000}
clients=16
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=${QEL_BENCH_BINARY:-$root/build/qel-control-plane}
source "$root/scripts/lib/pg.sh"

command -v h2load >/dev/null || { echo "h2load not found (apt-get install nghttp2-client)" >&2; exit 1; }
command -v pgbench >/dev/null || { echo "pgbench not found (apt-get install postgresql-contrib)" >&2; exit 1; }

work=$(mktemp -d /tmp/qel-bench-learning.XXXX)
chmod 755 "$work"
PGPORT=$(pg_free_port)
export PGPORT
server_pid="" pgbench_pid=""
cleanup() {
  [[ -n $pgbench_pid ]] && kill "$pgbench_pid" 2>/dev/null && wait "$pgbench_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  pg_stop "$work"
  rm -rf "$work"
}
trap cleanup EXIT

pg_start "$work" "$PGPORT"
export PGOPTIONS='-c client_min_messages=warning'
pg_create_schema_db qel_bench
pg_psql postgres -c "CREATE DATABASE pgbench" >/dev/null
pgbench -h 127.0.0.1 -p "$PGPORT" -U postgres -i -q -s 10 pgbench >/dev/null 2>&1
unset PGOPTIONS

# A tenant, a viewer operator (not a candidate), 25 technicians and one ticket
# whose triage (computed from its text on every read) asks for printer skills.
token=$(openssl rand -hex 32)
digest=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
ticket=$(pg_psql qel_bench -At -v digest="\\x$digest" <<'SQL'
SET ROLE qel_owner;
SELECT control_plane_admin.create_tenant('Bench tenant') AS t \gset
SELECT control_plane_admin.create_user(:'t', 'viewer', 'Bench operator', true, false) AS u \gset
SELECT control_plane_admin.issue_operator_token(:'t', :'u', :'digest', ARRAY['tickets:read'], interval '1 day') \g /dev/null
RESET ROLE;
INSERT INTO users(tenant_id,role,display_name,mfa_enabled)
  SELECT :'t','technician','Tech '||i,true FROM generate_series(1,25) i;
INSERT INTO tickets(tenant_id,source,subject,body,sla_resolve_by)
  VALUES(:'t','operator','printer jam','the printer shows a paper jam',now()+interval '1 day') RETURNING id;
SQL
)
ticket=$(tail -n 1 <<<"$ticket")

port=$(pg_free_port)
QEL_DATABASE_URL="postgresql://qel_app@127.0.0.1:$PGPORT/qel_bench" QEL_BIND="127.0.0.1:$port" \
  "$binary" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  grep -q 'listening' "$work/server.log" && break
  sleep 0.05
done
url="http://127.0.0.1:$port/api/v1/tickets/$ticket/routing"
check=$(curl -s -o /dev/null -w '%{http_code}' -H "authorization: Bearer $token" "$url")
[[ $check == 200 ]] || { echo "routing answered $check" >&2; cat "$work/server.log" >&2; exit 1; }

pgbench -h 127.0.0.1 -p "$PGPORT" -U postgres -S -c 8 -j 2 -T 600 pgbench >"$work/pgbench.log" 2>&1 &
pgbench_pid=$!
sleep 1

log=$work/h2load.log
out=$(h2load --h1 -n "$requests" -c "$clients" -m 1 --log-file="$log" -H "authorization: Bearer $token" "$url")
rps=$(grep -oE '[0-9.]+ req/s' <<<"$out" | head -1)
p99=$(awk '{print $3}' "$log" | sort -n | awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f ms", v[i]/1000}')
statuses=$(awk '{print $2}' "$log" | sort | uniq -c | awk '{printf "%s×%s ", $2, $1}')
printf 'routing, 25 candidates, %d clients: %s, p99 %s (status %s)\n' "$clients" "$rps" "$p99" "$statuses"
