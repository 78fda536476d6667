#!/usr/bin/env bash
# Where the local cluster's clients connect: its Unix-domain socket folder when
# the folder's path leaves room for the socket's name, else 127.0.0.1 (a clone
# in a deep folder), and the server starts against either.
#   tests/local_cluster/socket_dir.sh SERVER_BINARY
set -euo pipefail
server_binary=${1:?usage: socket_dir.sh SERVER_BINARY}
source "$(dirname "$0")/../../scripts/lib/pg.sh"
source "$(dirname "$0")/../support/server_env.sh"

work=$(mktemp -d /tmp/qel-socket-dir.XXXXXX)
chmod 755 "$work"
server_pid="" clusters=()
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  local dir
  for dir in "${clusters[@]}"; do pg_stop "$dir"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP
failures=0
check() {  # check NAME COMMAND...: runs the command, reports a failure
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name" >&2; failures=$((failures + 1)); fi
}
is() { test "$1" = "$2"; }

# Which folders may hold the socket: short enough for DIR/.s.PGSQL.PORT within
# the 107 bytes of a socket path, one item of a list, one word, plain in a URL.
long=/tmp/$(printf 'd%.0s' {1..80})
while read -r expected dir; do
  got=$(pg_socket_dir "$dir" || echo none)
  check "pg_socket_dir '$dir'" is "$got" "$expected"
done <<EOF
/tmp/qel-test-pg.Ab1_x- /tmp/qel-test-pg.Ab1_x-
none $long
none relative/pg
none /tmp/a,b
none /tmp/a%2Fb
none /tmp/a:b
EOF
check "pg_socket_dir '/tmp/a b'" is "$(pg_socket_dir '/tmp/a b' || echo none)" none

# start_and_serve DIR: a cluster in DIR with the schema, and the server against
# it through pg_url_host, started and ended with SIGINT; sets host to what
# clients use (pg_host), or "failed".
start_and_serve() {
  local dir=$1
  host=failed
  clusters+=("$dir")
  pg_start_free "$dir" fast || return 0
  PGOPTIONS='-c client_min_messages=warning' pg_create_schema_db qel >/dev/null
  rm -f "$work/server.out" "$work/server.err"  # no listening line of the server before
  env -i "${clean_server_env[@]}" QEL_DATABASE_URL="postgresql://qel_app@$(pg_url_host "$dir"):$PGPORT/qel" \
    QEL_BIND=127.0.0.1:0 "$server_binary" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  local _ address
  for _ in $(seq 1 150); do
    grep -q 'listening on ' "$work/server.err" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  # Serving once /health answers (the listening line comes a moment before the
  # server takes over SIGINT); then it ends on SIGINT with status 0.
  address=$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$work/server.err" 2>/dev/null | head -n 1)
  local answered=""
  for _ in $(seq 1 100); do
    [ -n "$address" ] && curl -sf -o /dev/null --max-time 2 "http://$address/health" && answered=1 && break
    sleep 0.1
  done
  [ -n "$answered" ] || address=""
  # A server that never served may not end on SIGINT yet.
  if [ -n "$answered" ]; then kill -INT "$server_pid" 2>/dev/null || true; else kill -KILL "$server_pid" 2>/dev/null || true; fi
  local status=0
  wait "$server_pid" || status=$?
  server_pid=""
  [ -n "$address" ] && ((status == 0)) || { echo "server: status $status" >&2; cat "$work/server.err" >&2; return 0; }
  host=$(pg_host "$dir")
}

# A short folder: the socket there, and the server over it.
short=$work/pg
start_and_serve "$short"
check "a short folder holds the socket ($host)" is "$host" "$short"
check "psql reaches the socket" is "$("$PG_BIN/psql" -X -h "$host" -p "$PGPORT" -U postgres -d qel -Atc 'SELECT 1' 2>&1)" 1
check "the URL host is the folder, percent-encoded" is "$(pg_url_host "$short")" "${short//\//%2F}"
pg_stop "$short"

# A folder too deep for a socket: the cluster still starts, on TCP alone.
deep=$work/$(printf 'p%.0s' {1..90})
start_and_serve "$deep"
check "a deep folder falls back to 127.0.0.1 ($host)" is "$host" 127.0.0.1
check "no socket file in the deep folder" test -z "$(find "$deep" -maxdepth 1 -name '.s.PGSQL.*' -print -quit)"

((failures == 0)) || { echo "$failures checks failed" >&2; exit 1; }
