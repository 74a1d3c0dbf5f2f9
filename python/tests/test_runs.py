# Run records from Python against a real vxreadout on the private node: the
# runs as dicts, one run's counters as a NumPy array equal to what the exec
# published after the stop, and a configuration saved and loaded back.
import os
import signal
import subprocess
import time

import numpy
import pytest

import vxdaq
from vxdaq import control


@pytest.fixture
def readout(node, tmp_path):
    vxdaq.write("PID_EXEC", 0)
    vxdaq.write("DACQ_HistEnable", 1)  # events are counted without a tape server once histogrammed
    vxdaq.write("Format_Option", 2)
    with open(tmp_path / "vxreadout.out", "w") as out:
        subprocess.run([os.path.join(os.environ["VXDAQ_BIN"], "vxreadout"), "test"], stdout=out, stderr=out,
                       check=True, timeout=60)
    exec_ = control.wait_exec(timeout=20)
    yield exec_
    os.kill(exec_.pid, signal.SIGKILL)


def stopped_run(number):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        runs = [r for r in vxdaq.runs() if r["run"] == number]
        if runs and runs[0]["end_state"] == "stopped":
            return runs[0]
        time.sleep(0.01)
    raise AssertionError(f"run {number} has no stopped row: {vxdaq.runs()}")


def test_runs_are_dicts_and_stats_an_array(readout, program):
    control.setup()
    control.stop()
    vxdaq.set_run_comment("from python")
    control.go()
    program("x2vb-emu", "--rate", "0", "--events-per-buffer", "5", "--buffers", "2")
    control.stop()
    published = control.status()["stats"]
    row = stopped_run(1)
    assert row["program"] == "readout" and row["comment"] == "from python" and row["events"] == 10
    stats = vxdaq.run_stats(1)
    assert stats.dtype == numpy.uint32 and stats.shape == (64,)
    assert list(stats) == [s & 0xFFFFFFFF for s in published]
    full = vxdaq.run(1)
    assert full["config"]["configuration"][0]["name"] == "Format_Option"
    with pytest.raises(vxdaq.Error, match="no run 9"):
        vxdaq.run(9)


def test_configuration_round_trip_and_refusal_while_going(readout):
    saved = vxdaq.config_save()
    vxdaq.write("TS_Port", 4321)
    control.setup()
    control.stop()
    control.go()
    with pytest.raises(control.ControlError, match="a run is going"):
        vxdaq.config_load(saved)
    control.stop()
    vxdaq.config_load(saved)
    assert vxdaq.config_save() == saved
