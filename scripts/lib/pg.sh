# Private PostgreSQL clusters for the run and the tests (sourced by scripts/).
# PostgreSQL refuses to run as root: as root, the cluster runs as the `postgres`
# system user and its folder belongs to that user.

PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
QEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# The first port of the kernel's ephemeral range, from which outgoing
# connections take their local ports: a cluster listening there can find its
# port taken by any connection of the machine.
pg_ephemeral_low() {
  local low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  echo "${low:-32768}"
}

# The run cluster's preferred port, when it lies below the ephemeral range.
PG_RUN_PORT=25432

# pg_port_usable PORT: true when PORT lies below the ephemeral range.
pg_port_usable() {
  local port=$1
  [[ $port =~ ^[0-9]+$ ]] && ((port >= 1024 && port < $(pg_ephemeral_low)))
}

# A port below the ephemeral range that nothing on 127.0.0.1 listens on now.
pg_free_port() {
  local low high p
  read -r high _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || high=32768
  high=$((${high:-32768} - 1))
  low=10000
  ((high - low >= 100)) || low=1024
  ((high > low)) || return 1
  local i
  for ((i = 0; i < 200; i++)); do
    p=$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# pg_socket_dir DIR: DIR, when it can hold the cluster's Unix-domain socket
# DIR/.s.PGSQL.PORT; fails otherwise. A socket's path is limited to 107 bytes
# (sun_path), and a clone in a deep folder would pass it: such a cluster gets no
# socket and is reached over TCP on 127.0.0.1 only. DIR must also stay one item
# of a list (no comma), one word of pg_ctl's options and plain in a URL.
pg_socket_dir() {
  local dir=$1
  ((${#dir} <= 80)) && [[ $dir == /* && $dir =~ ^[A-Za-z0-9/._-]+$ ]] && echo "$dir"
}

# pg_host DIR: where clients reach the running cluster of DIR: the socket
# directory it serves (from its postmaster.pid), else 127.0.0.1.
pg_host() {
  local socket
  socket=$(sed -n 5p "$1/data/postmaster.pid" 2>/dev/null || true)
  if [[ $socket == /* ]]; then echo "$socket"; else echo 127.0.0.1; fi
}

# pg_url_host DIR: pg_host as the host of a postgresql:// URL (a socket
# directory percent-encoded).
pg_url_host() {
  local host
  host=$(pg_host "$1")
  echo "${host//\//%2F}"
}

# pg_start DIR PORT [fast]: initialise DIR if needed and start a cluster that
# listens on 127.0.0.1:PORT only (and on its socket in DIR, see pg_socket_dir),
# so a port someone else holds fails the start
# (status 2) instead of leaving a cluster reachable on another address; any
# other failure is status 1, with the end of DIR/server.log shown.
# The cluster keeps PostgreSQL's durable defaults (fsync, synchronous_commit,
# full_page_writes): a commit that was acknowledged survives a crash.
# `fast` turns them off, for a throwaway cluster whose data nobody keeps.
pg_start() {
  local dir=$1 port=$2 mode=${3:-durable}
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    pg_as_owner "$PG_BIN/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C.UTF-8 \
      --auth-local=trust --auth-host=trust >"$dir/initdb.log" 2>&1
  fi
  local socket
  socket=$(pg_socket_dir "$dir") || socket="''"
  local options="-p $port -k $socket -c listen_addresses=127.0.0.1 -c max_connections=400"
  [ "$mode" = fast ] && options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  local before=0
  [ -f "$dir/server.log" ] && before=$(wc -l <"$dir/server.log")
  if pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$options" start >/dev/null 2>&1
  then
    return 0
  fi
  local log
  log=$(tail -n +"$((before + 1))" "$dir/server.log" 2>/dev/null)
  if grep -q 'could not bind IPv4 address.*Address already in use\|could not create any TCP/IP sockets' <<<"$log"; then
    return 2
  fi
  printf '%s\n' "$log" | tail -n 20 >&2
  return 1
}

# pg_start_free DIR [fast]: pg_start on a free port, trying another when the
# chosen one was taken meanwhile; sets PGPORT.
pg_start_free() {
  local dir=$1 mode=${2:-durable} port status
  for _ in 1 2 3 4 5; do
    port=$(pg_free_port) || break
    status=0
    pg_start "$dir" "$port" "$mode" || status=$?
    if ((status == 0)); then PGPORT=$port; return 0; fi
    ((status == 2)) || return 1
  done
  echo "no free port below $(pg_ephemeral_low) for PostgreSQL" >&2
  return 1
}

# True when the cluster of DIR runs (its postmaster.pid names a live postmaster).
pg_running() {
  pg_as_owner "$PG_BIN/pg_ctl" -D "$1/data" status >/dev/null 2>&1
}

# pg_run_cluster DIR PORTFILE: starts or reuses the durable cluster of DIR on
# the port remembered in PORTFILE and sets PGPORT. A running cluster that is
# not reachable on 127.0.0.1 at its port, or runs without the durable settings,
# is restarted. A remembered port that is taken or lies in the ephemeral range
# is given up, with a word to the user, for a free one, which is remembered.
pg_run_cluster() {
  local dir=$1 portfile=$2 port
  if pg_running "$dir"; then
    port=$(sed -n 4p "$dir/data/postmaster.pid")
    local ok
    ok=$(PGPORT=$port pg_psql postgres -Atc "SELECT current_setting('data_directory') = '$dir/data'
           AND current_setting('fsync') = 'on' AND current_setting('synchronous_commit') <> 'off'
           AND current_setting('full_page_writes') = 'on' AND current_setting('listen_addresses') = '127.0.0.1'" \
           2>/dev/null || true)
    if [ "$ok" = t ] && pg_port_usable "$port"; then
      PGPORT=$port
      echo "$port" >"$portfile"
      return 0
    fi
    echo "scripts/run: restarting the cluster under $dir (it ran without durable settings, or not on 127.0.0.1:$port only)" >&2
    pg_stop "$dir"
  fi
  port=$(cat "$portfile" 2>/dev/null || echo "$PG_RUN_PORT")
  if ! pg_port_usable "$port"; then
    echo "scripts/run: port $port of $portfile is not below the kernel's ephemeral range" \
      "($(pg_ephemeral_low) and up); choosing another" >&2
    port=$PG_RUN_PORT
    pg_port_usable "$port" || port=$(pg_free_port) || { echo "scripts/run: no free port" >&2; return 1; }
  fi
  local status=0
  pg_start "$dir" "$port" || status=$?
  if ((status == 2)); then
    echo "scripts/run: port $port on 127.0.0.1 is taken by another program; choosing another" >&2
    pg_start_free "$dir" || return 1
    port=$PGPORT
    echo "scripts/run: the cluster now listens on port $port (remembered in $portfile)" >&2
  elif ((status != 0)); then
    return 1
  fi
  PGPORT=$port
  echo "$port" >"$portfile"
}

pg_stop() {
  local dir=$1
  [ -f "$dir/data/postmaster.pid" ] || return 0
  pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

# psql as the superuser against database $1 on port $PGPORT.
pg_psql() {
  local db=$1; shift
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PGPORT" -U postgres -d "$db" "$@"
}

# pg_create_schema_db NAME: the roles (once per cluster) and a database NAME owned
# by the owner role with every migration applied in order, as the owner role.
pg_create_schema_db() {
  local name=$1
  pg_psql postgres -f "$QEL_ROOT/db/roles.sql" >/dev/null
  pg_psql postgres -c "DROP DATABASE IF EXISTS $name" -c "CREATE DATABASE $name OWNER qel_owner" >/dev/null
  local f
  for f in "$QEL_ROOT"/db/migrations/*.sql; do
    [ -e "$f" ] || continue
    PGOPTIONS='-c client_min_messages=warning' pg_psql "$name" -c "SET ROLE qel_owner" -f "$f" >/dev/null
  done
}
