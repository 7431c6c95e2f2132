# Sourced by scripts/bench: relay rate (pipelined) and relay latency at paced rates, side by side in one run, for
# one SQLite node, one PostgreSQL node, and 1, 2 and 4 nodes clustered on PostgreSQL and Redis, each node on its own
# port. The load generator spreads its sessions over the nodes' ports, so both ends of a pair sit on different
# nodes and every node sends as much as it receives. Two more placements of the pairs over 4 nodes show what the
# share of messages crossing costs: "spread", 3 of 4 pairs across (as users placed at random behind one port
# would be), and "local", every pair within one node (what 4 nodes that share nothing give on this machine). A
# fourth, "placed", connects the pairs as across, but the two ends of a pair list each other, the second end logs
# in after the first, and the nodes place logins by buddies (--place-by-buddies).
# Every configuration gets a fresh database (and an emptied Redis).
# Needs from scripts/bench: $load, $ymsgd, $work, $password, $seconds, ids(), and bench/nodes.sh, bench/services.sh.
cluster_pairs=${BENCH_CLUSTER_PAIRS:-400}
cluster_rates=${BENCH_CLUSTER_RATES:-40000 150000}
cluster_repeat=${BENCH_CLUSTER_REPEAT:-1}
cluster_target_rate=150000 # p99 <= 2 ms is the goal at this rate across the 4-node cluster
# kind:nodes[:placement]; sqlite:2 would be two independent nodes on one file (their cross-node messages go to the
# store). Placements: across (the default), spread (4 nodes), local, placed.
read -r -a cluster_configs <<<"${BENCH_CLUSTER_CONFIGS:-sqlite:1 postgresql:1 cluster:1 cluster:2 cluster:4 cluster:4:spread cluster:4:local cluster:4:placed}"
cluster_pair_gap=0.2 # placed: seconds between the pairs' first ends logging in and their second ends

# User plus system CPU ticks of a process, 0 once it is gone.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# The median of the arguments; "-" without any.
median() {
  (($#)) || { echo -; return; }
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# Pinning: node i on core i, Redis and PostgreSQL on the next core, the load generator on the rest; without enough
# cores nothing is pinned.
cluster_pinning() {
  local ncpu
  ncpu=$(nproc)
  if ((ncpu >= 8)); then
    node_cpus=(0 1 2 3)
    services_cpu=4
    load_cpus=5-$((ncpu - 1))
    cluster_threads=${BENCH_CLUSTER_THREADS:-$((ncpu - 5 < 8 ? ncpu - 5 : 8))}
    echo "pinned (taskset): node i on core i (0-3), Redis and PostgreSQL on core $services_cpu, the load generator" \
      "($cluster_threads threads) on cores $load_cpus of $ncpu"
  else
    node_cpus=("" "" "" "")
    services_cpu=
    load_cpus=
    cluster_threads=${BENCH_CLUSTER_THREADS:-4}
    echo "not pinned: $ncpu cores are too few to give each node its own; load generator $cluster_threads threads"
  fi
}

# The ports as the pairs should use them, for $placement: session i takes the (i mod the list's length)-th. Across,
# pair j sends from node j mod n to node j + 1 mod n; spread keeps one pair in four on its node and sends the other
# three across; local keeps every pair on one node; placed connects as across and leaves the rest to the nodes.
# Every node sends and receives alike.
pair_ports() {
  local j n=${#node_port[@]} p=("${node_port[@]}") list=()
  case $placement in
    spread) list=("${p[0]}" "${p[0]}" "${p[1]}" "${p[2]}" "${p[2]}" "${p[3]}" "${p[3]}" "${p[1]}") ;;
    local) for ((j = 0; j < n; j++)); do list+=("${p[j]}" "${p[j]}"); done ;;
    *) for ((j = 0; j < n; j++)); do list+=("${p[j]}" "${p[(j + 1) % n]}"); done ;;
  esac
  local IFS=,
  echo "${list[*]}"
}

# Runs the load generator on its cores with the run's ports; its output indented, and kept in $work/last.out.
cluster_load() {
  local pin=()
  [[ -n $load_cpus ]] && pin=(taskset -c "$load_cpus")
  printf '%s\n' "$password" | "${pin[@]}" "$load" "$@" --ports "$(pair_ports)" >"$work/last.out" 2>&1 || cluster_status=1
  sed 's/^/    /' "$work/last.out"
}

# The counters a measurement is judged by: CPU ticks of each node, then of Redis, then the commands Redis has
# processed. PostgreSQL's processes are left out: they idle while messages are relayed.
cluster_counters() {
  local n
  for n in "${!node_pid[@]}"; do cpu_ticks "${node_pid[n]}"; done
  cpu_ticks "$(redis_pid)"
  redis-cli -s "$redis_dir/redis.sock" info stats | sed -n 's/^total_commands_processed:\([0-9]*\).*/\1/p'
}

# One line from the counters before and after and the seconds between: each node's and Redis's share of a core,
# and Redis's commands a second.
cluster_usage() { # before-file after-file seconds
  paste "$1" "$2" | awk -v hz="$(getconf CLK_TCK)" -v w="$3" -v nodes=${#node_pid[@]} '
    { d = $2 - $1 }
    NR <= nodes { printf "node%d %.0f %%  ", NR - 1, 100 * d / hz / w; next }
    NR == nodes + 1 { printf "redis %.0f %%, ", 100 * d / hz / w; next }
    { printf "%.0f commands/s", d / w }
    END { print "" }' | sed 's/^/    CPU over the whole run, logins included: /'
}

# Each pair's two ends (sessions 2j and 2j + 1) list each other; straight into the store, as 800 admin commands
# would take longer than the measurement.
pair_buddies() { # database-url accounts
  pg_psql "$1" -c "INSERT INTO buddies (owner_lc, grp, grp_lc, buddy, buddy_lc)
    SELECT o, 'Friends', 'friends', b, b FROM (SELECT format('u%s', lpad(i::text, 5, '0')) AS o,
      format('u%s', lpad((i # 1)::text, 5, '0')) AS b FROM generate_series(0, $2 - 1) AS i) AS pairs"
}

# How many pairs have both ends on one node, from the directory in Redis in the middle of a run.
pairs_together() {
  redis-cli -s "$redis_dir/redis.sock" --raw hgetall ymsgd:sessions | awk '
    NR % 2 { id = $0; next }
    { split($0, f, ":"); node[id] = substr(f[2], 1, f[1]) }
    END {
      for (id in node) if (substr(id, 2) % 2 == 0) { mate = sprintf("u%05d", substr(id, 2) + 1); all++; same += node[mate] == node[id] }
      printf "pairs with both ends on one node, in the middle of the run: %d of %d\n", same, all
    }'
}

# One measurement on fresh nodes (an overload in one must not linger into the next), with the nodes' and Redis's
# usage beside it. The database stays; the cluster's directory in Redis starts empty.
cluster_measure() { # nodes load-args...
  local n t0 t1
  redis_flush
  for ((n = 0; n < $1; n++)); do
    node_start "$n" 0 "${node_cpus[n]}" "${cluster_args[@]}" || return 1
  done
  shift
  cluster_counters >"$work/before"
  t0=$EPOCHREALTIME
  local sampler=
  if [[ $placement == placed ]]; then
    { sleep 3 && pairs_together | sed 's/^/    /' >"$work/together"; } &
    sampler=$!
  fi
  cluster_load "$@"
  t1=$EPOCHREALTIME
  if [[ -n $sampler ]]; then
    wait "$sampler"
    cat "$work/together"
  fi
  cluster_counters >"$work/after"
  cluster_usage "$work/before" "$work/after" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  nodes_stop
}

# kind, nodes and placement of a configuration.
config_parts() {
  local rest
  kind=${1%%:*} rest=${1#*:}
  nodes=${rest%%:*}
  placement=across
  [[ $rest == *:* ]] && placement=${rest#*:}
}

config_name() {
  echo "$kind, $nodes node(s)$([[ $placement != across ]] && echo ", $placement")"
}

cluster_bench() {
  cluster_status=0
  local accounts=$((2 * cluster_pairs))
  cluster_pinning
  pg_start "$work" || return 1
  redis_start "$work" || return 1
  if [[ -n $services_cpu ]]; then
    taskset -a -p -c "$services_cpu" "$(redis_pid)" >/dev/null
    taskset -a -p -c "$services_cpu" "$(head -n 1 "$pg_dir/data/postmaster.pid")" >/dev/null
  fi
  echo "PostgreSQL $(pg_psql "$(pg_url postgres)" -c 'SHOW server_version') (fsync off, Unix socket), $(redis-server --version | cut -d ' ' -f 1-3) (no persistence, Unix socket)"
  echo "$cluster_pairs pairs ($accounts sessions) spread over the nodes' ports, pair ends on different nodes; $seconds s measured a run"
  declare -A relay=() p99=()
  local config kind nodes placement r db rate value run=0
  for ((r = 1; r <= cluster_repeat; r++)); do
    for config in "${cluster_configs[@]}"; do
      config_parts "$config"
      run=$((run + 1))
      if [[ $kind == sqlite ]]; then
        db=$work/cluster$run.db
      else
        db=$(pg_new_database "bench$run") || return 1
      fi
      # shellcheck disable=SC2046
      printf '%s\n' "$password" | "$ymsgd" useradd $(ids u "$accounts") --db "$db" >/dev/null || return 1
      cluster_args=(--db "$db")
      [[ $kind == cluster ]] && cluster_args+=(--cluster "$(redis_url)")
      local logins=()
      if [[ $placement == placed ]]; then
        pair_buddies "$db" "$accounts" || return 1
        cluster_args+=(--place-by-buddies)
        logins=(--pair-gap "$cluster_pair_gap")
      fi
      echo "== $(config_name), run $r of $cluster_repeat"
      cluster_measure "$nodes" relay --pairs "$cluster_pairs" --threads "$cluster_threads" --seconds "$seconds" --window 64 \
        "${logins[@]}"
      value=$(awk '/^relayed IMs delivered per second/ { print $6 }' "$work/last.out")
      relay[$config]+="${value:-0} "
      for rate in $cluster_rates; do
        cluster_measure "$nodes" latency --pairs "$cluster_pairs" --threads "$cluster_threads" --rate "$rate" --seconds "$seconds" \
          "${logins[@]}"
        # Without a sample (nothing arrived) there is no figure.
        value=$(awk '/^latency samples/ { n = $3 } /^relay latency p99 / { v = $4 } END { if (n > 0) print v }' "$work/last.out")
        p99[$config,$rate]+="${value:+$value }"
      done
    done
  done
  pg_stop
  redis_stop

  echo
  echo "== cluster figures$( ((cluster_repeat > 1)) && echo ", medians of $cluster_repeat runs")"
  local header
  header=$(printf '%-30s %14s' configuration "relay msg/s")
  for rate in $cluster_rates; do header+=$(printf ' %16s' "p99 @$rate/s"); done
  echo "$header"
  # shellcheck disable=SC2086
  for config in "${cluster_configs[@]}"; do
    config_parts "$config"
    local line
    line=$(printf '%-30s %14s' "$(config_name)" "$(median ${relay[$config]} | awk '{ print ($1 == "-" ? $1 : sprintf("%.0f", $1)) }')")
    for rate in $cluster_rates; do line+=$(printf ' %13s ms' "$(median ${p99[$config,$rate]:-})"); done
    echo "$line"
  done
  local one four ratio label
  for config in cluster:4 cluster:4:spread cluster:4:placed cluster:4:local; do
    [[ -v relay[cluster:1] && -v relay[$config] ]] || continue
    # shellcheck disable=SC2086
    one=$(median ${relay[cluster:1]}) four=$(median ${relay[$config]})
    ratio=$(awk -v a="$one" -v b="$four" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
    case $config in
      cluster:4) label="relay rate, 4 nodes over 1, all across" ;;
      cluster:4:spread) label="relay rate, 4 nodes over 1, spread" ;;
      cluster:4:placed) label="relay rate, 4 nodes over 1, placed" ;;
      *) label="relay rate, 4 nodes over 1, all local" ;;
    esac
    if [[ $config == cluster:4:local ]]; then
      printf '%-40s %12s x     (what the machine gives nodes sharing nothing)\n' "$label" "$ratio"
    else
      printf '%-40s %12s x     (target >= 3)  %s\n' "$label" "$ratio" \
        "$(awk -v r="$ratio" 'BEGIN { print (r >= 3 ? "ok" : "MISSED") }')"
    fi
  done
  if [[ -v relay[cluster:4] && " $cluster_rates " == *" $cluster_target_rate "* ]]; then
    # shellcheck disable=SC2086
    value=$(median ${p99[cluster:4,$cluster_target_rate]:-})
    printf '%-40s %12s ms    (target <= 2 ms)  %s\n' "p99, 4 nodes at $cluster_target_rate msg/s paced" "$value" \
      "$(awk -v v="$value" 'BEGIN { print (v != "-" && v <= 2 ? "ok" : "MISSED") }')"
  fi
  return "$cluster_status"
}
