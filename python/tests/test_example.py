# The README's example script runs as shown: a readout run on its own node,
# counts waited for, the spectrum plotted to a PNG.
import os
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples", "demo_run.py")


def test_the_example_runs_a_readout_and_plots_its_spectrum(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "spectrum.png"
    env = dict(os.environ)
    env.pop("VXDAQ_SHM_DIR")  # the script makes its own node
    done = subprocess.run([sys.executable, EXAMPLE, str(png), "--buffers", "10"], capture_output=True, text=True,
                          timeout=100, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Group15.Item0.q0: 500 counts" in done.stdout
    assert "'events': 500" in done.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
