# NetVars from Python: every element type by name and through a view, checked
# against the C++ tools reading and writing the same variables, and every
# kind of bad request refused with nothing written.
import os
import struct

import pytest

import vxdaq

ROUND_TRIPS = [
    # type, value written, value read back
    ("int", -123456, -123456),
    ("uint", 4294967295, 4294967295),
    ("long", -2147483648, -2147483648),
    ("ulong", 3000000000, 3000000000),
    ("short", -32768, -32768),
    ("ushort", 65535, 65535),
    ("char", -5, -5),
    ("uchar", 250, 250),
    ("float", 1.5, 1.5),
    ("double", 1e300, 1e300),
    ("string", "127.0.0.1", "127.0.0.1"),
    ("string", "é", "é"),
    ("bytes", 0xAB, 0xAB),
]


@pytest.mark.parametrize("type_,value,expected", ROUND_TRIPS)
def test_every_type_round_trips_by_name(type_, value, expected):
    name = "PyRound_" + type_
    vxdaq.write(name, value, type=type_, index=7)
    assert vxdaq.read(name, type=type_, index=7) == expected
    assert vxdaq.read(name, type=type_, index=6) == ("" if type_ == "string" else 0)


def test_python_and_the_cxx_tools_see_the_same_elements(program):
    vxdaq.write("PyShared", 0x10, index=2)
    assert program("nvctl", 2, "PyShared").stdout.strip() == "16"
    program("nvctl", 5, "PyShared", 77)
    assert vxdaq.read("PyShared", index=5) == 77
    program("runctl", "set", "PyText", "from runctl")
    assert vxdaq.read("PyText", "string") == "from runctl"
    vxdaq.write("PyText", "from python", "string")
    assert program("runctl", "get", "PyText").stdout.strip() == "from python"


def test_elements_sit_in_the_store_layout():
    # A short lands in the low half of its 8-byte slot, in host order: read
    # back as an int on this little-endian host it is the short itself.
    vxdaq.write("PyLayout", 70000 & 0xFFFF, "ushort", index=3)
    assert vxdaq.read("PyLayout", "int", index=3) == 4464
    vxdaq.write("PyLayout", b"\x01\x02\x03\x04", "bytes", index=8 * 4)
    assert vxdaq.read("PyLayout", "int", index=4) == struct.unpack("<i", b"\x01\x02\x03\x04")[0]


def test_counts_fill_and_sequences_fill_consecutive_elements():
    vxdaq.write("PyFill", 9, index=10, count=4)
    assert vxdaq.read("PyFill", index=9, count=6) == [0, 9, 9, 9, 9, 0]
    vxdaq.write("PyFill", [1, 2, 3], index=500)
    assert vxdaq.read("PyFill", index=500, count=4) == [1, 2, 3, 0]
    vxdaq.write("PyStrings", ["a", "bc", "", "x" * 63], "string", index=59)
    assert vxdaq.read("PyStrings", "string", index=59, count=4) == ["a", "bc", "", "x" * 63]
    vxdaq.write("PyBlock", b"\x00\xff\x10", "bytes", index=4029)
    assert vxdaq.read("PyBlock", "bytes", index=4029, count=3) == b"\x00\xff\x10"
    assert vxdaq.read("PyBlock", "bytes", index=4031, count=0) == b""
    assert vxdaq.read("PyFill", index=3, count=0) == []


BAD_VALUES = [
    ("short", 70000, ValueError),
    ("ushort", -1, ValueError),
    ("uint", 2**32, ValueError),
    ("int", 2**80, ValueError),
    ("char", 128, ValueError),
    ("bytes", 256, ValueError),
    ("int", 1.5, TypeError),
    ("int", "12", TypeError),
    ("float", 1e39, ValueError),
    ("float", "x", TypeError),
    ("string", "x" * 64, ValueError),
    ("string", "a\0b", ValueError),
    ("string", 5, TypeError),
]


@pytest.mark.parametrize("type_,value,error", BAD_VALUES)
def test_values_that_do_not_fit_are_refused_and_nothing_is_written(type_, value, error):
    name = "PyBad_" + type_
    good = "kept" if type_ == "string" else 1
    vxdaq.write(name, good, type_, index=2)
    with pytest.raises(error):
        vxdaq.write(name, value, type_, index=2)
    with pytest.raises(error):
        vxdaq.write(name, [good, value], type_, index=1)  # the good first element is not written either
    expected = ["", good] if type_ == "string" else bytes([0, good]) if type_ == "bytes" else [0, good]
    assert vxdaq.read(name, type_, index=1, count=2) == expected


BAD_PLACES = [
    # type, index, count
    ("int", -1, None),
    ("int", 504, None),
    ("int", 500, 5),
    ("int", 0, -1),
    ("int", 0, 505),
    ("string", 63, None),
    ("string", 60, 4),
    ("bytes", 4032, None),
    ("bytes", 4000, 33),
    ("int", 2**31, None),
]


@pytest.mark.parametrize("type_,index,count", BAD_PLACES)
def test_indexes_and_counts_outside_the_data_area_are_refused(type_, index, count):
    vxdaq.write("PyPlaces", 5, index=0)
    with pytest.raises((IndexError, TypeError)):
        vxdaq.read("PyPlaces", type_, index=index, count=count)
    with pytest.raises((IndexError, TypeError)):
        vxdaq.write("PyPlaces", "s" if type_ == "string" else 1, type_, index=index, count=count)
    assert vxdaq.read("PyPlaces", count=504) == [5] + [0] * 503


def test_bad_names_and_types_raise_with_the_system_message(node):
    with pytest.raises(vxdaq.NetVarError, match="NetVar_" + "n" * 10 + ".*File name too long"):
        vxdaq.read("n" * 194)
    vxdaq.read("n" * 193)  # the longest name the store takes
    with pytest.raises(vxdaq.NetVarError, match="Invalid argument"):
        vxdaq.write("a/b", 1)
    with pytest.raises(ValueError, match="zero byte"):
        vxdaq.read("Py\0Hidden")
    for call in [lambda: vxdaq.read(""), lambda: vxdaq.write("", 1), lambda: vxdaq.NetVar(""),
                 lambda: vxdaq.free_netvar("")]:
        with pytest.raises(ValueError, match="no variable name given"):  # as nvctl
            call()
    assert not os.path.exists(os.path.join(node, "NetVar_"))
    with pytest.raises(ValueError, match="unknown NetVar element type 'word'"):
        vxdaq.read("PyTypes", "word")
    with pytest.raises(TypeError):
        vxdaq.read(42)
    with pytest.raises(vxdaq.Error):  # the base class catches them all
        vxdaq.read("x" * 300)


def test_a_view_keeps_its_mapping_and_reads_live_values(program):
    with vxdaq.NetVar("PyView") as view:
        assert len(view.int) == 504 and len(view.string) == 63 and len(view.bytes) == 4032
        program("nvctl", 3, "PyView", 42)
        assert view.int[3] == 42
        view.int[-1] = 7  # sequence rules: -1 is the last element
        assert view.read("int", 503) == 7
        view.int[10:14] = 5
        view.int[14:16] = [8, 9]
        assert view.int[9:17] == [0, 5, 5, 5, 5, 8, 9, 0]
        assert list(view.short[14:16]) == [8, 9]
        view.string[1] = "second"
        assert view.string[:3] == ["", "second", ""]
        view.write(b"\x01\x02", "bytes", index=0)
        assert view.bytes[0:2] == b"\x01\x02"
        with pytest.raises(ValueError, match="takes 2 values"):
            view.int[0:2] = [1, 2, 3]
        with pytest.raises(ValueError, match="step 1"):
            view.int[0:10:2]
        with pytest.raises(IndexError):
            view.int[504]
        with pytest.raises(IndexError):
            view.int[-505]
    assert view.closed
    with pytest.raises(ValueError, match="closed"):
        view.int[0]
    assert vxdaq.read("PyView", index=3) == 42


def test_a_freed_variable_fails_through_an_old_view_instead_of_hanging():
    view = vxdaq.NetVar("PyFreed")
    view.int[0] = 1
    vxdaq.free_netvar("PyFreed")
    with pytest.raises(vxdaq.NetVarError, match="freed"):
        view.int[0]
    with pytest.raises(vxdaq.NetVarError, match="freed"):
        view.int[0] = 2
    view.close()
    assert vxdaq.read("PyFreed") == 0  # a new variable, created on first access
