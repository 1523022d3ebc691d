#!/usr/bin/env bash
# The demo host's peak memory against the length of a session: one
# recognition whose service answers with a flood of COUNT partial results of
# SIZE bytes (tests/e2e/faulty_server.py), for each COUNT, under a Java
# heap of at most HEAP_MAX (empty: the VM's default). Prints the maximum
# resident set of each run (GNU time); flat in COUNT means nothing keeps
# every event. Everything stays on 127.0.0.1.
#
#   [SIZE=1024] [HEAP_MAX=64m] [HEAP_MIN=...] bench/session_memory.sh BUILD_DIR [COUNT...]
#   (COUNT: 20000 200000 unless given)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: session_memory.sh BUILD_DIR [COUNT...]}
shift
counts=("$@")
size=${SIZE:-1024}
heap_max=${HEAP_MAX-64m}
((${#counts[@]})) || counts=(20000 200000)
demo=$build/tools/demo_host/demo_host
wav=$build/samples/sentence1-16k.wav
[ -x "$demo" ] && [ -f "$wav" ] || { echo "build $build first (demo_host, samples)" >&2; exit 1; }

tmp=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# The interpreter of its first line, which has the websockets module.
/usr/bin/python3 tests/e2e/faulty_server.py >"$tmp/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$tmp/server.out" && break
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$tmp/server.out")
[ -n "$url" ] || { cat "$tmp/server.out" >&2; exit 1; }

printf '%-10s %-14s %s\n' messages "max RSS (MB)" "asr_result events"
for count in "${counts[@]}"; do
  init="{\"appkey\":\"a\",\"secret\":\"s\",\"host\":\"$url/flood-$count-$size\"}"
  /usr/bin/time -v -o "$tmp/time" "$demo" --fast ${heap_max:+--jvm-option -Xmx$heap_max} ${HEAP_MIN:+--jvm-option -Xms$HEAP_MIN} \
    --jvm-option "-Djdk.net.hosts.file=$PWD/tests/e2e/hosts" \
    --wav "$wav" --init-asr "$init" --start-asr '{}' >"$tmp/out" 2>"$tmp/err" ||
    { tail -5 "$tmp/err" >&2; exit 1; }
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/time")
  printf '%-10s %-14s %s\n' "$count" "$((kb / 1024))" "$(grep -c '] asr_result ' "$tmp/out")"
done
