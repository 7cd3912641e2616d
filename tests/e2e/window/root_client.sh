# Shared steps of the window tests that run the client as root in the
# connect namespaces. Sourced after lib.sh.
DATA=$XDG_CONFIG_HOME/Korvo
# The client is started directly: it is its own process.
client_pid() { echo "$CLIENT"; }

# Starts the client and waits for its window and port, which are read once
# with its key, so that requests go out at once.
start_root_client() {
  start_client
  wait_for 90 has_window || fail "no visible window"
  wait_for 60 has_port || fail "not listening"
  PORT=$(client_port)
  KEY=$(cat "$DATA/local-key")
}

api() { # METHOD PATH [BODY [TOKEN]]
  curl -s --max-time 60 -X "$1" -H "X-Korvo-Key: $KEY" \
    -H 'Content-Type: application/json' ${4:+-H "Authorization: Bearer $4"} \
    ${3:+--data "$3"} "http://127.0.0.1:$PORT$2"
}
state() { api GET /local/state | sed -n 's/.*"state":"\([a-z]*\)".*/\1/p'; }
# The running core: the client's child that runs a configuration.
core() { pgrep -P "$CLIENT" -f -- ' run -c ' | head -1; }
