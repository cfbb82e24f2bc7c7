#!/usr/bin/env bash
# Builds voipd optimised (build/run) and runs it on a default configuration in a unit sandbox
# of its own, with fake-ui printing every request the daemon sends to the user interface.
# Asks "/talk/version" to show it is alive, then runs until Ctrl-C.
#
#   scripts/run.sh [--for SECONDS]     (needs root: it creates namespaces)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/run"
FOR=""
while [ $# -gt 0 ]; do
  case "$1" in
    --for) FOR="${2:?--for needs a number of seconds}"; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "run.sh: needs root (network and mount namespaces)" >&2
  exit 1
fi

"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DORVIK_SANITIZE=OFF -DORVIK_TESTS=OFF \
  -DORVIK_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target voipd orvik-sandbox omsg-send fake-ui >/dev/null

UNIT=$(mktemp -d /tmp/orvik-unit-XXXXXX)
echo "run.sh: unit root $UNIT (its /var and /orvik)"
SANDBOX="$BUILD/tools/orvik-sandbox"

# fake-ui in the background inside the unit, voipd in the foreground (same pid as the sandbox).
"$SANDBOX" --root "$UNIT" -- sh -c '
  "$1/tools/fake-ui" --record "$2/ui.jsonl" & echo $! > "$2/ui.pid"
  sleep 0.3
  exec "$1/daemon/voipd"' sh "$BUILD" "$UNIT" &
DAEMON=$!

stop_unit() {
  trap - INT TERM
  kill -TERM "$DAEMON" 2>/dev/null || true
  wait "$DAEMON" 2>/dev/null || true
  [ -s "$UNIT/ui.pid" ] && kill "$(cat "$UNIT/ui.pid")" 2>/dev/null || true
  echo "run.sh: stopped; crash log and files remain under $UNIT"
}
trap 'stop_unit; exit 0' INT TERM

alive=""
for _ in $(seq 50); do
  if reply=$("$SANDBOX" --join "$DAEMON" -- "$BUILD/tools/omsg-send" /talk/version 2>/dev/null); then
    alive=1
    break
  fi
  kill -0 "$DAEMON" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$alive" ]; then
  echo "run.sh: voipd did not answer /talk/version" >&2
  stop_unit
  exit 1
fi
echo "run.sh: /talk/version ->"
echo "$reply"

if [ -n "$FOR" ]; then
  sleep "$FOR" &
  wait $! || true
  stop_unit
  exit 0
fi
echo "run.sh: running; Ctrl-C stops"
wait "$DAEMON" || true
[ -s "$UNIT/ui.pid" ] && kill "$(cat "$UNIT/ui.pid")" 2>/dev/null || true
