#!/bin/sh
# The component's executable exports TarnbyEntry and nothing else, and finds
# its framework libraries from where it is installed.
set -eu
exe=$1
defined=$(nm -D --defined-only "$exe" | awk '{print $NF}' | sort -u)
if [ "$defined" != "TarnbyEntry" ]; then
  echo "exported symbols other than TarnbyEntry:" >&2
  echo "$defined" >&2
  exit 1
fi
if ! readelf -d "$exe" | grep -E 'R(UN)?PATH' | grep -qF '$ORIGIN/../../../..'; then
  echo "no \$ORIGIN/../../../.. run path:" >&2
  readelf -d "$exe" | grep -E 'R(UN)?PATH' >&2 || true
  exit 1
fi
if ldd "$exe" | grep -q 'not found'; then
  echo "unresolved libraries:" >&2
  ldd "$exe" >&2
  exit 1
fi
