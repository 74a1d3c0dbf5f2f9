// Base fixture of both programs' exec action tests: actions are performed the
// way the control loop does (EXEC_Parameter, EXEC_Action and Signal set, then
// DACQ_handle_signal), the tape server stream is served by the output tests'
// recording link, and the raw data file is closed after each test. Each
// program's fixture derives from it and brings its own exec up in SetUp.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "exec/dacqActions.h"
#include "exec/dacqGlobals.h"
#include "exec/dacqSignals.h"
#include "netvar/netVar.h"
#include "output/tests/outputFixture.h"
#include "output/xferBlock.h"
#include "testkit/testkit.h"

// Each acquisition program defines its own (with its own action tables).
void DACQ_handle_signal();

class ExecActionTest : public ::testing::Test {
 protected:
  std::string startupOut;

  // After the program's start-up: ship to the recording link, state 0.
  void connectRecording() {
    xfer_setLink(XferLinkKind::Tcp, &recordingTcp);
    DACQ_State = DACQ_STATE_START;
    PauseState = 0;
  }
  void TearDown() override {
    xfer_setLink(XferLinkKind::Tcp, nullptr);
    if (RawFilehandle) std::fclose(RawFilehandle);
    RawFilehandle = nullptr;
  }

  // Performs one action as the loop does; returns what it printed.
  std::string act(int sig, int code, const char* parameter = nullptr) {
    if (parameter) assignNetString("EXEC_Parameter", 0, 1, parameter);
    DACQ_NetWrite(exec_Action, code);
    Signal = sig;
    return testkit_capture_stdout([] { DACQ_handle_signal(); });
  }
  std::string usr1(int code, const char* parameter = nullptr) { return act(SIGUSR1, code, parameter); }
  std::string usr2(int code, const char* parameter = nullptr) { return act(SIGUSR2, code, parameter); }

  int published() const { return DACQ_NetRead(dacq_State); }
  int action() const { return DACQ_NetRead(exec_Action); }
};
