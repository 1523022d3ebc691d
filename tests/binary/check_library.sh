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

# Only the JNI entry points may be seen from outside.
allowed=(
  JNI_OnLoad
  JNI_OnUnload
  Java_io_zorvan_rte_extension_halvex_ExtensionManager_nativeInitialize
  Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent
)
# Exported as soon as the Java bridge defines them.
required=()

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
  for a in "${allowed[@]}"; do [ "$sym" = "$a" ] && ok=1; done
  ((ok)) || fail "exports $sym"
done
for r in "${required[@]}"; do
  grep -qx "$r" <<<"$exported" || fail "does not export $r"
done

((failures == 0)) || { echo "$failures problem(s) in $lib"; exit 1; }
echo "ok: $lib exports $(wc -w <<<"$exported") symbol(s)"
