# vxdaq-export: a stored run as HDF5, read back with h5py and h5dump, equal
# to the run read with vxdaq.runfile and counted as blockdump -s counts it.
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

from vxdaq import runfile

h5py = pytest.importorskip("h5py")
BIN = os.environ.get("VXDAQ_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))


def tool(name, *args):
    return subprocess.run([os.path.join(BIN, name), *map(str, args)], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("fmt", runfile.FORMATS)
def test_export_holds_every_record_and_blockdump_counts(tmp_path, fmt):
    # 270000 words: a whole compressed chunk and a padded last one.
    run = tmp_path / "run.blk"
    assert tool("blockgen", "--format", fmt, "--events", 30000, "--items", 9, "--block-size", 8192, run).returncode == 0
    out = tmp_path / "run.h5"
    done = tool("vxdaq-export", run, out)
    assert done.returncode == 0, done.stderr
    blocks, events, words = map(int, re.match(r"(\d+) blocks, (\d+) events, (\d+) data words",
                                              tool("blockdump", "-s", run).stdout).groups())
    assert done.stdout == f"vxdaq-export: {blocks} blocks, {events} events, {words} data words to {out}\n"
    read = runfile.read(run)
    with h5py.File(out, "r") as h5:
        assert (h5.attrs["format"], h5.attrs["layout"], h5.attrs["events"], h5.attrs["data_words"],
                h5.attrs["blocks"]) == (fmt, "bare", events, words, blocks)
        assert np.array_equal(h5["events/words"][:], read.words)
        assert np.array_equal(h5["events/offsets"][:], read.offsets)
        for name, array in read.blocks.items():
            assert np.array_equal(h5["blocks"][name][:], array), name
        assert ("numbers" in h5["events"]) == (fmt == "exogam")
        assert h5["events/words"].compression == "gzip" and h5["events/words"].chunks
    if shutil.which("h5dump"):
        dumped = subprocess.run(["h5dump", "-H", str(out)], capture_output=True, text=True, timeout=60)
        assert dumped.returncode == 0 and f"DATASPACE  SIMPLE {{ ( {words} ) / ( H5S_UNLIMITED ) }}" in dumped.stdout


def test_merged_items_and_the_run_record_go_into_the_file(tmp_path):
    run = tmp_path / "merged.blk"
    words = [0x80412345, 0x0FFFF000, 0xC0050123, 0x00000100]
    body = b"".join(w.to_bytes(4, "big") for w in [0xFFFF0000 + 4 * (len(words) + 1), *words, 0xFFFF0000])
    run.write_bytes(body)
    record = tmp_path / "run42.json"
    record.write_text(json.dumps({"number": 42, "start": "2026-12-13T08:00:00Z", "comment": "60Co source",
                                  "counters": {"events": 1}}))
    out = tmp_path / "merged.h5"
    done = tool("vxdaq-export", "--merged", "--run-attrs", record, run, out)
    assert done.returncode == 0, done.stderr
    with h5py.File(out, "r") as h5:
        assert h5["items/time"][:].tolist() == [0x12345FFFF000, 0x123460000100]
        assert h5["items/type"][:].tolist() == [4, 0]
        assert h5["run"].attrs["number"] == 42 and h5["run"].attrs["comment"] == "60Co source"
        assert json.loads(h5["run"].attrs["counters"]) == {"events": 1}


def test_failures_leave_no_file(tmp_path):
    run = tmp_path / "run.blk"
    assert tool("blockgen", "--events", 100, "--block-size", 1024, run).returncode == 0
    data = bytearray(run.read_bytes())
    data[992 + 12] ^= 0xFF  # the constant of the second block
    bad = tmp_path / "bad.blk"
    bad.write_bytes(bytes(data))
    out = tmp_path / "bad.h5"
    done = tool("vxdaq-export", "-b", 992, bad, out)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"vxdaq-export: {bad}: block 2 at offset 1004: header constant is 0xDD061999, not 0x22061999\n"
    assert not out.exists()
    cases = [(("missing.blk", out), 2, "No such file"), ((run,), 2, "Try 'vxdaq-export --help'.")]
    for args, status, text in cases:
        done = tool("vxdaq-export", *args)
        assert done.returncode == status and text in done.stderr, args
    done = tool("vxdaq-export", run, tmp_path / "no" / "dir.h5")
    assert done.returncode == 1 and "dir.h5" in done.stderr
