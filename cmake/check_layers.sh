#!/bin/sh
# Keeps the layering honest: each folder's sources include only from the
# folders listed for it (all below it), besides its own. The device seam
# (support/vxdev) is the one platform file that may include the simulated
# node. Tests may also include the test kit and the simulated node (it stands
# in for the board). Folders not listed (bench, fuzz, demo) stand on
# everything.
# Usage: check_layers.sh <source dir>; prints each offending line, exits 1.
set -eu
cd "$1"

allowed() {
  case "$1" in
    core) echo "" ;;
    netvar) echo "core" ;;
    records) echo "core netvar" ;;
    sim) echo "core" ;;
    support) echo "core netvar" ;;
    spectra) echo "core netvar support" ;;
    transfer) echo "core netvar support" ;;
    output) echo "core transfer" ;;
    ganil) echo "core netvar support output transfer" ;;
    exec) echo "core netvar support output transfer records" ;;
    readout) echo "core netvar support spectra output transfer ganil exec records" ;;
    merger) echo "core netvar support spectra output transfer exec records" ;;
    control) echo "core netvar support spectra exec records" ;;
    tools) echo "core netvar sim support spectra output transfer ganil exec readout merger control records" ;;
    web) echo "core netvar support spectra output transfer exec control tools records" ;;
    accounting) echo "core netvar sim output control tools records" ;;
    python) echo "core netvar support spectra output control tools records" ;;
    testkit) echo "netvar" ;;
    *) echo "*" ;;
  esac
}

status=0
for dir in */; do
  dir=${dir%/}
  ok=$(allowed "$dir")
  [ "$ok" = "*" ] && continue
  for file in $(find "$dir" -name '*.cpp' -o -name '*.h' | sort); do
    grep -n '^#include "[^"]*/' "$file" | while IFS= read -r line; do
      target=$(printf '%s\n' "$line" | sed 's/^[0-9]*:#include "\([^/"]*\)\/.*/\1/')
      path=$(printf '%s\n' "$line" | sed 's/^[0-9]*:#include "\([^"]*\)".*/\1/')
      [ "$target" = "$dir" ] && continue
      case " $ok " in *" $target "*) continue ;; esac
      case "$file" in
        support/vxdev.*) [ "$target" = sim ] && continue ;;
      esac
      case "$file" in
        */tests/*)
          case "$target" in testkit | sim) continue ;; esac
          ;;
      esac
      echo "$file:${line%%:*}: includes $path, above $dir/"
      echo x >&3
    done 3>&1 >&2 | grep -q x && status=1
  done
done
exit $status
