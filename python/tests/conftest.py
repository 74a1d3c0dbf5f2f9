# Every test file runs as its own process (one ctest test each) on a private
# node: its own shared-memory directory and logger sink, simulated devices.
# The environment is set before vxdaq is imported, since the spectrum
# registry keeps its views of the node for the life of the process.
import os
import shutil
import subprocess
import tempfile

import pytest

NODE = tempfile.mkdtemp(prefix="vxdaq-py-")
os.environ["VXDAQ_SHM_DIR"] = NODE
os.environ["VXDAQ_LOGGER"] = os.path.join(NODE, "logger")
os.environ["VXDAQ_SIM"] = "1"
os.environ["VXDAQ_RUNDB"] = os.path.join(NODE, "runs.sqlite")
os.environ["VXDAQ_GANIL_ADDR_PORT"] = "0"
os.environ["VXDAQ_GANIL_DATA_PORT"] = "0"
open(os.environ["VXDAQ_LOGGER"], "wb").close()

BIN = os.environ.get("VXDAQ_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(NODE, ignore_errors=True)


@pytest.fixture
def node():
    return NODE


@pytest.fixture
def program():
    """Runs a program of build/bin to its end: program("nvctl", "X") -> CompletedProcess."""
    def run(name, *args, check=True):
        return subprocess.run([os.path.join(BIN, name), *map(str, args)], capture_output=True, text=True,
                              timeout=60, check=check)
    return run
