#!/usr/bin/env bash
# Soak: mixed load from 64 keep-alive clients against the real server and a
# durable PostgreSQL cluster on loopback, with faults on a schedule: immediate
# PostgreSQL stops, fast restarts, bursts of clients that hang up mid-request,
# and a second server process on the same database stopped under load. Every
# retry reuses its idempotency key and body. At the end it checks that every
# acknowledged write is present once, replays every key, verifies each
# tenant's audit chain, and compares the server's memory and descriptors with
# their values before the load. One line per measure; exits 1 on any loss,
# duplicate, crash or leak. Never part of the test run.
#
#   bench/soak/soak.sh [--minutes 5] [--clients 64] [--tenants 8]
#                      [--stops 5] [--outage-seconds 3] [--restarts 4]
#                      [--bursts 7] [--burst-clients 200]
#                      [--second-servers 3] [--second-seconds 20]
#                      [--rss-growth-mb 16] [--fd-growth 2]
#
# Starts its own cluster (in /tmp, durable settings) and server binary
# (QEL_BENCH_BINARY, default build/qel-control-plane), and stops both at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

minutes=5 clients=64 tenants=8
args=()
while (($#)); do
  case $1 in
    --minutes) minutes=${2:?}; shift 2 ;;
    --clients) clients=${2:?}; shift 2 ;;
    --tenants) tenants=${2:?}; shift 2 ;;
    --stops|--outage-seconds|--restarts|--bursts|--burst-clients|--second-servers|--second-seconds|--rss-growth-mb|--fd-growth)
      args+=("$1" "${2:?}"); shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $minutes =~ ^[0-9]+(\.[0-9]+)?$ && $clients =~ ^[1-9][0-9]*$ && $tenants =~ ^[1-9][0-9]*$ ]] ||
  { echo "soak.sh: --minutes, --clients and --tenants take positive numbers" >&2; exit 2; }
((clients % tenants == 0)) || { echo "soak.sh: --clients must be a multiple of --tenants" >&2; exit 2; }

bench_need node openssl
binary=${QEL_BENCH_BINARY:-$bench_root/build/qel-control-plane}
[[ -x $binary ]] || { echo "no server binary at $binary" >&2; exit 1; }
trap bench_cleanup EXIT

# Durable, as scripts/run keeps it: an acknowledged write must survive the
# immediate stops.
bench_cluster qel_soak

# One operator per client, spread evenly over the tenants, each with a ticket
# of its own for the workflow commands: "token user tenant ticket" per line.
operators=$bench_work/operators
per_tenant=$((clients / tenants))
{
  echo "SET ROLE qel_owner;"
  for ((t = 0; t < tenants; t++)); do
    echo "SELECT control_plane_admin.create_tenant('Soak tenant $t') AS t \\gset"
    for ((n = 0; n < per_tenant; n++)); do
      token=$(openssl rand -hex 32)
      cat <<SQL
SELECT control_plane_admin.create_user(:'t', 'dispatcher', 'Soak operator $t.$n', true, false) AS u \\gset
SELECT control_plane_admin.issue_operator_token(:'t', :'u', sha256(convert_to('$token', 'UTF8')),
  ARRAY['tickets:read','tickets:write','billing:read','billing:write','audit:read'], interval '1 day') \\g /dev/null
SELECT set_config('app.tenant_id', :'t', false) \\g /dev/null
INSERT INTO tickets(tenant_id, source, subject, status) VALUES (:'t', 'api', 'Soak desk ticket $t.$n', 'triaged')
  RETURNING '$token ' || :'u' || ' ' || :'t' || ' ' || id;
SQL
    done
  done
} | pg_psql qel_soak -At -v ON_ERROR_STOP=1 | grep -E '^[0-9a-f]{64} ' >"$operators"
(($(wc -l <"$operators") == clients)) || { echo "seeding the operators failed" >&2; exit 1; }

SOAK_BINARY=$binary SOAK_PGDIR=$bench_work SOAK_PG_BIN=$PG_BIN SOAK_DB=qel_soak SOAK_ROOT=$bench_root \
  node "$here/soak.mjs" --minutes "$minutes" --operators "$operators" "${args[@]}"
