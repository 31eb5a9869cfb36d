#!/bin/sh
# The LV2 bundle as `cmake --install` puts it, against the LV2 schemas that
# lv2-dev installs (lv2_validate): no error and no warning.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
bundle=$prefix/lib/lv2/Tarnby.lv2
[ -f "$bundle/manifest.ttl" ] || { echo "FAIL: no $bundle/manifest.ttl after the install"; exit 1; }
status=0
lv2_validate "$bundle"/*.ttl > "$prefix/out" 2>&1 || status=$?
grep -v '^Skipping file ' "$prefix/out" || true
if [ $status -ne 0 ] || grep -Eiq '^(error|warning)' "$prefix/out"; then
  echo "FAIL: lv2_validate found faults (exit $status)"
  exit 1
fi
