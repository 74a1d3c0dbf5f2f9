# The analysis example runs as the README shows it: a stored run read into
# NumPy agrees, channel for channel, with the spectrum the readout filled
# and sasctl kept, and the comparison is plotted to a PNG.
import os
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples", "analyse_run.py")


def test_the_stored_run_agrees_with_the_kept_spectrum(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "analysis.png"
    env = dict(os.environ)
    env.pop("VXDAQ_SHM_DIR")  # the script makes its own node
    done = subprocess.run([sys.executable, EXAMPLE, str(png), "--buffers", "10"], capture_output=True, text=True,
                          timeout=100, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Group15.Item0.q0: 500 values in the stored run, 500 counts kept" in done.stdout
    assert "stored run and kept spectrum agree" in done.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
