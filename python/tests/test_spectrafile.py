# Spectra kept by sasctl save, read into NumPy by vxdaq.spectrafile.
import numpy as np
import pytest

import vxdaq
from vxdaq import spectrafile


def test_saved_spectra_read_as_the_live_ones(tmp_path, program):
    vxdaq.create_spectrum("Ge7.FT", 4096)
    vxdaq.create_spectrum("Stat", 5)
    ge = vxdaq.Spectrum("Ge7.FT")
    ge.fill_gauss(1332.5, 2.5, 10000, seed=7)
    ge.fill(4095)
    path = tmp_path / "run.spectra"
    program("sasctl", "save", path)
    kept = spectrafile.load(path)
    assert set(kept) == {"Ge7.FT", "Stat"}
    assert np.array_equal(kept["Ge7.FT"], ge.array) and kept["Ge7.FT"].dtype == np.uint32
    assert kept["Stat"].tolist() == [0] * 5


def test_files_that_are_not_whole_are_refused(tmp_path):
    cases = {
        "magic": ("# spectrum A 2\n0 1\n", "line 1"),
        "channel outside": ("# vxdaq spectra 1\n# spectrum A 2\n2 1\n", "channel outside"),
        "not a pair": ("# vxdaq spectra 1\n# spectrum A 2\n1\n", "line 3"),
        "before a spectrum": ("# vxdaq spectra 1\n0 1\n", "line 2"),
        "count too big": ("# vxdaq spectra 1\n# spectrum A 2\n0 4294967296\n", "count outside"),
    }
    for name, (text, error) in cases.items():
        path = tmp_path / "bad.spectra"
        path.write_text(text)
        with pytest.raises(ValueError, match=error):
            spectrafile.load(path)
    # A spreadsheet may drop the zeros: channels left out count 0.
    path.write_text("# vxdaq spectra 1\n# spectrum A 4\n# a comment\n2 9\n\n\n")
    assert spectrafile.load(path)["A"].tolist() == [0, 0, 9, 0]
