# The desk workflow load, shared by bench/desk/workflow.sh and bench/compare
# (sourced after bench/lib.sh): operators each toggling a ticket of their own
# between "triaged" and "resolved" with the status command, through the server
# (load.mjs) or as pgbench running the same statements (status.sql).

desk_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# desk_seed DB LAYOUT PREFIX COUNT: COUNT operators with the tokens PREFIX + n
# (n = 0 .. COUNT-1), each with a "triaged" ticket of id md5(PREFIX-ticket-n),
# all in one new tenant (LAYOUT one) or each in a new tenant of its own (LAYOUT
# many). pgbench's client n acts as operator n.
desk_seed() {
  local db=$1 layout=$2 prefix=$3 count=$4 n
  {
    echo "SET ROLE qel_owner;"
    [[ $layout == one ]] && echo "SELECT control_plane_admin.create_tenant('Bench tenant') AS t \\gset"
    for ((n = 0; n < count; n++)); do
      [[ $layout == many ]] && echo "SELECT control_plane_admin.create_tenant('Bench tenant $n') AS t \\gset"
      cat <<SQL
SELECT control_plane_admin.create_user(:'t', 'technician', 'Bench operator $n', true, false) AS u \\gset
SELECT control_plane_admin.issue_operator_token(:'t', :'u', sha256(convert_to('$prefix$n', 'UTF8')), ARRAY['tickets:write'], interval '1 day') \\g /dev/null
SELECT set_config('app.tenant_id', :'t', false) \\g /dev/null
INSERT INTO tickets(id, tenant_id, source, subject, status)
  VALUES (md5('$prefix-ticket-$n')::uuid, :'t', 'api', 'Bench ticket $n', 'triaged');
SQL
    done
  } | pg_psql "$db" -q -v ON_ERROR_STOP=1 >/dev/null
}

# desk_clients DB PREFIX COUNT: the lines of the load client's file for the
# operators of desk_seed, "token ticket" each.
desk_clients() {
  local db=$1 prefix=$2 count=$3
  pg_psql "$db" -At -c "SELECT '$prefix' || n || ' ' || md5('$prefix-ticket-' || n)::uuid
    FROM generate_series(0, $count - 1) n ORDER BY n"
}

# desk_reset DB PREFIX COUNT: the tickets of desk_seed back to "triaged" at
# version 0, where load.mjs expects every ticket to start.
desk_reset() {
  local db=$1 prefix=$2 count=$3
  pg_psql "$db" -q -c "UPDATE desk_workflows SET version = 0 WHERE ticket_id IN
      (SELECT md5('$prefix-ticket-' || n)::uuid FROM generate_series(0, $count - 1) n)" \
    -c "UPDATE tickets SET status = 'triaged', resolved_at = NULL WHERE id IN
      (SELECT md5('$prefix-ticket-' || n)::uuid FROM generate_series(0, $count - 1) n)" >/dev/null
}

# desk_check URL DB PREFIX: the first operator's status command answers 200
# through the server at URL (else the server's log and exit); then its ticket
# is back at the start (desk_reset).
desk_check() {
  local url=$1 db=$2 prefix=$3 token ticket check
  read -r token ticket < <(desk_clients "$db" "$prefix" 1)
  check=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$url/api/v1/tickets/$ticket/workflow" \
    -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -H "idempotency-key: $(cat /proc/sys/kernel/random/uuid)" \
    --data '{"expected_version":0,"command":{"action":"status","status":"resolved"}}')
  [[ $check == 200 ]] || { echo "the workflow command answered $check" >&2; cat "$bench_work"/qel-server*.log >&2; exit 1; }
  desk_reset "$db" "$prefix" 1
}

# desk_load URL FILE REQUESTS SECONDS [WARMUP]: load.mjs, one closed loop per
# line of FILE; prints its JSON line.
desk_load() {
  node "$desk_here/load.mjs" "$@"
}

# desk_pgbench DB PREFIX CONNECTIONS [PGBENCH ARGS...]: pgbench running
# status.sql on CONNECTIONS connections, client n as operator n of PREFIX;
# prints pgbench's report.
desk_pgbench() {
  local db=$1 prefix=$2 connections=$3; shift 3
  bench_pgbench -c "$connections" -j "$(((connections + 3) / 4))" -D prefix="$prefix" \
    -f "$desk_here/status.sql" "$@" "$db" 2>&1
}
