# Sourced by the client benchmarks: a quillbeckd on a free loopback port with
# an admin token and a Varn bucket on moto, and whole-file builds published
# through its routes. Needs WORK, PY and DAEMON; the caller's cleanup stops
# DAEMON_PID and the moto server in $WORK/moto.

# Sets ENDPOINT, DATA, TOKEN, SERVER, AUTH and DAEMON_PID.
start_team_server() {
  "$PY" testing/moto_fixture.py start "$WORK/moto" >/dev/null
  ENDPOINT=$(cat "$WORK/moto/endpoint")
  "$PY" testing/s3util.py "$ENDPOINT" bench mb
  DATA=$WORK/data
  "$DAEMON" user create bench --role admin --data-dir "$DATA" >/dev/null
  TOKEN=$("$DAEMON" token create bench-token --user bench --data-dir "$DATA" | awk 'NF == 1 {print $1}' | tail -1)
  printf '{"endpoint":"%s","region":"us-east-1","bucket":"bench","access_key":"test","secret_key":"test"}\n' \
    "$ENDPOINT" >"$DATA/varn.json"
  local port
  port=$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$DAEMON" --bind 127.0.0.1 --port "$port" --data-dir "$DATA" --rate-limit off >"$WORK/daemon.log" 2>&1 &
  DAEMON_PID=$!
  SERVER=http://127.0.0.1:$port
  for _ in $(seq 100); do curl -sf "$SERVER/api/version" >/dev/null && break; sleep 0.1; done
  AUTH="Authorization: Bearer $TOKEN"
}

# publish_whole_file_build <channel> <build> <folder>: uploads every file of
# the folder (flat), finalises the build and promotes it on a new channel.
publish_whole_file_build() {
  curl -sf -X POST -H "$AUTH" "$SERVER/api/channels/$1" >/dev/null
  local f
  for f in "$3"/*; do
    curl -sf -T "$f" -H "$AUTH" "$SERVER/api/builds/$2/files?path=$(basename "$f")" >/dev/null
  done
  curl -sf -X POST -H "$AUTH" "$SERVER/api/builds/$2/finalize" >/dev/null
  curl -sf -X POST -H "$AUTH" "$SERVER/api/channels/$1/promote?build=$2" >/dev/null
}
