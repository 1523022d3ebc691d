#!/usr/bin/env bash
# Checks what the built plug-in shows the dynamic loader: the symbols it
# exports, the libraries it needs, its load segments, relocation hardening
# and NODELETE, and that it imports no logging or file function.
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

# The host SDK by its name, as the app ships it beside the plug-in, and no
# logging library.
needed=$("$readelf" -W -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -qx "$host_library" <<<"$needed" || fail "does not need $host_library (needs: $(echo $needed))"
for n in $needed; do
  case $n in
    */*) fail "needs $n by path" ;;
    liblog.so*) fail "needs $n" ;;
  esac
done

# Every load segment on a 16 KB boundary, in the file as in memory, so the
# library loads on devices with 16 KB pages.
while read -r type offset vaddr align; do
  [ "$type" = LOAD ] || continue
  ((align % 16384 == 0)) || fail "PT_LOAD aligned to $align"
  ((offset % 16384 == vaddr % 16384)) || fail "PT_LOAD at offset $offset, address $vaddr"
done < <("$readelf" -W -l "$lib" | awk '$1 == "LOAD" { print $1, $2, $3, $NF }')

# Full RELRO: a read-only-after-relocation segment and every symbol bound at
# load time.
# (Read whole first: grep -q stops early, and pipefail would count readelf's
# broken pipe as a miss.)
segments=$("$readelf" -W -l "$lib")
dynamic=$("$readelf" -W -d "$lib")
grep -q GNU_RELRO <<<"$segments" || fail "no GNU_RELRO segment"
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "not linked with -z now"

# Never unmapped once loaded: the host keeps the factory and the objects it
# made after the VM unloads the library. (GNU readelf prints "(FLAGS_1)
# Flags: NOW NODELETE", llvm-readelf "FLAGS_1 NOW NODELETE".)
grep -Eq 'FLAGS_1.*[[:space:]]NODELETE([[:space:]]|$)' <<<"$dynamic" || fail "not linked with -z nodelete"

# The library logs nothing and writes no file: none of these may be imported.
# What the C++ runtime needs (allocation, exceptions, string and container
# helpers, mutexes) is not in the list.
forbidden=(
  __android_log_print __android_log_vprint __android_log_write
  __android_log_buf_print __android_log_buf_write __android_log_assert
  __android_log_is_loggable
  syslog vsyslog openlog __syslog_chk __vsyslog_chk
  printf vprintf fprintf vfprintf dprintf vdprintf puts fputs fputc putc
  putchar fwrite perror __printf_chk __fprintf_chk __vprintf_chk
  __vfprintf_chk __dprintf_chk __vdprintf_chk
  fopen fopen64 freopen freopen64 fdopen open open64 openat openat64
  __open_2 __open64_2 __openat_2 creat creat64 write pwrite pwrite64 writev
  mkstemp mkstemp64 tmpfile tmpfile64 rename unlink remove mkdir
  stdout stderr
  _ZSt4cout _ZSt4cerr _ZSt4clog _ZNSt3__14coutE _ZNSt3__14cerrE _ZNSt3__14clogE
  _ZNSt14basic_ofstreamIcSt11char_traitsIcEEC1EPKcSt13_Ios_Openmode
  _ZNSt7__cxx1114basic_ofstreamIcSt11char_traitsIcEEC1EPKcSt13_Ios_Openmode
)
imported=$("$readelf" -W --dyn-syms "$lib" |
  awk '$1 ~ /^[0-9]+:$/ && $7 == "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u)
for sym in "${forbidden[@]}"; do
  grep -qx "$sym" <<<"$imported" && fail "imports $sym"
done
# No text of a logging API at all, whatever way it would be reached.
grep -qa -e __android_log -e liblog.so "$lib" && fail "contains the text of the Android log API"

((failures == 0)) || { echo "$failures problem(s) in $lib"; exit 1; }
echo "ok: $lib exports $(echo $exported), needs $host_library, 16 KB segments, full RELRO, NODELETE, no logging or file imports"
