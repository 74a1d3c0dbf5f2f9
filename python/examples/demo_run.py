#!/usr/bin/env python3
"""A readout run on a private simulated node, driven from Python.

Starts a tape server (xfer-sink), configures the readout through NetVars,
starts vxreadout, registers a spectrum and has the readout fill it, lets the
X2VB emulator deliver events, waits for the counts, stops the run and plots
the live spectrum to a PNG with matplotlib:

    build/bin/vxdaq-python python/examples/demo_run.py spectrum.png

The node (a temporary directory) and every program started are removed at
the end, whatever happens.
"""
import argparse
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SPECTRUM = "Group15.Item0.q0"  # item 0 of crate 15, the emulator's first item word
CHANNELS = 16384


def wait_for(what, condition, seconds=20):
    """Polls condition until it holds; after seconds, fails saying what did not happen."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.05)


def read_port(sink):
    """The port from xfer-sink's "listening on port P" line."""
    deadline = time.monotonic() + 10
    line = ""
    while time.monotonic() < deadline:
        if select.select([sink.stdout], [], [], 0.1)[0]:
            line = sink.stdout.readline()
            found = re.search(r"listening on port (\d+)", line)
            if found:
                return int(found.group(1))
    raise RuntimeError(f"xfer-sink did not say its port (last line: {line!r})")


def run(bindir, png, buffers):
    import vxdaq  # after the node is chosen: the module works on $VXDAQ_SHM_DIR
    from vxdaq import control

    node = os.environ["VXDAQ_SHM_DIR"]
    started = []
    try:
        sink = subprocess.Popen([os.path.join(bindir, "xfer-sink"), "--port", "0", "--bind", "127.0.0.1",
                                 "--output", os.path.join(node, "run"), "--quiet"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        started.append(sink)
        port = read_port(sink)
        print(f"tape server on port {port}")

        vxdaq.write("TS_Server", "127.0.0.1", "string")
        vxdaq.write("TS_Port", port)
        vxdaq.write("Format_Option", 2)
        vxdaq.write("DACQ_TxEnable", 1)
        vxdaq.write("DACQ_HistEnable", 1)
        vxdaq.create_spectrum(SPECTRUM, CHANNELS)

        with open(os.path.join(node, "vxreadout.out"), "w") as out:
            subprocess.run([os.path.join(bindir, "vxreadout"), "example"], stdout=out, stderr=out, check=True)
        exec_ = control.wait_exec(timeout=10)
        started.append(exec_.pid)
        print(f"exec: {exec_}")

        for step in (control.setup, control.stop):
            print(f"{step.__name__}: {step()}")
        print(f"get_spectrum: {control.get_spectrum(SPECTRUM)}")
        print(f"go: {control.go()}")

        spectrum = vxdaq.Spectrum(SPECTRUM)
        emulator = subprocess.Popen([os.path.join(bindir, "x2vb-emu"), "--rate", "0", "--events-per-buffer", "50",
                                     "--buffers", str(buffers)], stdout=subprocess.PIPE, text=True)
        started.append(emulator)
        wanted = 50 * buffers
        wait_for(f"{wanted} counts in {SPECTRUM}", lambda: spectrum.total() >= wanted)
        emulator.wait(timeout=20)
        print(f"stop: {control.stop()}")
        status = control.status()
        print("counters:", {k: v for k, v in status["counters"].items() if v})
        print(f"{SPECTRUM}: {spectrum.total()} counts")

        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        counts = spectrum.array.copy()  # a snapshot; the array itself is live
        bins = 128
        rebinned = counts.reshape(bins, -1).sum(axis=1)
        width = CHANNELS // bins
        fig, ax = plt.subplots(figsize=(8, 4))
        ax.step(range(0, CHANNELS, width), rebinned, where="post")
        ax.set_xlabel("channel")
        ax.set_ylabel(f"counts per {width} channels")
        ax.set_title(f"{SPECTRUM}: {int(counts.sum())} counts")
        fig.tight_layout()
        fig.savefig(png)
        print(f"wrote {png}")
    finally:
        end_all(started)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("png", nargs="?", default="spectrum.png", help="picture to write (default spectrum.png)")
    parser.add_argument("--bin", default=os.environ.get("VXDAQ_BIN", os.path.join(here, "..", "..", "build", "bin")),
                        help="where the programs are (default build/bin)")
    parser.add_argument("--buffers", type=int, default=40, help="buffers of 50 events the emulator fills")
    args = parser.parse_args()

    with private_node("vxdaq-example-"):
        run(os.path.abspath(args.bin), args.png, args.buffers)


def end_all(started):
    """Ends what was started, last first: processes (Popen) and pids of daemons."""
    for item in reversed(started):
        if isinstance(item, int):
            try:
                os.kill(item, signal.SIGTERM)
            except ProcessLookupError:
                pass
        else:
            item.terminate()
            item.wait(timeout=10)


@contextlib.contextmanager
def private_node(prefix):
    """A temporary node directory for the programs and the module, removed at the end."""
    node = tempfile.mkdtemp(prefix=prefix)
    os.environ.update(VXDAQ_SHM_DIR=node, VXDAQ_LOGGER=os.path.join(node, "logger"), VXDAQ_SIM="1",
                      VXDAQ_GANIL_ADDR_PORT="0", VXDAQ_GANIL_DATA_PORT="0")
    open(os.environ["VXDAQ_LOGGER"], "wb").close()
    try:
        yield node
    finally:
        shutil.rmtree(node, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
