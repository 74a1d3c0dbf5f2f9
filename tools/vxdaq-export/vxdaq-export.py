"""vxdaq-export: a stored run as an HDF5 file.

Reads RUNFILE with the project's block reader (vxdaq.runfile: the checks
blockdump makes, any format and layout) batch by batch and appends each
batch to chunked, compressed datasets, so a run of any size exports in
bounded memory. Written with h5py on Debian's HDF5 (python3-h5py): the
reader is already a NumPy producer, and h5py turns its arrays into datasets
without a second copy of the data path in C++.

File written (every dataset one-dimensional, chunked, shuffle + gzip,
the chunks compressed on every processor):
  /events/words     uint32  data words of every record, back to back
  /events/offsets   int64   records + 1 indexes into words
  /events/numbers   uint32  EXOGAM only: event numbers
  /blocks/offset    uint64  file offset of each block; also sequence
                            (uint32), events, markers (int32), words, first
                            (int64: index of the block's first record)
  /items/...        --merged only: word0, word1, type, time, event
  attributes of /   source, format, layout, slot, blocks, events, records,
                    data_words (events and data_words as blockdump -s
                    counts them), vxdaq_export_version
  /run attributes   --run-attrs only: the run's number, times, comment,
                    configuration and counters, as given

Exit status: 0 written; 1 RUNFILE malformed or OUT not written (OUT is
removed); 2 usage error or RUNFILE unreadable.
"""

import argparse
import contextlib
import json
import os
import sys
import zlib
from concurrent.futures import ThreadPoolExecutor

import h5py
import numpy as np

from vxdaq import runfile

TOOL = "vxdaq-export"
VERSION = 1
CHUNK = 1 << 18  # elements per chunk: 1 MiB of words


class Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write(f"{TOOL}: {message}\nTry '{TOOL} --help'.\n")
        sys.exit(2)


def parse(argv):
    p = Parser(prog=TOOL, description="Write a stored run (a file of vxdaq output blocks) as HDF5.",
               epilog="Exit status: 0 written, 1 malformed input or write failure, 2 usage or unreadable input.")
    p.add_argument("runfile", metavar="RUNFILE")
    p.add_argument("out", metavar="OUT.h5")
    p.add_argument("-f", "--format", choices=runfile.FORMATS, help="default: guessed from the first block")
    layout = p.add_mutually_exclusive_group()
    layout.add_argument("-r", "--records", action="store_true", default=None, help="whole transfer records")
    layout.add_argument("-n", "--no-records", dest="records", action="store_false", help="bare blocks")
    p.add_argument("-b", "--block-size", type=int, default=0, metavar="BYTES", help="bare blocks in slots of BYTES")
    p.add_argument("--merged", action="store_true", help="also decode 8-byte merger items and their time stamps")
    p.add_argument("--level", type=int, default=1, choices=range(0, 10), metavar="0-9", help="gzip level (default 1)")
    p.add_argument("--run-attrs", metavar="JSON", help="a JSON object of the run's record, written as /run attributes")
    args = p.parse_args(argv)
    if args.block_size < 0:
        p.error("--block-size needs a positive number of bytes")
    return args


def run_attributes(path):
    """The run's record as attributes. Until the node keeps a run database
    this reads a JSON object (number, start, stop, comment, configuration,
    counters, ...); nested values are stored as JSON text."""
    with open(path) as f:
        record = json.load(f)
    if not isinstance(record, dict):
        raise ValueError(f"{path}: a JSON object is needed")
    return {k: (v if isinstance(v, (int, float, str)) else json.dumps(v)) for k, v in record.items()}


class Appender:
    """Growing one-dimensional datasets, one per name, written chunk by chunk.

    HDF5 compresses a dataset's chunks one after the other in the calling
    thread; here each whole chunk is shuffled and deflated (exactly what the
    dataset's shuffle and gzip filters would do, so every HDF5 reader decodes
    it) in a pool of threads, zlib releasing the GIL, and written as it is
    with write_direct_chunk, in order. The last, partial chunk is padded;
    the dataset's extent ends at the data."""

    def __init__(self, group, level, pool):
        self.group, self.level, self.pool = group, level, pool
        self.sets, self.pending, self.written, self.queued = {}, {}, {}, []

    def add(self, name, array):
        if name not in self.sets:
            self.sets[name] = self.group.create_dataset(
                name, shape=(0,), maxshape=(None,), dtype=array.dtype, chunks=(CHUNK,), shuffle=self.level > 0,
                compression="gzip" if self.level else None, compression_opts=self.level if self.level else None)
            self.pending[name] = np.zeros(0, array.dtype)
            self.written[name] = 0
        data = np.concatenate([self.pending[name], np.asarray(array, self.sets[name].dtype)])
        whole = len(data) // CHUNK * CHUNK
        for start in range(0, whole, CHUNK):
            self._chunk(name, data[start:start + CHUNK])
        self.pending[name] = data[whole:]
        self._drain(2 * (os.cpu_count() or 1))  # chunks in flight: enough to keep every thread busy

    def close(self):
        for name, rest in self.pending.items():
            length = self.written[name] + len(rest)
            if len(rest):
                padded = np.zeros(CHUNK, rest.dtype)
                padded[:len(rest)] = rest
                self._chunk(name, padded)
            self._drain(0)
            self.sets[name].resize((length,))

    def _chunk(self, name, chunk):
        offset = self.written[name]
        self.written[name] += CHUNK
        ds = self.sets[name]
        if ds.shape[0] < offset + CHUNK:
            ds.resize((offset + CHUNK,))
        self.queued.append((ds, offset, self.pool.submit(self._encode, chunk) if self.pool else chunk))

    def _encode(self, chunk):
        size = chunk.dtype.itemsize
        shuffled = chunk.view(np.uint8).reshape(-1, size).T.tobytes() if size > 1 else chunk.tobytes()
        return zlib.compress(shuffled, self.level)

    def _drain(self, keep):
        while len(self.queued) > keep:
            ds, offset, work = self.queued.pop(0)
            if self.pool:
                ds.id.write_direct_chunk((offset,), work.result())
            else:
                ds[offset:offset + CHUNK] = work


def export(run, args):
    totals = dict(blocks=0, events=0, records=0, data_words=0)
    pool = ThreadPoolExecutor(os.cpu_count() or 1) if args.level else None
    with run, h5py.File(args.out, "w") as h5, pool or contextlib.nullcontext():
        events = Appender(h5.create_group("events"), args.level, pool)
        blocks = Appender(h5.create_group("blocks"), args.level, pool)
        items = Appender(h5.create_group("items"), args.level, pool) if args.merged else None
        for batch in run:
            events.add("offsets", batch.offsets[:-1] + totals["data_words"])
            events.add("words", batch.words)
            if batch.numbers is not None:
                events.add("numbers", batch.numbers)
            for name, array in batch.blocks.items():
                blocks.add(name, array + totals["records"] if name == "first" else array)
            if items is not None:
                for name, array in batch.items.items():
                    items.add(name, array + totals["records"] if name == "event" else array)
            totals["blocks"] += len(batch.blocks["offset"])
            totals["events"] += batch.events
            totals["records"] += batch.records
            totals["data_words"] += len(batch.words)
        events.add("offsets", np.array([totals["data_words"]], np.int64))
        events.add("words", np.zeros(0, np.uint32))  # present even for a run without data
        for appender in (events, blocks, items):
            if appender is not None:
                appender.close()
        h5.attrs.update(source=os.path.abspath(args.runfile), format=run.format,
                        layout="records" if run.records else "bare", slot=run.slot,
                        vxdaq_export_version=VERSION, **totals)
        if args.run_attrs:
            h5.create_group("run").attrs.update(run_attributes(args.run_attrs))
    return totals


def main(argv):
    args = parse(argv)
    try:
        run = runfile.open(args.runfile, format=args.format, records=args.records, slot=args.block_size,
                           merged=args.merged)
    except OSError as e:
        sys.stderr.write(f"{TOOL}: {e}\n")
        return 2
    except runfile.BlockError as e:
        sys.stderr.write(f"{TOOL}: {e}\n")
        return 1
    try:
        totals = export(run, args)
    except runfile.BlockError as e:
        failure = str(e)
    except (OSError, ValueError) as e:  # the output, or the run's record
        failure = str(e)
    else:
        print(f"{TOOL}: {totals['blocks']} blocks, {totals['events']} events, {totals['data_words']} data words "
              f"to {args.out}")
        return 0
    sys.stderr.write(f"{TOOL}: {failure}\n")
    try:
        os.unlink(args.out)
    except FileNotFoundError:
        pass
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
