#!/usr/bin/env bash
# README command 1: runs a recognition session and an evaluation session
# through the plug-in, offline, and shows the events. Extra arguments go to
# the demo host (e.g. --fast).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build/demo
mkdir -p "$build"
echo "== building the plug-in, the Java layer, the demo host and the samples"
cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target demo_host halvex_samples -j "$(nproc)" >"$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }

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
summary() {  # key, member, type: the member of the last such event of that type
  /usr/bin/python3 -c '
import json, sys
key, name, kind = sys.argv[1], sys.argv[2], sys.argv[3]
found = None
for line in sys.stdin:
    head, _, rest = line.partition("] ")
    if head.startswith("[") and rest.startswith(key + " "):
        value = json.loads(rest[len(key) + 1:])
        if value.get("type") == kind:
            found = value.get(name)
print(found)' "$@"
}

echo
echo "== recognition: $(sed -n 1p tools/samples/sentences.txt)"
"$demo" --session tools/demo_host/sessions/recognition.json \
  --host "ws://127.0.0.1:$port/v1/ws?" --wav "$build/samples/sentence1-16k.wav" "$@" | tee "$build/recognition.log"
# Only a final answer is a transcript (a failed session stops the script
# before this: the demo host exits 5).
echo "transcript: $(summary asr_result text final <"$build/recognition.log")"

echo
echo "== evaluation: $(sed -n 2p tools/samples/sentences.txt)"
"$demo" --session tools/demo_host/sessions/evaluation.json \
  --host "ws://127.0.0.1:$port/ws/eval/" --wav "$build/samples/sentence2-16k.wav" "$@" | tee "$build/evaluation.log"
echo "score: $(summary eval_result score result <"$build/evaluation.log")"
echo
