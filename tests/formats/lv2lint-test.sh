#!/bin/sh
# lv2lint on the LV2 bundle as `cmake --install` puts it, with lv2lint.so
# preloaded so that run() is checked for allocations and system calls. Every
# FAIL fails the test; a WARN fails it unless it is one the README's plug-in
# section explains (listed below); the run-time checks must have passed.
# First the same run on CANARY, a plug-in that allocates and makes a system
# call in run(), must fail both checks: else they do not work here.
# Usage: lv2lint-test.sh LV2LINT_BUILD_DIR BUILD_DIR CANARY_BUNDLE
set -eu
lint=$1
build=$2
canary=$3
for f in "$lint/lv2lint.bin" "$lint/lv2lint.so"; do
  [ -f "$f" ] || { echo "FAIL: $f not built"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
bundle=$work/prefix/lib/lv2/Tarnby.lv2
uri=$(sed -n 's/^<\([^>]*\)>$/\1/p' "$bundle/manifest.ttl" | head -n 1)
[ -n "$uri" ] || { echo "FAIL: no plug-in named in $bundle/manifest.ttl"; exit 1; }

# lv2lint's tracing waits for the process that instantiated the plug-in to
# end, which a thread the plug-in started and left running holds up for ever.
lint() {
  LV2_PATH=/usr/lib/lv2 timeout 120 env LD_PRELOAD="$lint/lv2lint.so" \
    "$lint/lv2lint.bin" -S all -I "$1/" "$2" > "$3" 2>&1
}

status=0
lint "$canary" urn:tarnby:test:lint-canary "$work/canary" || status=$?
[ $status -ne 124 ] || { cat "$work/canary"; echo "FAIL: lv2lint did not finish on the canary"; exit 1; }
for check in 'Plugin Run' 'Plugin Syscall'; do
  if ! grep -q "\[FAIL\] *$check\$" "$work/canary"; then
    cat "$work/canary"
    echo "FAIL: lv2lint passed the canary's '$check': its run() checks do not work here"
    exit 1
  fi
done
echo "ok   the canary fails 'Plugin Run' and 'Plugin Syscall'"

status=0
lint "$bundle" "$uri" "$work/out" || status=$?
cat "$work/out"
if [ $status -eq 124 ]; then
  echo "FAIL: lv2lint did not finish within 120 s"
  exit 1
fi

# The WARNs the README explains, by check name.
explained='Plugin Author Email'
result=0
if grep -q '\[FAIL\]' "$work/out"; then
  echo "FAIL: lv2lint reports failures"; result=1
fi
grep '\[WARN\]' "$work/out" | sed 's/.*\[WARN\] *//' | while read -r check; do
  case "$explained" in
    *"$check"*) ;;
    *) echo "FAIL: WARN '$check' is not explained in the README"; exit 1 ;;
  esac
done || result=1
for check in 'Plugin Instantiation' 'Plugin Run' 'Plugin Syscall' 'Plugin State Restore'; do
  grep -q "\[PASS\] *$check\$" "$work/out" || { echo "FAIL: no pass of '$check'"; result=1; }
done
[ $status -eq 0 ] || [ $result -ne 0 ] || { echo "FAIL: lv2lint exited with $status"; result=1; }
exit $result
