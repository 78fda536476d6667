#!/usr/bin/env bash
# Audit chain verification at millions of entries. Fills one tenant's chain in
# bulk (fill.sql: one statement per million, hashes formed as append_audit forms
# them), then times, as the login role under row-level security, the statement
# GET /api/v1/audit/verify sends (the chain snapshot) and verify_audit_chain()
# alone, --runs times each (default 3), and prints the medians. Never part of
# the test run.
#
#   bench/audit/verify.sh [--sizes 1000000,5000000,10000000] [--runs 3] [--before NNN] [--full]
#
# Where the schema seals its chains, each size is first sealed by the owner
# (control_plane_admin.seal_audit_chain, which checks every entry since the last
# seal), then appended to through append_audit up to its next automatic seal and
# one entry short of the one after it: the longest tail a verification meets.
# --before NNN builds the schema from the migrations numbered below NNN only;
# after the last size the remaining migrations are applied to the filled
# database (timed) and the chain is measured once more, as an upgrade would.
# --full also times the owner's full re-verification at each size.
# The cluster is a throwaway one in /tmp (fsync off), stopped at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"

sizes=1000000,5000000,10000000 runs=3 before="" full=0
while (($#)); do
  case $1 in
    --sizes) sizes=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --before) before=${2:?}; shift 2 ;;
    --full) full=1; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "verify.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
chunk=1000000
trap bench_cleanup EXIT

bench_work=$(mktemp -d /tmp/qel-bench.XXXX)
chmod 755 "$bench_work"
pg_start_free "$bench_work" fast
export PGPORT
db=qel_bench
pg_psql postgres -f "$bench_root/db/roles.sql" >/dev/null
pg_psql postgres -c "CREATE DATABASE $db OWNER qel_owner" >/dev/null
migrate() {  # migrate FIRST LAST: applies the migrations numbered FIRST <= n < LAST
  local f n
  for f in "$bench_root"/db/migrations/*.sql; do
    n=$(basename "$f"); n=$((10#${n%%_*}))
    ((n >= $1 && n < $2)) || continue
    PGOPTIONS='-c client_min_messages=warning' pg_psql "$db" -c "SET ROLE qel_owner" -f "$f" >/dev/null
  done
}
if [[ -n $before ]]; then migrate 0 $((10#$before)); else migrate 0 100000; fi

read -r tenant user < <(pg_psql "$db" -At <<'SQL'
SET ROLE qel_owner;
SELECT control_plane_admin.create_tenant('Bench tenant') AS t \gset
SELECT :'t' || ' ' || control_plane_admin.create_user(:'t', 'owner', 'Bench operator', true, false);
SQL
)

snapshot=$(sed -n '/chain_snapshot_sql =/,/;$/p' "$bench_root/src/audit/verification.hpp" |
  grep -o '"[^"]*"' | sed 's/^"//; s/"$//' | tr -d '\n')
[[ $snapshot == SELECT* ]] || { echo "cannot read the chain snapshot statement" >&2; exit 1; }

# as_app SQL...: each statement under \timing as the login role bound to the
# tenant; prints "ms<TAB>result" per statement.
as_app() {
  local sql="SET ROLE qel_app; BEGIN; SELECT set_config('app.tenant_id','$tenant',true),set_config('app.user_id','$user',true) \\g /dev/null"$'\n'
  sql+='\timing on'$'\n'
  local s; for s; do sql+="$s;"$'\n'; done
  sql+='\timing off'$'\n'"COMMIT;"
  pg_psql "$db" -At <<<"$sql" | awk '/^Time: / {printf "%s\t%s\n", $2, last; next} {last=$0}'
}

sealing() { [[ $(pg_psql "$db" -At -c "SELECT to_regproc('control_plane_admin.seal_audit_chain') IS NOT NULL") == t ]]; }

measure() {  # measure LABEL
  local label=$1 snapshots=() verify=() statements=() ms result last i
  for ((i = 0; i < runs; i++)); do statements+=("$snapshot"); done
  while IFS=$'\t' read -r ms result; do snapshots+=("$ms"); last=$result; done < <(as_app "${statements[@]}")
  statements=()
  for ((i = 0; i < runs; i++)); do statements+=("SELECT verify_audit_chain()"); done
  while IFS=$'\t' read -r ms result; do verify+=("$ms"); done < <(as_app "${statements[@]}")
  median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
  printf '%-34s snapshot %9.1f ms   verify_audit_chain() %9.1f ms   %s\n' "$label" \
    "$(median "${snapshots[@]}")" "$(median "${verify[@]}")" "$last"
}

filled=0
IFS=, read -r -a size_list <<<"$sizes"
for size in "${size_list[@]}"; do
  start=$(date +%s.%N)
  while ((filled < size)); do
    n=$((size - filled < chunk ? size - filled : chunk))
    pg_psql "$db" -v tenant="$tenant" -v user="$user" -v n="$n" -f "$here/fill.sql" >/dev/null
    filled=$((filled + n))
  done
  pg_psql "$db" -c "VACUUM ANALYZE audit_log" >/dev/null
  printf '%-34s %.1f s\n' "filled $size entries" "$(echo "$(date +%s.%N) - $start" | bc)"
  if sealing; then
    start=$(date +%s.%N)
    sealed=$(pg_psql "$db" -At <<<"SET ROLE qel_owner; SELECT control_plane_admin.seal_audit_chain('$tenant')")
    [[ $sealed == "$filled" ]] || { echo "the owner's seal answered '$sealed'" >&2; exit 1; }
    printf '%-34s %.1f s\n' "sealed by the owner" "$(echo "$(date +%s.%N) - $start" | bc)"
    # Up to the next automatic seal, then one entry short of the one after it.
    interval=$(pg_psql "$db" -At -c "SELECT control_plane_private.audit_seal_interval()")
    tail=$(((interval - filled % interval) % interval + interval - 1))
    as_app "SELECT count(append_audit('desk.status','ticket',gen_random_uuid(),jsonb_build_object('n',i))) FROM generate_series(1,$tail) i" >/dev/null
    pg_psql "$db" -c "VACUUM ANALYZE audit_log" >/dev/null
    filled=$((filled + tail))
  fi
  measure "$filled entries"
  if ((full)) && sealing; then
    start=$(date +%s.%N)
    answer=$(pg_psql "$db" -At <<<"SET ROLE qel_owner; SELECT control_plane_admin.verify_audit_chain_full('$tenant')")
    printf '%-34s %.1f s   %s\n' "full re-verification" "$(echo "$(date +%s.%N) - $start" | bc)" "$answer"
  fi
done

if [[ -n $before ]]; then
  start=$(date +%s.%N)
  migrate $((10#$before)) 100000
  printf '%-34s %.1f s\n' "migrations from $before applied" "$(echo "$(date +%s.%N) - $start" | bc)"
  pg_psql "$db" -c "VACUUM ANALYZE" >/dev/null
  measure "$filled entries, upgraded"
fi
