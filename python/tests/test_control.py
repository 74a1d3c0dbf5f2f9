# Run control from Python against a real vxreadout on the private node: the
# actions and outcomes runctl gives, and every failure an exception that
# says what happened.
import contextlib
import os
import signal
import subprocess
import threading

import pytest

import vxdaq
from vxdaq import control


def test_without_an_exec_nothing_is_sent():
    vxdaq.write("PID_EXEC", 0)
    with pytest.raises(control.ControlError) as raised:
        control.setup()
    assert raised.value.result.outcome == "no exec"
    assert vxdaq.read("EXEC_Action") == 0
    with pytest.raises(control.ControlTimeout, match="no exec runs after"):
        control.wait_exec(timeout=0.1)
    assert isinstance(raised.value, vxdaq.Error)


@pytest.fixture
def readout(node, tmp_path):
    bindir = os.environ["VXDAQ_BIN"]
    vxdaq.write("PID_EXEC", 0)  # so that only the new exec counts
    vxdaq.write("EXEC_Action", 0)
    with open(tmp_path / "vxreadout.out", "w") as out:
        subprocess.run([os.path.join(bindir, "vxreadout"), "test"], stdout=out, stderr=out, check=True, timeout=60)
    exec_ = control.wait_exec(timeout=20)
    yield exec_
    os.kill(exec_.pid, signal.SIGCONT)
    os.kill(exec_.pid, signal.SIGTERM)


def test_actions_and_outcomes_match_runctl(readout, program):
    assert readout.running and readout.program == "readout"
    assert control.setup().state == "stopped"
    with pytest.raises(control.ControlError) as refused:
        control.go()  # a run goes only after a stop
    assert refused.value.result.outcome == "refused"
    assert "setup, stop, then go" in str(refused.value)
    tool = program("runctl", "go", check=False)  # the same refusal from the shell
    assert tool.returncode == 1 and tool.stderr.strip() == f"runctl: {refused.value}"
    control.stop()
    result = control.go()
    assert (result.outcome, result.state_before, result.state_after) == ("done", 1, 2)
    assert control.ack().reply == "AA 55 55 AA"
    assert control.ts_status().reply.strip().lstrip("-").isdigit()
    assert control.stop().state == "stopped"
    assert control.request(1, 7).outcome == "done"  # clear-stats by its code
    status = control.status()
    assert status["exec"].pid == readout.pid and status["state_name"] == "stopped" and not status["stale"]
    assert len(status["stats"]) == 64 and len(status["counters"]) > 0


def test_bad_requests_are_refused_before_anything_is_sent(readout):
    with pytest.raises(ValueError, match="at most 63"):
        control.get_spectrum("x" * 64)
    with pytest.raises(ValueError, match="zero byte"):
        control.get_spectrum("a\0b")
    with pytest.raises(ValueError, match="no action named"):
        control.perform("launch")
    with pytest.raises(TypeError):
        control.perform("get-spectrum")  # needs its text
    with pytest.raises(ValueError):
        control.setup(timeout=-1)
    with pytest.raises(ValueError):
        control.request(3, 1)
    with pytest.raises(ValueError):
        control.user_event([])
    with pytest.raises(TypeError):
        control.user_event([2**32])
    assert vxdaq.read("EXEC_Action") == 0


def test_a_deadline_raises_a_timeout_that_names_the_pending_action(readout):
    control.setup()
    os.kill(readout.pid, signal.SIGSTOP)  # an exec that cannot answer
    try:
        with pytest.raises(control.ControlTimeout) as late:
            control.stop(timeout=0.3)
        assert isinstance(late.value, TimeoutError)
        assert late.value.result.outcome == "timeout" and late.value.result.pending == 1
        assert "stop" in str(late.value)
        with pytest.raises(control.ControlError) as busy:
            control.ack(timeout=0.2)  # never overwrites the pending action
        assert busy.value.result.outcome == "busy"
    finally:
        os.kill(readout.pid, signal.SIGCONT)
    control.ack(timeout=10)  # the exec serves the pending stop, then the next request


@contextlib.contextmanager
def ctrl_c_during_the_call():
    # As Ctrl-C would, while the call in the block is inside its wait.
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            yield
    finally:
        timer.cancel()


def test_ctrl_c_ends_a_wait_for_an_exec():
    vxdaq.write("PID_EXEC", 0)
    with ctrl_c_during_the_call():
        control.wait_exec(timeout=60)


def test_ctrl_c_ends_a_wait_for_an_answer_and_leaves_the_action_pending(readout):
    control.setup()
    os.kill(readout.pid, signal.SIGSTOP)
    try:
        with ctrl_c_during_the_call():
            control.stop(timeout=60)
        assert vxdaq.read("EXEC_Action") == 1  # sent; the exec serves it once it runs again
    finally:
        os.kill(readout.pid, signal.SIGCONT)
    control.ack(timeout=10)
