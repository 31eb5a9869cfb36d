#!/bin/sh
# Ardour's VST3 scanner on a copy of Tarnby.vst3: it must find the plug-in,
# and nothing of the plug-in's may complain on stderr while it does.
# Usage: vst3-scan-test.sh SCANNER STAGE
set -eu
scanner=$1
stage=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a "$stage/lib/vst3/Tarnby.vst3" "$work/"
status=0
HOME=$work LD_LIBRARY_PATH=$(dirname "$scanner") timeout 120 "$scanner" -f "$work/Tarnby.vst3" \
  > "$work/out" 2>&1 || status=$?
cat "$work/out"
[ $status -eq 0 ] || { echo "FAIL: the scanner exited with $status"; exit 1; }
grep -q 'Found Plugin: Tarnby' "$work/out" || { echo "FAIL: the scanner did not find Tarnby"; exit 1; }
if grep -v '^\[Info\]' "$work/out" | grep -q .; then
  echo "FAIL: more than the scanner's own lines on its output"
  exit 1
fi
