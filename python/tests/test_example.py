# The README's example script runs as shown: a readout run on its own node,
# counts waited for, the spectrum plotted to a PNG.
import os
import shutil
import subprocess
import sys

import pytest

import vxdaq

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


BUILD = os.path.join(os.environ.get("VXDAQ_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")),
                     "..")
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def test_vxdaq_python_finds_the_module_beside_itself(tmp_path):
    # A build tree copied elsewhere (or the original removed) runs its own
    # module, not the one of the tree where it was first built.
    moved = tmp_path / "moved"
    (moved / "bin").mkdir(parents=True)
    shutil.copy2(os.path.join(BUILD, "bin", "vxdaq-python"), moved / "bin")
    shutil.copytree(os.path.join(BUILD, "python"), moved / "python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([str(moved / "bin" / "vxdaq-python"), "-c", "import vxdaq; print(vxdaq.__file__)"],
                          capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().startswith(str(moved / "python" / "vxdaq")), done.stdout


def test_the_readme_example_leaves_a_live_nodes_variables_alone():
    # Its NetVar lines run as pasted against a node whose run has counted:
    # the counters and the tape server stay as the exec left them.
    with open(README) as f:
        text = f.read()
    block = text[text.index("## Python: the vxdaq module"):]
    block = block[block.index("    import vxdaq"):block.index("- **NetVars:**")]
    writes = [line.strip().split("  #")[0] for line in block.splitlines() if "vxdaq.write(" in line]
    assert writes, block
    vxdaq.write("DACQ_Stats", 7, index=0, count=64)
    vxdaq.write("TS_Server", "tape.lab", "string")
    for line in writes:
        exec(line, {"vxdaq": vxdaq})
    assert vxdaq.read("DACQ_Stats", count=64) == [7] * 64
    assert vxdaq.read("TS_Server", "string") == "tape.lab"
