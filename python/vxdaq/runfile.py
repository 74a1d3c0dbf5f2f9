"""Stored runs as NumPy arrays.

A file the tape server (xfer-sink) stored or blockgen wrote, in any of the
four formats and either layout (bare blocks, in slots or back to back, or
whole transfer records), read through the project's own block reader (the
checks blockdump makes):

    from vxdaq import runfile
    with runfile.open("run.blk") as run:       # format and layout found out
        for batch in run:                       # whole blocks, ~4 M words each
            batch.words, batch.offsets          # uint32 words, int64 record starts
            batch.value[batch.item == 3]        # VXI item word fields, vectorised
    everything = runfile.read("run.blk")        # one Batch of the whole file

A record is an event (EXOGAM, MBS, EUROGAM) or, in RAW, which has no event
frame, the data of one block. With merged=True (files of tsmerger) each
batch also has .items: word0, word1, type, the 48-bit time stamp and the
record of every 8-byte item. A malformed block raises vxdaq.BlockError with
the file offset of the fault (.offset) once the batches before it are out.
"""

import numpy as np

from ._vxdaq import BlockError, BlockFile

__all__ = ["Batch", "RunFile", "open", "read", "BlockError", "FORMATS"]

FORMATS = ("exogam", "mbs", "eurogam", "raw")


class Batch:
    """Whole blocks of a run: the arrays of one read_batch, with views of
    the VXI item word fields (q 31-30, item 29-24, group 23-16, value 15-0)."""

    def __init__(self, parts, format="unknown"):
        self.format = format  # "exogam", "mbs", "eurogam" or "raw"
        self.words = parts["words"]
        self.offsets = parts["offsets"]
        self.numbers = parts.get("numbers")  # EXOGAM event numbers
        self.blocks = parts["blocks"]
        self.items = parts.get("items")

    @property
    def records(self):
        return len(self.offsets) - 1

    @property
    def events(self):
        """Events as blockdump counts them (RAW: 0, its records are blocks)."""
        return int(self.blocks["events"].sum())

    def __len__(self):
        return self.records

    def record(self, i):
        return self.words[self.offsets[i]:self.offsets[i + 1]]

    @property
    def lengths(self):
        return np.diff(self.offsets)

    @property
    def record_of_word(self):
        """For each word, the index of its record."""
        return np.repeat(np.arange(self.records), self.lengths)

    q = property(lambda self: (self.words >> 30).astype(np.uint8))
    item = property(lambda self: ((self.words >> 24) & 0x3F).astype(np.uint8))
    group = property(lambda self: ((self.words >> 16) & 0xFF).astype(np.uint8))
    value = property(lambda self: (self.words & 0xFFFF).astype(np.uint16))

    @classmethod
    def concatenate(cls, batches):
        """One batch of several in file order (record and block indexes renumbered)."""
        if not batches:
            return cls(_empty())
        format = batches[0].format
        words = np.concatenate([b.words for b in batches])
        starts = np.cumsum([0] + [len(b.words) for b in batches[:-1]])
        offsets = np.concatenate([b.offsets[:-1] + s for b, s in zip(batches, starts)] + [[len(words)]])
        firsts = np.cumsum([0] + [b.records for b in batches[:-1]])
        blocks = {k: np.concatenate([b.blocks[k] for b in batches]) for k in batches[0].blocks}
        blocks["first"] = np.concatenate([b.blocks["first"] + f for b, f in zip(batches, firsts)])
        parts = {"words": words, "offsets": offsets.astype(np.int64), "blocks": blocks}
        if batches[0].numbers is not None:
            parts["numbers"] = np.concatenate([b.numbers for b in batches])
        if batches[0].items is not None:
            items = {k: np.concatenate([b.items[k] for b in batches]) for k in batches[0].items}
            items["event"] = np.concatenate([b.items["event"] + f for b, f in zip(batches, firsts)])
            parts["items"] = items
        return cls(parts, format)


def _empty():
    blocks = {k: np.zeros(0, t) for k, t in (("offset", np.uint64), ("sequence", np.uint32), ("events", np.int32),
                                             ("markers", np.int32), ("words", np.int64), ("first", np.int64),
                                             ("length", np.int64))}
    return {"words": np.zeros(0, np.uint32), "offsets": np.zeros(1, np.int64), "blocks": blocks}


def _format_code(format):
    if format is None:
        return 0
    if isinstance(format, str):
        if format.lower() not in FORMATS:
            raise ValueError(f"format {format!r} is not one of {', '.join(FORMATS)}")
        return FORMATS.index(format.lower()) + 1
    return int(format)


class RunFile:
    """A stored run read batch by batch; iterate it for Batch objects.

    format: "exogam", "mbs", "eurogam", "raw" (or 1-4), None to guess from
    the first block; records: True (transfer records), False (bare blocks),
    None to detect; slot: bytes per bare block, 0 to find out; merged: decode
    8-byte merger items; batch_words: data words per batch (at least; a
    batch ends with a whole block)."""

    def __init__(self, path, format=None, records=None, slot=0, merged=False, batch_words=1 << 22):
        self.path = str(path)
        self._merged = merged
        self._batch_words = int(batch_words)
        self._file = BlockFile(self.path, _format_code(format), -1 if records is None else int(bool(records)),
                               int(slot))

    format = property(lambda self: self._file.format)
    records = property(lambda self: self._file.records)
    slot = property(lambda self: self._file.slot)
    size = property(lambda self: self._file.size)

    def __iter__(self):
        while True:
            parts = self._file.read_batch(self._batch_words, self._merged)
            if parts is None:
                return
            yield Batch(parts, self.format)

    def read(self):
        """What is left of the file as one Batch."""
        return Batch.concatenate(list(self))

    def close(self):
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open(path, **options):  # noqa: A001 (the module's open, as gzip.open)
    return RunFile(path, **options)


def read(path, **options):
    with RunFile(path, **options) as run:
        return run.read()
