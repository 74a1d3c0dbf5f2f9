#!/bin/sh
# systemd-analyze verify on every unit of the package, as instances of node
# "lab". UNITDIR holds the units (vxdaq-*@.service), or their templates
# (*.service.in), whose @VXDAQ_BINDIR@ then becomes BINDIR.
#
#   verify_units.sh UNITDIR [BINDIR]
#
# Exit 0 when every unit passes without a message, 1 otherwise, 77 (skipped)
# when systemd-analyze is missing or cannot run here.
set -u
units=$1
bindir=${2:-}
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "skipped: systemd-analyze is not installed"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vxdaq-units.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
found=0
for f in "$units"/vxdaq-*@.service "$units"/vxdaq-*@.service.in; do
    [ -e "$f" ] || continue
    name=$(basename "$f" .in)
    sed "s|@VXDAQ_BINDIR@|$bindir|g" "$f" > "$work/$name"
    found=$((found + 1))
done
if [ "$found" -ne 3 ]; then
    echo "expected the 3 units vxdaq-exec@, vxdaq-web@, vxdaq-sink@ in $units, found $found"
    exit 1
fi
# Whether verify can run at all in this sandbox: a unit with nothing to find fault with.
cat > "$work/vxdaq-probe.service" <<'UNIT'
[Service]
Type=oneshot
ExecStart=/bin/true
UNIT
if ! probe=$(cd "$work" && SYSTEMD_LOG_LEVEL=err systemd-analyze verify --man=no ./vxdaq-probe.service 2>&1); then
    echo "skipped: systemd-analyze verify cannot run here: $probe"
    exit 77
fi
rm "$work/vxdaq-probe.service"
status=0
for f in "$work"/vxdaq-*@.service; do
    instance=$(basename "$f" | sed 's/@\.service$/@lab.service/')
    cp "$f" "$work/$instance"
    out=$(cd "$work" && systemd-analyze verify --man=no "./$instance" 2>&1)
    rc=$?
    # Messages about units of the host (not ours) are not the package's concern.
    ours=$(printf '%s\n' "$out" | grep -i 'vxdaq' || true)
    if [ $rc -ne 0 ] || [ -n "$ours" ]; then
        echo "FAILED $instance (status $rc):"
        printf '%s\n' "$out"
        status=1
    else
        echo "verified $instance"
    fi
    rm "$work/$instance"
done
exit $status
