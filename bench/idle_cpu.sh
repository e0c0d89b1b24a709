#!/usr/bin/env bash
# The CPU share an idle, connected client takes: the program runs against the service
# simulator and the tunnel stand-in (loopback only, as scripts/run does), connects on launch,
# and once it has been up for a while its user and system time are read from /proc once a
# second. It prints the share over the whole stretch and over its quiet seconds alone (away
# from the redials the stand-in causes), beside the figure measured before the work on quiet
# statistics ticks.
#   bench/idle_cpu.sh [--seconds N] [--settle N] [--offscreen] [BUILD_DIR ...]
# --seconds N measures over N seconds (60); --settle N waits N seconds after the connect (15);
# --offscreen paints into Qt's offscreen platform instead of an Xvfb display. Each BUILD_DIR
# (default: build) must hold bin/zorv-vpn, bin/zorv-service-sim and bin/zorv-tunnel-standin;
# several are measured one after the other, for a same-machine comparison.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

seconds=60 settle=15 offscreen=0 builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?--seconds needs a number}; shift ;;
    --settle) settle=${2:?--settle needs a number}; shift ;;
    --offscreen) offscreen=1 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "idle_cpu: unknown option $1" >&2; exit 2 ;;
    *) builds+=("$1") ;;
  esac
  shift
done
[ ${#builds[@]} -gt 0 ] || builds=("$root/build")
for n in "$seconds" "$settle"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "idle_cpu: --seconds and --settle take whole numbers" >&2; exit 2; }
done

readonly kToday="0.52"  # % of one core, measured before the work on quiet statistics ticks
hz=$(getconf CLK_TCK)

pids=()
stop() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
  set +e
  for p in "${pids[@]}"; do stop "$p"; done
  pids=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The program first: on its way out it may start the stand-in again to stop the tunnel. The
# stand-in outlives it; its pid sits beside its socket.
end_run() {
  stop "$2"
  if [ -f "$1/standin.sock.pid" ]; then stop "$(cat "$1/standin.sock.pid")"; fi
  cleanup
}

# user + system clock ticks of a process, all its threads included
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Runs one build; prints its share of one core in percent.
measure() {
  local build=$1 bin=$1/bin
  for b in zorv-vpn zorv-service-sim zorv-tunnel-standin; do
    [ -x "$bin/$b" ] || { echo "idle_cpu: $bin/$b is missing (build it first)" >&2; return 1; }
  done
  local run
  run=$(mktemp -d /tmp/zorv-idle.XXXXXX)
  chmod 700 "$run"

  # A CA of this run and a certificate for every name the simulator serves.
  mkdir -p "$run/tls"
  (
    cd "$run/tls"
    san=()
    while read -r name; do
      if [[ "$name" =~ ^[0-9.]+$ ]]; then san+=("IP:$name"); else san+=("DNS:$name"); fi
    done < <("$bin/zorv-service-sim" --print-names)
    san+=("DNS:localhost" "IP:127.0.0.1")
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zorv idle CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=zorv.example" -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
      "$(IFS=,; echo "${san[*]}")" > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem 2>/dev/null
  )

  "$bin/zorv-service-sim" --cert "$run/tls/server.pem" --key "$run/tls/server.key" \
    > "$run/sim.out" 2> "$run/sim.log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^ready$' "$run/sim.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready$' "$run/sim.out" || { echo "idle_cpu: the simulator did not come up" >&2; cleanup; return 1; }

  (
    export ZORV_LOOPBACK_ONLY=1
    ZORV_NET_MAP="$(sed -n 's/^ZORV_NET_MAP=//p' "$run/sim.out")"
    export ZORV_NET_MAP
    export ZORV_TRUST_CA="$run/tls/ca.pem"
    export XDG_DATA_HOME="$run/home/data" XDG_CONFIG_HOME="$run/home/config" XDG_CACHE_HOME="$run/home/cache"
    export ZORV_STANDIN_SOCKET="$run/standin.sock"
    prefs_dir="$XDG_DATA_HOME/Zorv/Zorv VPN"
    mkdir -p "$prefs_dir" && chmod 700 "$prefs_dir"
    printf '{\n "auto_connect_on_launch": true\n}\n' > "$prefs_dir/preferences.json"
    chmod 600 "$prefs_dir/preferences.json"
    if [ "$offscreen" = 1 ]; then
      export QT_QPA_PLATFORM=offscreen
    else
      export QT_QPA_PLATFORM=xcb DISPLAY="$DISPLAY_FOR_RUN"
    fi
    exec "$bin/zorv-vpn" > "$run/zorv-vpn.log" 2>&1
  ) &
  local vpn=$!
  pids=("$vpn" "${pids[@]}")

  # Up once the program has stored the wish to stay connected, which it does when the
  # platform reports the tunnel connected.
  local prefs="$run/home/data/Zorv/Zorv VPN/preferences.json" up=0
  for _ in $(seq 300); do
    if grep -q '"connect_intent_v1": *true' "$prefs" 2>/dev/null; then up=1; break; fi
    kill -0 "$vpn" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$up" != 1 ]; then
    echo "idle_cpu: $build: the program did not report a connected tunnel (log: $run/zorv-vpn.log)" >&2
    end_run "$run" "$vpn"
    return 1
  fi
  sleep "$settle"
  # One sample a second: CPU ticks so far and the dials so far. The stand-in carries no traffic,
  # so the health probe finds no payload and redials about every 20 s; the seconds around a
  # dial are counted apart from the quiet ones.
  local samples="$run/samples" i
  for i in $(seq 0 "$seconds"); do
    printf '%s %s %s\n' "$(date +%s.%N)" "$(cpu_ticks "$vpn")" \
      "$(grep -c 'TunnelChannel.start() called' "$run/zorv-vpn.log" || true)" >> "$samples"
    [ "$i" -lt "$seconds" ] && sleep 1
  done
  end_run "$run" "$vpn"
  # All seconds; then only those more than 1 s before and 6 s after a dial.
  awk -v hz="$hz" '
    { t[NR] = $1; c[NR] = $2; d[NR] = $3 }
    END {
      for (i = 2; i <= NR; i++) if (d[i] != d[i - 1]) for (j = i - 1; j <= i + 6; j++) busy[j] = 1
      for (i = 2; i <= NR; i++) {
        all_c += c[i] - c[i - 1]; all_t += t[i] - t[i - 1]
        if (!busy[i] && !busy[i - 1]) { q_c += c[i] - c[i - 1]; q_t += t[i] - t[i - 1] }
      }
      quiet = q_t > 0 ? 100 * q_c / hz / q_t : -1
      printf "%.2f %.2f %d %d\n", 100 * all_c / hz / all_t, quiet, q_t, d[NR] - d[1]
    }' "$samples"
}

if [ "$offscreen" != 1 ]; then
  display=""
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  [ -n "$display" ] || { echo "idle_cpu: no free X display number" >&2; exit 1; }
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp > /dev/null 2>&1 &
  xvfb=$!
  trap 'cleanup; kill -TERM $xvfb 2>/dev/null' EXIT
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  export DISPLAY_FOR_RUN="$display"
fi

printf 'Idle CPU of a connected client over %s s (%s; one core = 100%%)\n' "$seconds" \
  "$([ "$offscreen" = 1 ] && echo "offscreen" || echo "Xvfb")"
for b in "${builds[@]}"; do
  b=$(cd "$b" && pwd)
  if out=$(measure "$b"); then
    read -r share quiet quietSeconds dials <<< "$out"
    printf '  %-32s %6s%%   quiet seconds only: %5s%% over %2s s   dials: %s   (figure to beat: %s%%)\n' \
      "$b" "$share" "$quiet" "$quietSeconds" "$dials" "$kToday"
  fi
done
