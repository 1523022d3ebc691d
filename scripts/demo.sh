#!/usr/bin/env bash
# README command 1: runs a recognition session and an evaluation session
# through the plug-in, offline, and shows the events. Extra arguments go to
# the demo host (e.g. --fast).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo

build=build/demo
jobs=${JOBS:-$(nproc)}
mkdir -p "$build"

# A long step prints one line as it starts and one as it ends; its output is
# kept in a log and shown only when it fails.
step() {  # what, log, command...
  local what=$1 log=$2 start=$SECONDS
  shift 2
  echo "== $what"
  "$@" >"$log" 2>&1 || { cat "$log"; echo "== failed: $what (log: $log)" >&2; exit 1; }
  echo "== done in $((SECONDS - start)) s"
}
configure_and_build() {
  # Benchmarks off: they are not part of the demo and need a package of their own.
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVEX_BUILD_BENCHMARKS=OFF &&
    cmake --build "$build" --target demo_host -j "$jobs"
}
step "building the plug-in, the Java layer and the demo host in $build" "$build/build.log" configure_and_build
step "speaking the samples (espeak-ng, sox)" "$build/samples.log" \
  cmake --build "$build" --target halvex_samples -j "$jobs"

echo "== starting the offline speech services"
# Debian's Python: it has the websockets and pocketsphinx modules.
server_out=$(mktemp)
/usr/bin/python3 tools/speech_server/speech_server.py --port 0 >"$server_out" &
server=$!
stop_server() {
  kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -f "$server_out"
  echo "== speech services stopped"
}
trap stop_server EXIT
for _ in $(seq 100); do
  grep -q listening "$server_out" && break
  kill -0 "$server" 2>/dev/null || { echo "the speech services did not start" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/^listening on ws:\/\/127.0.0.1://p' "$server_out")
[ -n "$port" ] || { echo "the speech services reported no port" >&2; exit 1; }
echo "listening on 127.0.0.1:$port"

demo=$build/tools/demo_host/demo_host

echo
echo "== recognition: $(sed -n 1p tools/samples/sentences.txt)"
"$demo" --session tools/demo_host/sessions/recognition.json \
  --host "ws://127.0.0.1:$port/v1/ws?" --wav "$build/samples/sentence1-16k.wav" "$@"

echo
echo "== evaluation: $(sed -n 2p tools/samples/sentences.txt)"
"$demo" --session tools/demo_host/sessions/evaluation.json \
  --host "ws://127.0.0.1:$port/ws/eval/" --wav "$build/samples/sentence2-16k.wav" "$@"
echo
