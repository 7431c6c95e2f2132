# Sourced by scripts/bench and scripts/load: ymsgd nodes started, killed and started again on their port.
#   node_start N PORT CPUS ARGS...   ymsgd serve --port PORT ARGS... (PORT 0: a free one; CPUS: a taskset list,
#                                    empty: not pinned); sets node_pid[N] and node_port[N]; log in $work/nodeN.log
#   node_stop N; node_kill N (SIGKILL); nodes_stop
# Needs $ymsgd and $work. Every simulated user comes from loopback, so the per-address limits are out of the way.
declare -a node_pid=() node_port=()

node_start() {
  local n=$1 port=$2 cpus=$3 log=$work/node$1.log
  shift 3
  local pin=()
  [[ -n $cpus ]] && pin=(taskset -c "$cpus")
  local from=1 # where this start's lines begin: a node started again appends to its log
  [[ -f $log ]] && from=$(($(wc -l <"$log") + 1))
  "${pin[@]}" "$ymsgd" serve --port "$port" --prelogin-per-address 1000000 --conns-per-address 1000000 "$@" 2>>"$log" &
  node_pid[n]=$!
  local i found=
  for ((i = 0; i < 200; i++)); do
    found=$(tail -n +"$from" "$log" | sed -n 's/.*listening on .*:\([0-9][0-9]*\).*/\1/p' | head -n 1)
    [[ -n $found ]] && break
    kill -0 "${node_pid[n]}" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -z $found ]]; then
    echo "ymsgd node $n did not start:" >&2
    tail -n +"$from" "$log" >&2
    return 1
  fi
  node_port[n]=$found
}

node_end() { # n signal
  local pid=${node_pid[$1]:-}
  [[ -n $pid ]] || return 0
  kill -"$2" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  node_pid[$1]=
}

node_stop() { node_end "$1" TERM; }
node_kill() { node_end "$1" KILL; }

nodes_stop() {
  local n
  for n in "${!node_pid[@]}"; do node_stop "$n"; done
  node_pid=() node_port=()
}

# The nodes' ports, comma-separated, as ymsg_load --ports takes them.
node_ports() {
  local IFS=,
  echo "${node_port[*]}"
}
