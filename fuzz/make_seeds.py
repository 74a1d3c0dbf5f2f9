#!/usr/bin/env python3
"""Writes the seed corpora of the structured harnesses into fuzz/corpus/.

Each seed is a well-formed input of its harness, built from the examples of
the tests and the README: good crate events, a merge run with sync pulses,
transfer records of each mode, GANIL commands and frames. File names are the
SHA-1 of the contents, as libFuzzer names its own. Run from anywhere; the
corpora of block_parse, hist_index and tool_args are made by hand.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def seed(harness, data):
    folder = os.path.join(HERE, 'corpus', harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), 'wb') as f:
        f.write(data)


def be32(*words):
    return b''.join(struct.pack('>I', w & 0xFFFFFFFF) for w in words)


# --- readout_check: VXI crate blocks ---------------------------------------
def header(kind, crate, marker, low):
    return (kind & 3) << 28 | (crate & 0xF) << 24 | (marker & 0xFF) << 16 | (low & 0xFFFF)


def item(q, it, group, value):
    return (q & 3) << 30 | (it & 0x3F) << 24 | (group & 0xFF) << 16 | (value & 0xFFFF)


def crate_block(crate, number, items, marker=0xF8):
    words = [header(0, crate, marker, ((len(items) + 4) & 0xFFF) << 4 | (number & 0xF)),
             header(1, crate, marker, number & 0xFFFF),
             header(2, crate, marker, number >> 16)] + items
    s = sum(words) & 0xFFFFFFFF
    words.append(header(3, crate, marker, ((s >> 16) + (s & 0xFFFF)) & 0xFFFF))
    return words


def readout_seed(flags, crates, crate_map, fmt, size_code, words):
    return bytes([flags, crates]) + struct.pack('<H', crate_map) + bytes([fmt, size_code]) + \
        struct.pack('<H', 0) + be32(*words)


one = []
for n in range(4):
    one += crate_block(15, 0x00010005 + n, [item(1, 1, 0x23, 7), item(0, 2, 5, 0x100)])
for fmt in range(4):
    seed('readout_check', readout_seed(0, 1, 0x8000, fmt, 2, one))
multi = crate_block(3, 0x2FFFF, [item(0, 1, 1, 1), item(0, 1, 2, 2)]) + crate_block(7, 0x2FFFF, []) + \
    crate_block(15, 0x2FFFF, [item(3, 63, 0xF7, 0xFFFF)])
seed('readout_check', readout_seed(0x40, 3, 0x8000 | 1 << 3 | 1 << 7, 2, 6, multi))
titris = []
for n in range(5):
    t = 0x123456789A + 100 * n
    titris += crate_block(15, n, [0x00F70000 | (t & 0xFFFF), 0x00F70000 | (t >> 16 & 0xFFFF),
                                  0x00F70000 | (t >> 32 & 0xFFFF), item(0, 3, 9, n)])
seed('readout_check', readout_seed(0x02 | 0x04, 1, 0x8000, 3, 4, titris))
seed('readout_check', readout_seed(0x10 | 0x20 | 0x01, 1, 0x8000, 1, 0, one[:9] + [0xDEADBEEF] + one[9:]))

# --- merger_items: a merge run -------------------------------------------------
def sync_at(t):
    return (0x80400000 | (t >> 28 & 0xFFFFF), t & 0x0FFFFFFF)


def adc(stamp, channel=1, value=2):
    return (0xC0000000 | (channel & 0xFFF) << 16 | (value & 0xFFFF), stamp)


def items_bytes(items):
    return b''.join(be32(a, b) for a, b in items)


for count in (1, 2, 3):
    head = bytes([count - 1]) + struct.pack('<H', 63) + bytes([0, 0])
    stream = [sync_at(0x10000)] + [adc(0x10000 + 16 * k, k) for k in range(6)] + [sync_at(0x20000)]
    body = b''.join(items_bytes(stream) for _ in range(count))
    passes = b''.join(bytes([1]) * count for _ in range(4))
    seed('merger_items', head + body + passes)

# --- netvar_access -----------------------------------------------------------------
def op(type_code, index, count, by_name, write, value=b'\0' * 8, text=b''):
    return bytes([type_code + 1, 2]) + struct.pack('<H', index + 40) + bytes([2]) + struct.pack('<H', count + 40) + \
        bytes([by_name, write]) + value + text + b'\0'


seed('netvar_access', b'\0\0' + op(3, 2, 1, 1, 1, struct.pack('<i', 16) + b'\0' * 4) + op(3, 2, 1, 0, 0))
seed('netvar_access', b'\0\0' + op(11, 0, 1, 0, 1, text=b'127.0.0.1') + op(11, 62, 1, 1, 0) + op(12, 4000, 32, 0, 1))
seed('netvar_access', b'\1GeBase\0\x5a' + op(7, 503, 1, 1, 1, struct.pack('<h', 70)) + op(2, 0, 504, 0, 0))

# --- logger_records ---------------------------------------------------------------
def record(source, level, text):
    return be32(0, source, level, 0) + text.ljust(100, b'\0')


log = record(9, 3, b'Exec started') + record(11, 5, b'Transfer Error - connect() failed') + record(9, 4, b'tab\there')
seed('logger_records', struct.pack('<II', 3, 9) + b'Exec started\0' + log)
seed('logger_records', struct.pack('<II', 5, 11) + b'x' * 120 + b'\0' + log[:150])

# --- xfer_sink_records: transfer records -----------------------------------------
def restart(mode, block):
    rtype = 0 if mode == 1 else 2
    return (struct.pack('>HHHHIIIIII', rtype, 0, 1, 0, 0, block, 0xFFFFFFFF, 0, 0, 0)).ljust(1024, b'\0')


def data_record(mode, stream, seq, block, length):
    rtype = 0 if mode == 1 else 2
    return struct.pack('>HHHHIIIIII', rtype, stream, 1, 0, seq, block, length, 0, 0x19062002, 0x09592400) + \
        bytes(range(256)) * ((block - 32) // 256) + b'\0' * ((block - 32) % 256)


for mode in (1, 3, 5):
    stream = restart(mode, 256) + data_record(mode, 1, 0, 256, 100) + data_record(mode, 1, 1, 256, 224) + \
        data_record(mode, 2, 0, 256, 0)
    seed('xfer_sink_records', bytes([mode, 0x01 | 0x08 | 0x20]) + struct.pack('<H', 600) + bytes([2, 3]) + stream)
mode4 = be32(1, 128, 0, 128, 0xFFFFFFFF).ljust(1024, b'\0') + bytes(range(128)) * 2
seed('xfer_sink_records', bytes([4, 0x02, 0]) + mode4)
le = lambda *w: b''.join(struct.pack('<I', x) for x in w)
mode6 = b''.join(le((128 // 4) << 16, 0xFF00E00F, 0, 0, 0, 0, 0x01000017, seq) + b'\x55' * 96 for seq in (1, 2, 4))
seed('xfer_sink_records', bytes([6, 0x04, 0]) + mode6)

# --- ganil_commands ----------------------------------------------------------------
P, Q = 0x47414E49, 0x4C504545
seed('ganil_commands', b'\0' + be32(0, P, Q, 1, P, Q, 0xFFFF, P, Q))
seed('ganil_commands', b'\0' + be32(2, P, Q, 0, P, Q, 0xFFFFFFFF, P, Q))
seed('ganil_commands', b'\1' + (b'\0' * 15 + b'\x10').ljust(24, b'\0') + (b'\0' * 15 + b'\x02').ljust(24, b'\0'))

# --- ganil_frames ----------------------------------------------------------------------
frame = be32(0, 0, 0) + bytes(range(256)) * (16372 // 256) + b'\0' * (16372 % 256)
seed('ganil_frames', b'\1' + be32(0, P, Q) + frame + be32(2, 0, 0))
seed('ganil_frames', b'\0' + be32(0, P, Q) + be32(2, 0, 0) + be32(7, 0, 0))

# --- transfer_ack ------------------------------------------------------------------------
ack = lambda status: struct.pack('>HH', 0, status).ljust(32, b'\0')
seed('transfer_ack', struct.pack('<H', 224) + bytes([3]) + ack(0) * 4)
seed('transfer_ack', struct.pack('<H', 0) + bytes([5]) + ack(0) + ack(0) + ack(7) + ack(0)[:20])

# --- readout_params ------------------------------------------------------------------------
for action, text in ((0, b'-1 0'), (0, b'0 1234abcd'), (0, b'1 0'), (1, b'Ge5.20MeV'), (2, b'Ge5.20MeV'),
                     (1, b'Group1.Item1.q0'), (3, b'ff 1 2 3 dead BEEF'), (4, b'run42.raw')):
    seed('readout_params', bytes([action]) + text.ljust(64, b'\0') + b'\0')

# --- readout_lists: completed list entries over buffers of good events -----------
def lists_seed(flags, entries, listptr, status, buffers):
    out = bytes([flags, 0]) + struct.pack('<H', 0)
    for words in entries:  # per entry: 8 (flag, value) pairs; flag 0 leaves the set-up value
        for w in words:
            out += b'\0' if w is None else b'\1' + struct.pack('<H', w)
    out += struct.pack('<HH', listptr, status)
    for b in buffers:
        out += bytes([len(b)]) + b''.join(struct.pack('<I', x) for x in b)
    return out


good = []
for n in range(3):
    good += crate_block(15, n, [item(1, 1, 0x23, 7), item(0, 2, 5, 0x100)])
untouched = [None] * 8
done = lambda count: [None, None, None, 1, count | 0x8000, None, None, None]
seed('readout_lists', lists_seed(0x12 | 0x20, [done(len(good)), untouched, untouched, untouched], 0, 2, [good]))
seed('readout_lists', lists_seed(0x13, [done(len(good)), done(len(good)), untouched, untouched], 0x20, 3, [good, good]))
seed('readout_lists', lists_seed(0x02, [done(0x7FFF), [0xFFFF, None, None, 1, 0x8010, None, None, None],
                                        untouched, untouched], 0xFFF0, 7, [good]))
