#!/bin/sh
# Checks the Debian package `make package` built in BUILD/package: its
# contents and control data, lintian (errors fail, warnings are listed), then
# the package unpacked into a scratch root and used from there with no build
# tree on the PATH: the README's readout walkthrough with the installed
# programs, the Python module imported from the installed location, the
# units through systemd-analyze verify, and a node configuration applied on
# a simulated node by the installed vxdaq-node.
#
#   packaging/check-package.sh [BUILD]        (after `make package`)
set -eu
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
deb=$(ls -t "$build"/package/vxdaq_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "check-package: no package in $build/package (make package)"; exit 1; }
echo "check-package: $deb"
work=$(mktemp -d "${TMPDIR:-/tmp}/vxdaq-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*"; exit 1; }

# --- Contents and control data -------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' > "$work/contents"
for f in /usr/bin/vxreadout /usr/bin/tsmerger /usr/bin/runctl /usr/bin/nvctl /usr/bin/dacqweb \
         /usr/bin/xfer-sink /usr/bin/vxdaq-node /usr/bin/x2vb-emu /usr/bin/blockdump \
         /lib/systemd/system/vxdaq-exec@.service /lib/systemd/system/vxdaq-web@.service \
         /lib/systemd/system/vxdaq-sink@.service \
         /usr/share/man/man1/runctl.1.gz /usr/share/man/man1/vxreadout.1.gz /usr/share/man/man1/tsmerger.1.gz \
         /usr/share/man/man1/vxdaq-node.1.gz /usr/share/bash-completion/completions/runctl \
         /usr/lib/python3/dist-packages/vxdaq/__init__.py \
         /usr/share/vxdaq/node.conf.example /usr/share/doc/vxdaq/copyright /usr/share/doc/vxdaq/changelog.gz; do
    grep -qx "$f" "$work/contents" || fail "the package lacks $f"
done
grep -q '^/usr/lib/python3/dist-packages/vxdaq/_vxdaq\..*\.so$' "$work/contents" || fail "the package lacks the compiled module"
for f in $(grep '^/usr/bin/.' "$work/contents"); do
    grep -qx "/usr/share/man/man1/$(basename "$f").1.gz" "$work/contents" || fail "no man page for $f"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/bash-completion/completions/runctl > "$work/completion"
bash -n "$work/completion" || fail "the runctl completion does not parse"
completed=$(bash -c '. "$1"; COMP_WORDS=(runctl --timeout 3 cl); COMP_CWORD=3; _runctl; echo "${COMPREPLY[*]}"' \
            sh "$work/completion")
[ "$completed" = "clear-stats cleanup" ] || fail "runctl completion of 'cl' gave '$completed'"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 adduser python3; do
    echo "$depends" | grep -q "$d" || fail "Depends lacks $d: $depends"
done
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] || fail "no postinst (the vxdaq user and group)"
echo "check-package: contents and control data as expected (Depends: $depends)"

# --- lintian ---------------------------------------------------------------------
if command -v lintian >/dev/null 2>&1; then
    lintian --tag-display-limit 0 "$deb" > "$work/lintian" 2>&1 || true
    sed 's/^/lintian: /' "$work/lintian"
    if grep -q '^E:' "$work/lintian"; then fail "lintian reports errors"; fi
else
    echo "check-package: lintian is not installed (.ci/install-deps installs it); not run"
fi

# --- Installed into a scratch root -------------------------------------------------
root="$work/root"
dpkg -x "$deb" "$root"
clean_path=/usr/local/bin:/usr/bin:/bin

# The readout walkthrough as the README shows it, its build/ the installed /usr.
env -u VXDAQ_BIN PATH=$clean_path python3 testkit/readme_walkthroughs.py README.md "$root/usr" readout-run \
    || fail "the readout walkthrough failed with the installed programs"

where=$(cd "$work" && env -u PYTHONPATH PATH=$clean_path PYTHONPATH="$root/usr/lib/python3/dist-packages" \
        python3 -c 'import vxdaq; print(vxdaq.__file__)') || fail "import vxdaq failed"
case $where in "$root"/*) echo "check-package: import vxdaq from $where" ;; *) fail "vxdaq came from $where" ;; esac

# The units as installed; ExecStart's /usr/bin is the scratch root's.
mkdir "$work/units"
for u in "$root"/lib/systemd/system/vxdaq-*@.service; do
    sed "s|/usr/bin/|$root/usr/bin/|g" "$u" > "$work/units/$(basename "$u")"
done
set +e
sh packaging/tests/verify_units.sh "$work/units"
status=$?
set -e
case $status in 0) ;; 77) echo "check-package: units not verified (see above)" ;; *) fail "systemd-analyze verify failed" ;; esac

# A node configuration applied on a simulated node by the installed vxdaq-node,
# then its exec started and stopped as the exec unit does.
node="$work/node"
mkdir -p "$work/etc"
cat > "$work/etc/lab.conf" <<CONF
simulate = yes
shm_dir = $node
state_dir = $work/state
config = lab.netvars
CONF
printf 'TS_Server = "127.0.0.1"\nTS_Port = 10400\nDACQ_StatsTime = 2\n' > "$work/etc/lab.netvars"
bin="$root/usr/bin"
env PATH=$clean_path "$bin/vxdaq-node" --config-dir "$work/etc" --pid-file "$work/exec.pid" lab exec \
    > "$work/exec.out" 2>&1 || { cat "$work/exec.out"; fail "vxdaq-node exec failed"; }
port=$(VXDAQ_SHM_DIR=$node "$bin/nvctl" TS_Port)
server=$(VXDAQ_SHM_DIR=$node "$bin/runctl" get TS_Server)
VXDAQ_SHM_DIR=$node "$bin/runctl" status > "$work/status.out" 2>&1 || true
env PATH=$clean_path "$bin/vxdaq-node" --config-dir "$work/etc" lab stop
[ "$port" = 10400 ] && [ "$server" = 127.0.0.1 ] || fail "configuration not applied: TS_Port $port, TS_Server $server"
grep -q "$(cat "$work/exec.pid")" "$work/status.out" || { cat "$work/status.out"; fail "runctl status does not show the exec"; }
echo "check-package: node configuration applied, exec $(cat "$work/exec.pid") started and stopped"
echo "check-package: passed"
