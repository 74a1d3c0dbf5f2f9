// Test fixture of the merger's Exec task: the launcher's start-up and the
// Exec task's set-up run in the test process on the simulated node (ASPs 2
// and 5 in use unless a test presets otherwise), the tape server stream
// served by the output tests' recording link so shipped blocks can be read
// back. Actions are performed as the control loop does: EXEC_Action and
// Signal set, then DACQ_handle_signal.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "exec/dacqGlobals.h"
#include "exec/dacqSignals.h"
#include "exec/dacqTraps.h"
#include "exec/tests/execActionFixture.h"
#include "merger/mergeCore.h"
#include "merger/mergeExec.h"
#include "merger/mergeHist.h"
#include "merger/mergeInput.h"
#include "merger/mergeStart.h"
#include "merger/mergeStats.h"
#include "netvar/netVar.h"
#include "output/blockFormat.h"
#include "output/tests/outputFixture.h"
#include "output/xferBlock.h"
#include "support/vlib.h"
#include "testkit/testkit.h"
#include "transfer/transfer.h"

inline void mergerProfiles() {
  vlib_profile = VlibProfile::merger;
  xfer_setProfile(XferProfile::Merger);
  transferSetProfile(TransferProfile::Merger36);
}

inline int netInt(const char* name, int index = 0) {
  int value = -1;
  readNetInt(name, index, 1, &value);
  return value;
}

class MergerExecTest : public ExecActionTest {
 protected:
  // NetVars the run control set before the start.
  virtual void presetNetVars() {
    assignNetInt("Merge_AspsInUse", 2, 1, 1);
    assignNetInt("Merge_AspsInUse", 5, 1, 1);
  }

  void SetUp() override {
    rec = RecordingLink{};
    mergerProfiles();
    presetNetVars();
    int result = -1;
    startupOut = testkit_capture_stdout([&] {
      Merge_banner();
      result = DACQ_startup();
      if (result != 0) return;
      signal_setup();
      Merge_setup();
    });
    ASSERT_EQ(result, 0) << message;
    DACQ_NetWrite(dacq_TxEnable, 1);
    connectRecording();
  }

  std::string sigint() { return act(SIGINT, DACQ_NetRead(exec_Action)); }

  // n ADC Data items waiting in the event buffer for their event to fill.
  void itemsWaiting(int n) {
    for (int i = 0; i < n; ++i) {
      EventBufferAddr[2 * i] = 0xC0010002;
      EventBufferAddr[2 * i + 1] = 0x100 + i;
    }
    ItemBufferLen = n;
    pOutput = EventBufferAddr + 2 * n;
  }

  // stop, go: how a run control brings a freshly started merger to going.
  void startRun() {
    usr1(1);
    usr1(2);
    ASSERT_EQ(DACQ_State, DACQ_STATE_GOING);
  }
};
