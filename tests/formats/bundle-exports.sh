#!/bin/sh
# Each bundle is its module and its data: no other library inside it, none
# of the framework stand-ins' names needed from outside, and only the
# format's entry points in the module's dynamic symbol table. The LV2 GUI
# module is checked the same way; the editor it runs (editor/) is a program
# of its own with its own libraries, never loaded into the host's process.
set -eu
stage=$1
status=0
check() {
  bundle=$1 module=$2 expected=$3 also=${4:-}
  extra=$(find "$bundle" -name '*.so*' ! -path "$module" ! -path "$also" ! -path "$bundle/editor/*" ! -path "$bundle/Contents/Resources/editor/*")
  if [ -n "$extra" ]; then
    echo "FAIL $bundle carries other libraries: $extra"; status=1
  fi
  needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
           grep -E '^lib(CoreFoundation|AudioUnit|AudioToolbox|AppKitGlue)\.' || true)
  if [ -n "$needed" ]; then
    echo "FAIL $module needs $needed"; status=1
  fi
  exported=$(nm -D --defined-only "$module" | awk '{ print $3 }' | sort | tr '\n' ' ')
  if [ "$exported" != "$expected " ]; then
    echo "FAIL $module exports: $exported (expected: $expected)"; status=1
  else
    echo "ok   $module exports: $exported"
  fi
}
check "$stage/lib/lv2/Tarnby.lv2" "$stage/lib/lv2/Tarnby.lv2/Tarnby.so" "lv2_descriptor" \
  "$stage/lib/lv2/Tarnby.lv2/Tarnby_ui.so"
check "$stage/lib/lv2/Tarnby.lv2" "$stage/lib/lv2/Tarnby.lv2/Tarnby_ui.so" "lv2ui_descriptor" \
  "$stage/lib/lv2/Tarnby.lv2/Tarnby.so"
check "$stage/lib/vst3/Tarnby.vst3" "$stage/lib/vst3/Tarnby.vst3/Contents/x86_64-linux/Tarnby.so" \
  "GetPluginFactory ModuleEntry ModuleExit"
check "$stage/lib/clap/Tarnby.clap" "$stage/lib/clap/Tarnby.clap" "clap_entry"
exit $status
