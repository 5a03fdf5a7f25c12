# Sourced by the server benchmarks: loopback ports for the programs they start,
# and the end of those programs.

# Prints a free loopback port.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_port <port> <bench name>: returns once something listens on the port,
# or ends the bench after about five seconds.
wait_port() {
  for _ in $(seq 1 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "$2 bench: nothing listens on port $1" >&2
  exit 1
}

# stop_pid <pid>: ends a program the bench started (nothing for an empty
# pid) and waits for it.
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
