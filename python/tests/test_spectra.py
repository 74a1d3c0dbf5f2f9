# Spectra from Python: the same registry and counts as sasctl and the
# acquisition programs, arrays that share the live memory safely, and the
# refusals of the owner side.
import gc
import os

import pytest

import vxdaq

np = pytest.importorskip("numpy")


def dump(program, name):
    """sasctl's view of a spectrum: {channel: count} of the non-zero channels."""
    lines = program("sasctl", "dump", name).stdout.split()
    return {int(c): int(n) for c, n in zip(lines[0::2], lines[1::2])}


def test_created_spectra_are_registered_for_the_cxx_tools(program):
    entry = vxdaq.create_spectrum("PyGe1", 1024)
    assert (entry.name, entry.channels) == ("PyGe1", 1024)
    program("sasctl", "create", "PyGe2", "16")
    listed = {e.name: e for e in vxdaq.spectra()}
    assert listed["PyGe1"].channels == 1024 and listed["PyGe2"].channels == 16
    assert (listed["PyGe1"].block, listed["PyGe1"].slot) == (entry.block, entry.slot)
    assert "PyGe1" in program("sasctl", "list").stdout


def test_an_array_shares_the_live_channels(program):
    vxdaq.create_spectrum("PyLive", 64)
    spectrum = vxdaq.Spectrum("PyLive")
    counts = spectrum.array
    assert counts.dtype == np.uint32 and counts.shape == (64,)
    program("sasctl", "fill", "PyLive", 5, 3)  # another process adds counts
    assert counts[5] == 3 and spectrum[5] == 3 and spectrum.total() == 3
    assert memoryview(spectrum)[5] == 3  # the buffer works without NumPy too


def test_arrays_are_read_only_unless_asked_and_cannot_be_made_writable(program):
    vxdaq.create_spectrum("PyGuard", 8)
    counts = vxdaq.Spectrum("PyGuard").array
    with pytest.raises(ValueError):
        counts[0] = 1
    with pytest.raises(ValueError):
        counts.flags.writeable = True
    writable = vxdaq.Spectrum("PyGuard", writable=True).array
    writable[2] = 40
    writable[3] += 2
    assert dump(program, "PyGuard") == {2: 40, 3: 2}


def test_arrays_outlive_their_spectrum_objects_and_each_other():
    vxdaq.create_spectrum("PyKeep", 32)
    first = vxdaq.Spectrum("PyKeep", writable=True)
    a = first.array
    b = vxdaq.Spectrum("PyKeep").array  # a second mapping of the same spectrum
    del first
    gc.collect()
    a[1] = 9
    assert b[1] == 9 and a.sum() == 9
    vxdaq.delete_spectrum("PyKeep")
    assert a[1] == 9  # the mapping stays valid after the spectrum is gone
    with pytest.raises(vxdaq.SpectrumError, match="not a registered spectrum"):
        vxdaq.Spectrum("PyKeep")


def test_fill_zero_and_gauss_match_sasctl(program):
    vxdaq.create_spectrum("PyGauss", 2048)
    program("sasctl", "create", "ToolGauss", "2048")
    result = vxdaq.Spectrum("PyGauss").fill_gauss(1332.5, 2.5, 5000, seed=7)
    program("sasctl", "fill", "ToolGauss", "--gauss", "1332.5", "2.5", "5000", "--seed", "7")
    assert result == {"added": 5000, "outside": 0, "full": 0}
    assert dump(program, "PyGauss") == dump(program, "ToolGauss")
    edge = vxdaq.Spectrum("PyGauss").fill_gauss(0, 3, 1000, seed=1)
    assert edge["added"] + edge["outside"] == 1000 and edge["outside"] > 300
    spectrum = vxdaq.Spectrum("PyGauss")
    spectrum.fill(7)
    spectrum.fill(2047, 4)
    assert spectrum[7] >= 1 and spectrum[2047] >= 4
    spectrum.zero()
    assert spectrum.total() == 0 and dump(program, "PyGauss") == {}


def test_refusals_change_nothing(node):
    vxdaq.create_spectrum("PyFull", 4)
    spectrum = vxdaq.Spectrum("PyFull")
    spectrum.fill(0, 4294967295)
    with pytest.raises(vxdaq.SpectrumError, match="holds 4294967295 and cannot take 1 more"):
        spectrum.fill(0)
    with pytest.raises(IndexError):
        spectrum.fill(4)
    with pytest.raises(IndexError, match="channel -1 outside PyFull"):
        spectrum.fill(-1)  # as sasctl fill: a channel, not the last one
    with pytest.raises(IndexError):
        spectrum[-5]
    with pytest.raises(ValueError):
        spectrum.fill(1, 0)
    with pytest.raises(ValueError):
        spectrum.fill_gauss(float("nan"), 1, 10)
    with pytest.raises(ValueError):
        spectrum.fill_gauss(1, -1, 10)
    assert list(spectrum.array) == [4294967295, 0, 0, 0]

    with pytest.raises(vxdaq.SpectrumError, match="registered already"):
        vxdaq.create_spectrum("PyFull", 8)
    assert [e.channels for e in vxdaq.spectra() if e.name == "PyFull"] == [4]
    for bad in ["", "x" * 64, "a/b", "tab\there", "Ge 5", "<b>", "it's"]:
        with pytest.raises(ValueError):
            vxdaq.create_spectrum(bad, 8)
    with pytest.raises(ValueError):
        vxdaq.create_spectrum("nul\0name", 8)
    for channels in [0, -1, 16 * 1024 * 1024 + 1]:
        with pytest.raises(ValueError):
            vxdaq.create_spectrum("PyNoChannels", channels)
    vxdaq.write("PyNotASpectrum", 1)
    with pytest.raises(ValueError, match="node's own objects"):
        vxdaq.create_spectrum("NetVar_PyNotASpectrum", 4)
    assert vxdaq.read("PyNotASpectrum") == 1
    stranger = os.path.join(node, "PyStranger")  # an object that is not a spectrum is never touched
    with open(stranger, "wb") as f:
        f.write(b"keep")
    with pytest.raises(vxdaq.SpectrumError, match="cannot create shared-memory object PyStranger: File exists"):
        vxdaq.create_spectrum("PyStranger", 4)
    with open(stranger, "rb") as f:
        assert f.read() == b"keep"
    with pytest.raises(vxdaq.SpectrumError, match="not a registered spectrum"):
        vxdaq.delete_spectrum("PyNeverMade")


def test_a_registry_out_of_range_is_reported_not_followed():
    vxdaq.write("MemSASBlock", 100)
    try:
        with pytest.raises(vxdaq.SpectrumError, match="MemSASBlock is 100"):
            vxdaq.spectra()
        with pytest.raises(vxdaq.SpectrumError, match="MemSASBlock is 100"):
            vxdaq.create_spectrum("PyTooFar", 4)
    finally:
        vxdaq.write("MemSASBlock", 0)
