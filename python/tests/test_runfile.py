# Stored runs read into NumPy (vxdaq.runfile) against what blockgen wrote
# and what blockdump prints of the same file; malformed files raise
# vxdaq.BlockError at the offset blockdump names.
import os
import random
import re
import struct
import subprocess

import numpy as np
import pytest

import vxdaq
from vxdaq import runfile

BIN = os.environ.get("VXDAQ_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))


def blockgen(path, *args):
    subprocess.run([os.path.join(BIN, "blockgen"), *map(str, args), str(path)], check=True, capture_output=True,
                   timeout=60)
    return path


def blockdump(path, *args):
    return subprocess.run([os.path.join(BIN, "blockdump"), *map(str, args), str(path)], capture_output=True, text=True,
                          timeout=60)


def dumped_records(path):
    """The records blockdump prints, each a list of words, and its totals."""
    out = blockdump(path)
    assert out.returncode == 0, out.stderr
    records = []
    for line in out.stdout.splitlines():
        if re.match(r"  (event \d+ at|data:)", line):
            records.append([])
        elif line.startswith("    "):
            records[-1].extend(int(w, 16) for w in line.split())
    totals = re.search(r"(\d+) blocks, (\d+) events, (\d+) data words", out.stdout).groups()
    return records, tuple(map(int, totals))


# Format, transfer mode (slot layout), events, items per event.
CASES = [
    ("exogam", 3, 700, 8),
    ("mbs", 4, 500, 13),
    ("eurogam", 2, 600, 70),
    ("raw", 3, 400, 5),
]


@pytest.mark.parametrize("fmt,mode,events,items", CASES, ids=[c[0] for c in CASES])
def test_every_record_and_word_is_what_blockgen_made(tmp_path, fmt, mode, events, items):
    path = blockgen(tmp_path / f"{fmt}.blk", "--format", fmt, "--mode", mode, "--events", events, "--items", items,
                    "--block-size", 4096, "--seed", 9)
    expected, (nblocks, nevents, nwords) = dumped_records(path)
    # Small batches, so records cross batch boundaries.
    with runfile.open(path, batch_words=1000) as run:
        assert run.format == fmt and not run.records and run.slot > 0
        batches = list(run)
    assert len(batches) > 1
    whole = runfile.Batch.concatenate(batches)
    assert (len(whole.blocks["offset"]), whole.events, len(whole.words)) == (nblocks, nevents, nwords)
    assert [whole.record(i).tolist() for i in range(whole.records)] == expected
    assert whole.words.dtype == np.uint32 and whole.offsets.dtype == np.int64
    if fmt == "raw":
        return  # no event frame: the words run on from event to event
    assert nevents == events
    assert (whole.lengths == items).all()
    i = np.arange(len(whole.words)) - whole.offsets[whole.record_of_word]
    assert (whole.item == i % 64).all() and (whole.group == 1 + i // 64).all() and (whole.q == 0).all()
    assert (whole.value < 4096).all()
    if fmt == "exogam":
        assert whole.numbers.tolist() == list(range(1, events + 1))
        assert whole.blocks["sequence"].tolist() == sorted(whole.blocks["sequence"].tolist())


def test_transfer_records_read_as_the_bare_blocks_they_wrap(tmp_path):
    bare = blockgen(tmp_path / "bare.blk", "--events", 300, "--block-size", 2048, "--format", "mbs")
    plain = runfile.read(bare)
    data = bare.read_bytes()
    slot = 2048 - 32
    restart = struct.pack(">HHHHIIIIII", 0, 0, 1, 0, 0, 0, 0xFFFFFFFF, 0, 0, 0).ljust(1024, b"\0")
    records = [restart]
    for n, length in enumerate(plain.blocks["length"]):
        block = data[n * slot:(n + 1) * slot]
        records.append(struct.pack(">HHHHIIIIII", 0, 0, 1, 0, n, 2048, int(length), 0, 0x19062002, 0x09592400) + block)
    wrapped = tmp_path / "records.blk"
    wrapped.write_bytes(b"".join(records))
    with runfile.open(wrapped) as run:
        got = run.read()
        assert run.records
    assert np.array_equal(got.words, plain.words) and np.array_equal(got.offsets, plain.offsets)
    assert got.blocks["offset"][0] == 1024 + 32
    assert blockdump(wrapped, "-s").stdout.startswith(f"{len(plain.blocks['offset'])} blocks, {plain.events} events")


def test_an_empty_file_reads_as_no_batch(tmp_path):
    empty = tmp_path / "empty.blk"
    empty.write_bytes(b"")
    whole = runfile.read(empty)
    assert whole.records == 0 and len(whole.words) == 0 and whole.events == 0


@pytest.fixture
def sample(tmp_path):
    path = blockgen(tmp_path / "sample.blk", "--events", 200, "--block-size", 1024)
    return path, 1024 - 32


def blockdump_offset(path):
    out = blockdump(path)
    assert out.returncode == 1
    return int(re.search(r"at offset (\d+)", out.stderr).group(1))


def damaged(path, cut=None, poke=None):
    data = bytearray(path.read_bytes())
    if poke is not None:
        data[poke] ^= 0xFF
    if cut is not None:
        del data[cut:]
    out = path.with_suffix(".bad")
    out.write_bytes(bytes(data))
    return out


def test_malformed_blocks_raise_with_the_offset_blockdump_names(sample):
    path, slot = sample
    cases = {
        "constant of block 3": dict(poke=2 * slot + 13),
        "record tag of block 2": dict(poke=slot + 32),
        "cut inside block 4": dict(cut=3 * slot + 100),
        "cut inside the first header": dict(cut=20),
    }
    for name, damage in cases.items():
        bad = damaged(path, **damage)
        with runfile.open(bad) as run:
            got = []
            with pytest.raises(vxdaq.BlockError) as caught:
                for batch in run:
                    got.append(batch)
        assert caught.value.offset == blockdump_offset(bad), name
        assert f"at offset {caught.value.offset}:" in str(caught.value) and str(bad) in str(caught.value), name
        assert isinstance(caught.value, vxdaq.Error)
        # Every block before the fault was handed out, those of its batch too.
        faulty = int(re.search(r"block (\d+) at", str(caught.value)).group(1))
        assert sum(len(b.blocks["offset"]) for b in got) == faulty - 1, name


def test_a_given_slot_size_is_checked_against_the_file(sample):
    path, slot = sample
    with pytest.raises(vxdaq.BlockError, match="do not divide the file"):
        runfile.open(damaged(path, cut=2 * slot + 8), slot=slot)
    with pytest.raises(vxdaq.BlockError, match="header constant") as caught:
        runfile.read(damaged(path, poke=slot + 12), slot=slot)
    assert caught.value.offset == slot + 12


def test_garbage_never_crashes(tmp_path):
    rng = random.Random(5)
    real = blockgen(tmp_path / "real.blk", "--events", 50, "--block-size", 512).read_bytes()
    for n in range(200):
        data = bytearray(real[:rng.randrange(len(real))])
        for _ in range(rng.randrange(1, 8)):
            if data:
                data[rng.randrange(len(data))] = rng.randrange(256)
        path = tmp_path / "garbage.blk"
        path.write_bytes(bytes(data))
        expected = blockdump(path).returncode
        try:
            runfile.read(path, batch_words=64)
            ok = 0
        except vxdaq.BlockError:
            ok = 1
        assert ok == expected, f"case {n}: blockdump exits {expected}"


def test_files_that_cannot_be_read(tmp_path):
    with pytest.raises(OSError, match="missing.blk"):
        runfile.open(tmp_path / "missing.blk")
    with pytest.raises(OSError, match="directory"):
        runfile.open(tmp_path)
    with pytest.raises(ValueError):
        runfile.open(tmp_path / "x", format="tape")


def eurogam(events):
    """An EUROGAM block of the given events (lists of words)."""
    out = b""
    for words in events:
        out += struct.pack(">I", 0xFFFF0000 + 4 * (len(words) + 1)) + struct.pack(f">{len(words)}I", *words)
    return out + struct.pack(">I", 0xFFFF0000)


def test_merged_items_get_their_48_bit_time_stamps(tmp_path):
    # Sync Pulse at 0x12345FFFF000: ADC Data items after it complete their 28
    # low bits from its frame, across the 28-bit wrap; a later Sync Pulse and
    # a Resume move the frame.
    sync = (0x80412345, 0x0FFFF000)
    items = [
        (sync, 0x12345FFFF000),
        ((0xC0050123, 0x0FFFF800), 0x12345FFFF800),
        ((0xC0070456, 0x00000100), 0x123460000100),  # wrapped past bit 28
        ((0x80112345 & 0xC0FFFFFF, 0x00000200), 0x123460000200),  # Pileup
        ((0x80412346, 0x00010000), 0x123460010000),  # next Sync Pulse
        ((0xC0010001, 0x00010010), 0x123460010010),
        ((0x80300ABC, 0x00018000), 0xABC0018000),  # Resume
        ((0xC0020002, 0x00020001), 0xABC0020001),
        ((0x80500000, 0x12345678), 0),  # unknown
    ]
    words = [w for (pair, _) in items for w in pair]
    path = tmp_path / "merged.blk"
    # Two events, so the frame carries from one to the next (and one odd
    # user word that is no item).
    path.write_bytes(eurogam([words[:6], words[6:] + [0x77]]))
    with runfile.open(path, merged=True, batch_words=1) as run:
        got = runfile.Batch.concatenate(list(run)).items
    assert got["time"].tolist() == [t for _, t in items]
    assert got["type"].tolist() == [4, 0, 0, 1, 4, 0, 3, 0, -1]
    assert got["event"].tolist() == [0, 0, 0, 1, 1, 1, 1, 1, 1]
    assert got["word0"].tolist() == [p[0] for p, _ in items]
