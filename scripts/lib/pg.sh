# Private PostgreSQL clusters for the run and the tests (sourced by scripts/).
# PostgreSQL refuses to run as root: as root, the cluster runs as the `postgres`
# system user and its folder belongs to that user.

PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
QEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# pg_start DIR PORT: initialise DIR if needed and start a cluster on 127.0.0.1:PORT.
pg_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    pg_as_owner "$PG_BIN/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C.UTF-8 \
      --auth-local=trust --auth-host=trust >"$dir/initdb.log" 2>&1
  fi
  pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1,::1 -c max_connections=400 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >/dev/null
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
