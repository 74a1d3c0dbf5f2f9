# The logger sink from Python: records a program wrote, a sink followed as it
# grows (file and FIFO), and damaged sinks reported, never misread.
import os
import struct
import threading

import pytest

import vxdaq


def record(source, level, text, first=0, reserved=0):
    """One 116-byte sink record, laid out big-endian as the programs write it."""
    body = text if isinstance(text, bytes) else text.encode()
    return struct.pack(">IIII", first, source, level, reserved) + body[:100].ljust(100, b"\0")


def test_reads_the_records_a_program_wrote(program):
    sink = os.environ["VXDAQ_LOGGER"]
    start = os.path.getsize(sink)
    program("sasctl", "index", "Nonsense.Name", check=False)  # reported to the logger
    with open(sink, "rb") as f:
        f.seek(start)
        written = f.read()
    assert written and len(written) % 116 == 0
    records = list(vxdaq.LogReader())  # the sink of $VXDAQ_LOGGER
    last = records[-1]
    assert (last.source, last.level, last.level_name) == (9, 5, "ERROR")
    assert "Nonsense.Name" in last.text
    assert "Nonsense.Name" in program("logread", sink).stdout.splitlines()[-1]


def test_fields_levels_and_odd_text(tmp_path):
    sink = tmp_path / "sink"
    sink.write_bytes(record(11, 4, "Connection to tape refused", first=1, reserved=2) + record(9, 7, "x")
                     + record(9, 2, b"A" * 100) + record(9, 3, b"bad \xff byte\nline"))
    records = list(vxdaq.LogReader(str(sink)))
    assert [(r.source, r.level, r.level_name) for r in records] == [
        (11, 4, "WARNING"), (9, 7, "LEVEL7"), (9, 2, "DUMP"), (9, 3, "INFO")]
    assert (records[0].text, records[0].first, records[0].reserved) == ("Connection to tape refused", 1, 2)
    assert records[2].text == "A" * 100  # no zero byte: the whole field, nothing past it
    assert records[3].text == "bad \ufffd byte\nline"
    assert "WARNING" in repr(records[0])


def test_damaged_and_missing_sinks_are_errors(tmp_path):
    sink = tmp_path / "cut"
    sink.write_bytes(record(9, 3, "whole") + record(9, 3, "cut")[:10])
    reader = vxdaq.LogReader(str(sink))
    assert next(reader).text == "whole"
    with pytest.raises(vxdaq.LoggerError, match="incomplete record of 10 bytes"):
        next(reader)
    with pytest.raises(vxdaq.LoggerError, match="cannot open .*No such file"):
        vxdaq.LogReader(str(tmp_path / "missing"))
    with pytest.raises(ValueError):
        vxdaq.LogReader(str(sink), follow=True, timeout=-1)


def append_later(path, chunks):
    """Writes chunks one by one from another thread (a record may come in pieces)."""
    def run():
        with open(path, "ab", buffering=0) as f:
            for chunk in chunks:
                f.write(chunk)
    thread = threading.Thread(target=run)
    thread.start()
    return thread


def test_follow_picks_up_records_as_they_arrive(tmp_path):
    sink = tmp_path / "grow"
    sink.write_bytes(record(9, 3, "first"))
    reader = vxdaq.LogReader(str(sink), follow=True, replay=True, timeout=10)
    assert next(reader).text == "first"
    second = record(9, 5, "second")
    writer = append_later(sink, [second[:50], second[50:]])
    assert next(reader).text == "second"
    writer.join()
    quiet = vxdaq.LogReader(str(sink), follow=True, replay=True, timeout=0.2)
    assert [r.text for r in quiet] == ["first", "second"]  # ends after 0.2 s without a record


def test_follow_starts_with_what_is_written_from_now_on(tmp_path):
    # A node's sink holds days of records: following shows the new ones, and
    # a record half written when it starts is read once it is whole.
    sink = tmp_path / "long"
    third = record(9, 4, "third")
    sink.write_bytes(record(9, 3, "first") + record(9, 3, "second") + third[:40])
    reader = vxdaq.LogReader(str(sink), follow=True, timeout=10)
    writer = append_later(sink, [third[40:], record(9, 5, "fourth")])
    assert [next(reader).text, next(reader).text] == ["third", "fourth"]
    writer.join()
    assert [r.text for r in vxdaq.LogReader(str(sink), follow=True, timeout=0.2)] == []
    assert [r.text for r in vxdaq.LogReader(str(sink))] == ["first", "second", "third", "fourth"]


def test_follow_reads_a_fifo_across_writers(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with vxdaq.LogReader(str(fifo), follow=True, timeout=10) as reader:
        for text in ["one", "two"]:  # two writers, one after the other
            writer = append_later(fifo, [record(9, 3, text)])
            assert next(reader).text == text
            writer.join()
