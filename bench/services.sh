# Sourced by scripts/bench and scripts/load: a PostgreSQL and a Redis of their own on a temporary directory,
# reached only through Unix sockets. As root, PostgreSQL runs as the postgres user (it refuses root); the recipe
# is the end-to-end tests' one: trust on the socket only, no TCP, fsync off.
#   pg_start DIR; url=$(pg_new_database NAME); pg_psql URL SQL; pg_stop
#   redis_start DIR; redis_url; redis_flush; redis_stop
pg_user=ymsgd_bench
pg_dir=
redis_dir=

pg_bindir() {
  local found
  found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [[ -z $found ]] && command -v initdb >/dev/null; then found=$(dirname "$(readlink -f "$(command -v initdb)")"); fi
  [[ -n $found ]] || { echo "PostgreSQL's initdb is not installed (scripts/setup installs postgresql)" >&2; return 1; }
  echo "$found"
}

as_pg_owner() {
  if ((EUID == 0)); then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_start() { # dir: the cluster's data, socket and log go under it
  local bin
  bin=$(pg_bindir) || return 1
  pg_dir=$1/pg
  mkdir -p "$pg_dir/run"
  if ((EUID == 0)); then
    chown -R postgres: "$pg_dir"
    chmod o+x "$1" # the postgres user reaches its directory through this one
  fi
  as_pg_owner "$bin/initdb" -D "$pg_dir/data" -U "$pg_user" --auth-local=trust --auth-host=reject -E UTF8 --no-sync \
    >"$pg_dir/initdb.log" 2>&1 || { cat "$pg_dir/initdb.log" >&2; return 1; }
  as_pg_owner "$bin/pg_ctl" start -w -D "$pg_dir/data" -l "$pg_dir/postgres.log" \
    -o "-c listen_addresses='' -c unix_socket_directories='$pg_dir/run' -c fsync=off" >/dev/null ||
    { cat "$pg_dir/postgres.log" >&2; return 1; }
}

pg_url() { # database
  echo "postgresql:///$1?host=$pg_dir/run&user=$pg_user"
}

pg_psql() { # url sql...: the rows, |-separated
  local url=$1
  shift
  psql -X -A -t -q -v ON_ERROR_STOP=1 -d "$url" "$@"
}

pg_new_database() { # name: creates it and prints its URL
  pg_psql "$(pg_url postgres)" -c "CREATE DATABASE \"$1\"" >/dev/null && pg_url "$1"
}

pg_stop() {
  [[ -n $pg_dir && -f $pg_dir/data/postmaster.pid ]] || return 0
  as_pg_owner "$(pg_bindir)/pg_ctl" stop -w -D "$pg_dir/data" -m fast >/dev/null 2>&1 || true
}

redis_start() { # dir
  redis_dir=$1/redis
  mkdir -p "$redis_dir"
  redis-server --port 0 --unixsocket "$redis_dir/redis.sock" --unixsocketperm 700 --save '' --appendonly no --client-output-buffer-limit 'pubsub 0 0 0' \
    --dir "$redis_dir" --logfile "$redis_dir/redis.log" --pidfile "$redis_dir/redis.pid" --daemonize yes >/dev/null || return 1
  local i
  for ((i = 0; i < 100; i++)); do
    redis-cli -s "$redis_dir/redis.sock" ping >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "redis-server did not start:" >&2
  cat "$redis_dir/redis.log" >&2
  return 1
}

redis_url() {
  echo "unix://$redis_dir/redis.sock"
}

redis_pid() {
  cat "$redis_dir/redis.pid" 2>/dev/null
}

# Between runs: what one run's nodes left in the directory must not reach the next.
redis_flush() {
  redis-cli -s "$redis_dir/redis.sock" flushall >/dev/null
}

redis_stop() {
  [[ -n $redis_dir && -S $redis_dir/redis.sock ]] || return 0
  redis-cli -s "$redis_dir/redis.sock" shutdown nosave >/dev/null 2>&1 || true
}
