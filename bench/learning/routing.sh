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

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

requests=${QEL_BENCH_REQUESTS:-4000}
clients=16

bench_need h2load pgbench curl openssl
trap bench_cleanup EXIT

bench_cluster qel_bench
pg_psql postgres -c "CREATE DATABASE pgbench" >/dev/null
pgbench -h "$bench_pghost" -p "$PGPORT" -U postgres -i -q -s 10 pgbench >/dev/null 2>&1

# A viewer operator (not a candidate), 25 technicians and one ticket whose
# triage (computed from its text on every read) asks for printer skills.
bench_operator qel_bench viewer tickets:read
ticket=$(pg_psql qel_bench -At -v t="$bench_tenant" <<'SQL'
INSERT INTO users(tenant_id,role,display_name,mfa_enabled)
  SELECT :'t','technician','Tech '||i,true FROM generate_series(1,25) i;
INSERT INTO tickets(tenant_id,source,subject,body,sla_resolve_by)
  VALUES(:'t','operator','printer jam','the printer shows a paper jam',now()+interval '1 day') RETURNING id;
SQL
)
ticket=$(tail -n 1 <<<"$ticket")

bench_server qel_bench
url="$bench_url/api/v1/tickets/$ticket/routing"
check=$(curl -s -o /dev/null -w '%{http_code}' -H "authorization: Bearer $bench_token" "$url")
[[ $check == 200 ]] || { echo "routing answered $check" >&2; cat "$bench_server_log" >&2; exit 1; }

bench_background "$bench_work/pgbench.log" pgbench -h "$bench_pghost" -p "$PGPORT" -U postgres -S -c 8 -j 2 -T 600 pgbench
sleep 1

log=$bench_work/h2load.log
out=$(h2load --h1 -n "$requests" -c "$clients" -m 1 --log-file="$log" -H "authorization: Bearer $bench_token" "$url")
rps=$(grep -oE '[0-9.]+ req/s' <<<"$out" | head -1)
p99=$(bench_h2load_p99 "$log")
statuses=$(awk '{print $2}' "$log" | sort | uniq -c | awk '{printf "%s×%s ", $2, $1}')
printf 'routing, 25 candidates, %d clients: %s, p99 %s (status %s)\n' "$clients" "$rps" "$p99" "$statuses"
