#!/usr/bin/env bash
# The whole chain from one command, on this machine only (loopback):
#   the stand-in station server (HTTP API, HTTPS API, its own Mosquitto with a
#   TLS listener signed by a throw-away CA, the demo publisher running), the
#   stand-in VPN service, and talvero-scada signed in through a fresh session on
#   its standard input, asked to join the running demo (--join-demo).
#
#   scripts/demo.sh [build-dir] [client arguments...]   e.g. scripts/demo.sh build -geometry 1280x800
#
# The client opens on the administration page and asks for the station's
# second password in "Подключение и Старт клиента • Linux-имитация": type the
# value of TALVERO_DEMO_SECOND (default talvero-demo). Then open «Агрегат ГЭС»:
# live frames from the stand-in's publisher.
#
# Everything lives in a temporary directory; closing the window or Ctrl-C ends
# every process started here. Build first: scripts/build.sh (or the targets
# talvero-scada station-sim vpn-sim gateway-sim).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
[ $# -gt 0 ] && shift
second=${TALVERO_DEMO_SECOND:-talvero-demo}
binary="$build/runner/talvero-scada"
sim="$build/tools/station-sim/station-sim"
vpn="$build/tools/vpn-sim/vpn-sim"
for program in "$binary" "$sim" "$vpn" "$build/tools/gateway-sim/gateway-sim"; do
  [ -x "$program" ] || { echo "missing $program: build first (scripts/build.sh)" >&2; exit 1; }
done

# The stand-in VPN service reports a tunnel whose hub is a private address
# (10.77.0.1), and with the tunnel up the client sends the network grant of an
# access file there. Nothing of the demo may leave this machine, so it runs in
# a network namespace of its own, where that address belongs to the loopback
# interface and gateway-sim answers on it as the hub. Where user namespaces are
# not allowed, the VPN service reports its system component as missing, so no
# tunnel comes up and nothing is addressed to the hub.
vpn_options=()
if [ -z "${TALVERO_DEMO_NAMESPACE:-}" ] && command -v ip > /dev/null &&
  unshare --user --map-root-user --net true 2> /dev/null; then
  exec env TALVERO_DEMO_NAMESPACE=1 unshare --user --map-root-user --net "$0" "$build" "$@"
fi
if [ -n "${TALVERO_DEMO_NAMESPACE:-}" ]; then
  ip link set lo up
  ip addr add 10.77.0.1/32 dev lo
else
  echo "no network namespace for the demo: the stand-in VPN service reports no VPN component" >&2
  vpn_options=(--not-installed)
fi

work=$(mktemp -d)
pids=()
finish() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A CA of this run and a certificate for 127.0.0.1 signed by it.
tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=TALVERO demo CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/ext" -out "$tls/server.pem" 2>/dev/null

http=$(free_port)
https=$(free_port)
mqtt=$(free_port)
mqtt_tls=$(free_port)
"$sim" --port "$http" --mqtt-port "$mqtt" --tls-cert "$tls/server.pem" --tls-key "$tls/server.key" \
  --tls-port "$https" --tls-ca "$tls/ca.pem" --mqtt-tls-port "$mqtt_tls" --demo > "$work/station.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q "station-sim ready" "$work/station.log" && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.1
done
grep -q "station-sim ready" "$work/station.log" || { cat "$work/station.log" >&2; exit 1; }
echo "station: http://127.0.0.1:$http (MQTT TLS 127.0.0.1:$mqtt_tls, demo publisher running)"

# The VPN service where the client looks for it: $HOME/vpn.sock for a HOME
# that ends in /Data.
home="$work/home/Data"
mkdir -p "$home"
"$vpn" --socket "$home/vpn.sock" "${vpn_options[@]}" > "$work/vpn.log" 2>&1 &
pids+=($!)
if [ -n "${TALVERO_DEMO_NAMESPACE:-}" ]; then
  "$build/tools/gateway-sim/gateway-sim" --hub 10.77.0.1 > "$work/gateway.log" 2>&1 &
  pids+=($!)
fi
for _ in $(seq 50); do
  [ -S "$home/vpn.sock" ] && break
  sleep 0.1
done
[ -S "$home/vpn.sock" ] || { cat "$work/vpn.log" >&2; exit 1; }

# A fresh session with the stand-in's initial credentials, and its second
# password set. The token goes to the client through standard input only.
(umask 077 && TALVERO_DEMO_SECOND="$second" python3 - "$http" > "$work/session") <<'PY'
import http.client, json, os, sys
def post(path, body, token=None):
    connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    connection.request("POST", path, json.dumps(body), headers)
    reply = connection.getresponse()
    answer = json.loads(reply.read() or b"{}")
    if reply.status != 200:
        sys.exit("%s: %s" % (path, answer.get("error", reply.status)))
    return answer
token = post("/login", {"username": "admin", "password": "kerbo"})["token"]
post("/setup-secondary", {"admin_password": "kerbo", "password": os.environ["TALVERO_DEMO_SECOND"]}, token)
print(token)
PY

mkdir -p "$work/config/TALVERO"
printf '[General]\nserver_url=http://127.0.0.1:%s\n' "$http" > "$work/config/TALVERO/TALVERO SCADA.conf"
echo "type the second password (TALVERO_DEMO_SECOND, see README) into the join form"
HOME="$home" XDG_CONFIG_HOME="$work/config" \
  "$binary" --admin-session-stdin --join-demo "$@" < "$work/session" &
pids+=($!)
client=$!
status=0
wait "$client" || status=$?
exit "$status"
