#!/usr/bin/env bash
# An acknowledged ticket survives a crash of the local cluster.
#   tests/local_cluster/crash_replay.sh SERVER_BINARY
# Starts a cluster the way scripts/run does (pg_run_cluster), the server on it,
# and creates tickets from many connections at once; while they are created
# PostgreSQL is stopped the hard way (pg_ctl stop -m immediate: no checkpoint,
# no flush) and started again, three times. Every key whose request got 201 is
# then sent again with the same body: each must answer 200 with the very same
# answer (the same ticket).
# There are at least as many tickets as 201 answers (a request cut off by the
# crash may have committed without its answer arriving).
set -euo pipefail
server_binary=${1:?usage: crash_replay.sh SERVER_BINARY}
source "$(dirname "$0")/../../scripts/lib/pg.sh"
source "$(dirname "$0")/../support/server_env.sh"

work=$(mktemp -d /tmp/qel-crash-replay.XXXXXX)
chmod 755 "$work"
pgdir=$work/pg
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  pg_stop "$pgdir"
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP
fail() { echo "crash_replay: $*" >&2; exit 1; }

pg_run_cluster "$pgdir" "$work/pg-port" 2>"$work/cluster.err" || { cat "$work/cluster.err" >&2; fail "no cluster"; }
export PGPORT PGOPTIONS='-c client_min_messages=warning'
settings=$(pg_psql postgres -Atc "SELECT 'fsync=' || current_setting('fsync') || ' synchronous_commit=' ||
  current_setting('synchronous_commit') || ' full_page_writes=' || current_setting('full_page_writes')")
pg_create_schema_db qel

# A tenant, its owner and an operator token for creating tickets.
token=$(openssl rand -hex 32)
digest=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
pg_psql qel -v digest="\\x$digest" >/dev/null <<'SQL'
SET ROLE qel_owner;
SELECT control_plane_admin.create_tenant('Crash tenant') AS t \gset
SELECT control_plane_admin.create_user(:'t', 'owner', 'Crash operator', true, false) AS u \gset
SELECT control_plane_admin.issue_operator_token(:'t', :'u', :'digest', ARRAY['tickets:read','tickets:write']);
SQL

env -i "${clean_server_env[@]}" QEL_DATABASE_URL="postgresql://qel_app@127.0.0.1:$PGPORT/qel" QEL_BIND=127.0.0.1:0 \
  "$server_binary" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 150); do
  grep -q 'listening on ' "$work/server.err" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; fail "the server did not start"; }
  sleep 0.1
done
address=$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$work/server.err" | head -n 1)
[ -n "$address" ] || fail "no listening line"
url="http://$address/api/v1/tickets"

# curl configuration for a batch: one request per key, its answer in a file named
# after the key. The body follows from the key, so a replay sends the same bytes.
# request_config KEY FOLDER: the curl configuration of one request.
request_config() {
  local key=$1 folder=$2
  printf 'next\nurl = "%s"\nrequest = "POST"\nmax-time = 20\n' "$url"
  printf 'header = "authorization: Bearer %s"\nheader = "idempotency-key: %s"\n' "$token" "$key"
  printf 'header = "content-type: application/json"\n'
  printf 'data-raw = "{\\"subject\\":\\"crash %s\\",\\"body\\":\\"sent before and after a crash\\"}"\n' "$key"
  printf 'output = "%s/%s/%s"\nwrite-out = "%%{http_code} %s\\n"\n' "$work" "$folder" "$key" "$key"
}
mkdir -p "$work/first" "$work/replay"
# Keys: a random UUID of this run with a counter in its last group.
run_id=$(cat /proc/sys/kernel/random/uuid)
acknowledged() { grep -c '^201 ' "$@" 2>/dev/null || true; }

# Each crash loses at most the few commits whose WAL had not been written when
# it came, and may by chance lose none; several crashes make a loss certain in
# practice wherever acknowledged commits can be lost.
crashes=3 per_round=250
before_crash=0
for ((round = 0; round < crashes; round++)); do
  for ((i = round * per_round; i < (round + 1) * per_round; i++)); do
    printf -v key '%s%012x' "${run_id:0:24}" "$i"
    request_config "$key" first
  done | sed '1d' >"$work/load$round.curl"  # no `next` before the first request
  # The load, and the crash while it runs: PostgreSQL stops once 100 tickets
  # of this round are acknowledged and starts again as scripts/run starts it.
  curl -s --parallel --parallel-max 12 -K "$work/load$round.curl" >"$work/load$round.status" 2>/dev/null &
  load_pid=$!
  for _ in $(seq 1 500); do
    (($(acknowledged "$work/load$round.status") >= 100)) && break
    kill -0 "$load_pid" 2>/dev/null || break
    sleep 0.02
  done
  acks=$(acknowledged "$work/load$round.status")
  ((acks >= 50)) || fail "round $round: only $acks tickets acknowledged before the crash"
  before_crash=$((before_crash + acks))
  pg_as_owner "$PG_BIN/pg_ctl" -D "$pgdir/data" -m immediate -w stop >/dev/null
  pg_run_cluster "$pgdir" "$work/pg-port" 2>>"$work/cluster.err" || { cat "$work/cluster.err" >&2; fail "no restart"; }
  wait "$load_pid" || true
  # The server serves again once it has reconnected.
  served=""
  for _ in $(seq 1 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H "authorization: Bearer $token" "$url?limit=1")" = 200 ] &&
      served=yes && break
    sleep 0.1
  done
  [ -n "$served" ] || fail "round $round: the server did not serve again within 30 s of the restart"
done
cat "$work"/load*.status >"$work/first.status"
created=$(acknowledged "$work/first.status")

# Replay every acknowledged key.
while read -r status key; do
  [ "$status" = 201 ] || continue
  request_config "$key" replay
done <"$work/first.status" >"$work/replay.curl"
sed -i '1d' "$work/replay.curl"
curl -s --parallel --parallel-max 8 -K "$work/replay.curl" >"$work/replay.status" 2>/dev/null || true

declare -A replayed
while read -r status key; do replayed[$key]=$status; done <"$work/replay.status"
lost=0
while read -r status key; do
  [ "$status" = 201 ] || continue
  first="" again=""
  { IFS= read -r first <"$work/first/$key"; } 2>/dev/null || true
  { IFS= read -r again <"$work/replay/$key"; } 2>/dev/null || true
  if [ "${replayed[$key]:-none}" != 200 ] || [ "$first" != "$again" ]; then
    lost=$((lost + 1))
    ((lost > 5)) || echo "key $key: 201 $first; replay ${replayed[$key]:-none} $again" >&2
  fi
done <"$work/first.status"
tickets=$(pg_psql qel -Atc "SELECT count(*) FROM tickets")
echo "crash_replay ($settings): $created tickets acknowledged, $before_crash of them before one of $crashes crashes;" \
  "$tickets stored; $lost replays differ; ${SECONDS}s"
((lost == 0)) || fail "$lost acknowledged tickets were lost or changed by the crash"
((tickets >= created)) || fail "$tickets tickets stored for $created acknowledged requests"
