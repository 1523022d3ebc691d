#!/usr/bin/env bash
# Checks what the built plug-in shows the dynamic loader: the symbols it
# exports and the libraries it needs.
#
#   check_library.sh [--readelf PROGRAM] LIBRARY
set -euo pipefail

readelf=readelf
if [ "${1:-}" = "--readelf" ]; then
  readelf=$2
  shift 2
fi
lib=${1:?usage: check_library.sh [--readelf PROGRAM] LIBRARY}

# The JNI entry points, and nothing else, are seen from outside.
exports=(
  JNI_OnLoad
  JNI_OnUnload
  Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize
  Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent
)
# The host SDK, which the library registers itself with at load.
host_library=libzorvan-rtc-sdk-jni.so

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Defined global and weak dynamic symbols, without version suffixes.
# readelf reads any ELF target, so this also works on cross builds.
exported=$("$readelf" -W --dyn-syms "$lib" |
  awk '$1 ~ /^[0-9]+:$/ && ($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" { sub(/@.*/, "", $8); print $8 }' |
  sort -u)

for sym in $exported; do
  ok=0
  for e in "${exports[@]}"; do [ "$sym" = "$e" ] && ok=1; done
  ((ok)) || fail "exports $sym"
done
for e in "${exports[@]}"; do
  grep -qx "$e" <<<"$exported" || fail "does not export $e"
done

needed=$("$readelf" -W -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -qx "$host_library" <<<"$needed" || fail "does not need $host_library (needs: $(echo $needed))"

((failures == 0)) || { echo "$failures problem(s) in $lib"; exit 1; }
echo "ok: $lib exports $(echo $exported) and needs $host_library"
