// Test fixture of the readout's exec: a node brought up as the exec task
// does it (start-up NetVars, signal handlers, VME windows and interrupt link,
// bridge, DMA buffer) in the test process, with the tape server stream served
// by the output tests' recording link so shipped blocks can be read back.
// Actions are performed the way the control loop does: EXEC_Action and
// Signal set, then DACQ_handle_signal.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "exec/dacqGlobals.h"
#include "exec/dacqSignals.h"
#include "exec/dacqTraps.h"
#include "exec/tests/execActionFixture.h"
#include "exec/tests/execTestKit.h"
#include "netvar/netVar.h"
#include "output/blockFormat.h"
#include "output/tests/outputFixture.h"
#include "readout/dacqExec.h"
#include "readout/dacqStartup.h"
#include "readout/dacqStats.h"
#include "readout/vmeInt.h"
#include "readout/x2vb.h"
#include "testkit/testkit.h"

class ExecTest : public ExecActionTest {
 protected:
  // NetVars the run control set before the start (the block format, ...).
  virtual void presetNetVars() { assignNetInt("Format_Option", 0, 1, 2); }

  void SetUp() override {
    rec = RecordingLink{};
    presetNetVars();
    int result = -1;
    startupOut = testkit_capture_stdout([&] {
      result = DACQ_startup();
      if (result != 0) return;
      signal_setup();
      VME_int_setup();
      X2VB_setup();
      VME_dma_setup();
    });
    ASSERT_EQ(result, 0) << message;
    connectRecording();
  }

  // set up, stop, go: the usual way into a run.
  void startRun() {
    usr1(3);
    usr1(1);
    usr1(2);
    ASSERT_EQ(DACQ_State, DACQ_STATE_GOING);
  }
};
