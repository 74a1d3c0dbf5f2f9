#!/usr/bin/env python3
"""A stored run analysed with NumPy against the spectrum the node kept.

Takes a readout run on a private simulated node (as demo_run.py does) with
the tape server storing the blocks, keeps the live spectrum with
`sasctl save`, then, as a physicist would afterwards: reads the stored run
into NumPy (vxdaq.runfile), histograms one detector's values, compares them
with the kept spectrum (vxdaq.spectrafile) and plots both to a PNG:

    build/bin/vxdaq-python python/examples/analyse_run.py analysis.png

The node and every program started are removed at the end.
"""
import argparse
import os
import subprocess
import sys

import numpy as np

from demo_run import end_all, private_node, read_port, wait_for

GROUP, ITEM = 15, 0                    # crate 15, item 0: the emulator's first item word
SPECTRUM = f"Group{GROUP}.Item{ITEM}.q0"
CHANNELS = 16384


def take_run(bindir, node, buffers):
    """A readout run whose blocks xfer-sink stores; returns the stored file and the kept spectra."""
    import vxdaq
    from vxdaq import control, runfile

    stored = os.path.join(node, "run")
    started = []
    try:
        sink = subprocess.Popen([os.path.join(bindir, "xfer-sink"), "--port", "0", "--bind", "127.0.0.1",
                                 "--output", stored, "--quiet"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        started.append(sink)
        vxdaq.write("TS_Server", "127.0.0.1", "string")
        vxdaq.write("TS_Port", read_port(sink))
        vxdaq.write("Format_Option", 1)  # EXOGAM
        vxdaq.write("DACQ_TxEnable", 1)
        vxdaq.write("DACQ_HistEnable", 1)
        vxdaq.create_spectrum(SPECTRUM, CHANNELS)
        with open(os.path.join(node, "vxreadout.out"), "w") as out:
            subprocess.run([os.path.join(bindir, "vxreadout"), "example"], stdout=out, stderr=out, check=True)
        started.append(control.wait_exec(timeout=10).pid)
        control.setup()
        control.stop()
        control.get_spectrum(SPECTRUM)
        control.go()
        spectrum = vxdaq.Spectrum(SPECTRUM)
        subprocess.run([os.path.join(bindir, "x2vb-emu"), "--rate", "0", "--events-per-buffer", "50",
                        "--buffers", str(buffers)], stdout=subprocess.DEVNULL, check=True, timeout=60)
        events = 50 * buffers
        wait_for(f"{events} counts in {SPECTRUM}", lambda: spectrum.total() >= events)
        control.stop()
        # The spectra kept for the run, as an operator keeps them at stop.
        kept = os.path.join(node, "run.spectra")
        subprocess.run([os.path.join(bindir, "sasctl"), "save", SPECTRUM, kept], check=True, stdout=subprocess.DEVNULL)

        path = stored + ".1.0"

        def whole():  # the stop's last block may still be on its way
            try:
                return runfile.read(path).events >= events
            except (OSError, runfile.BlockError):
                return False
        wait_for(f"{events} events stored in {path}", whole)
        return path, kept
    finally:
        end_all(started)


def analyse(path, kept, png):
    from vxdaq import runfile, spectrafile

    run = runfile.read(path)
    print(f"{path}: {run.format}, {len(run.blocks['offset'])} blocks, {run.events} events, {len(run.words)} words")
    mine = (run.group == GROUP) & (run.item == ITEM)
    values = run.value[mine]
    histogram = np.bincount(values, minlength=CHANNELS)[:CHANNELS]
    live = spectrafile.load(kept)[SPECTRUM]
    print(f"{SPECTRUM}: {len(values)} values in the stored run, {int(live.sum())} counts kept")
    print("stored run and kept spectrum " + ("agree" if np.array_equal(histogram, live) else "DIFFER"))

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bins = 128
    width = CHANNELS // bins
    edges = np.arange(0, CHANNELS, width)
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.step(edges, live.reshape(bins, -1).sum(axis=1), where="post", label="kept live spectrum")
    ax.step(edges, histogram.reshape(bins, -1).sum(axis=1), where="post", linestyle="--", label="stored run")
    ax.set_xlabel("channel")
    ax.set_ylabel(f"counts per {width} channels")
    ax.set_title(f"{SPECTRUM}: {len(values)} values")
    ax.legend()
    fig.tight_layout()
    fig.savefig(png)
    print(f"wrote {png}")
    return np.array_equal(histogram, live)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("png", nargs="?", default="analysis.png", help="picture to write (default analysis.png)")
    parser.add_argument("--bin", default=os.environ.get("VXDAQ_BIN", os.path.join(here, "..", "..", "build", "bin")),
                        help="where the programs are (default build/bin)")
    parser.add_argument("--buffers", type=int, default=40, help="buffers of 50 events the emulator fills")
    args = parser.parse_args()

    with private_node("vxdaq-analysis-") as node:
        path, kept = take_run(os.path.abspath(args.bin), node, args.buffers)
        return 0 if analyse(path, kept, args.png) else 1


if __name__ == "__main__":
    sys.exit(main())
