// Process-wide globals of the acquisition programs: the views of the run
// control and switch NetVars, the event counter and tag, the pause, the raw
// data file, and the stream configuration. What the event output reads (the
// decoded output options, the stream switches, the run state, the current
// event, the statistics counters) is the output's own, in
// output/outputSettings.h, included here for the exec's code.
//
// Who writes what (after start-up everything here is only read, except where
// a line says otherwise):
//   - start-up (launcher of either program): the NetVar views, the servers,
//     the copies of the transfer options;
//   - the exec's control loop: EventNumber and the tag (cleared at go),
//     PauseState, RawFilehandle.
#pragma once

#include <cstdint>
#include <cstdio>

#include "output/outputSettings.h"

// Views of element 0 of the readout's other switch NetVars (DACQ_HistEnable
// ... DACQ_PollTicks; null until start-up has taken them). dacq_State is the
// published run state, DACQ_State above the internal one.
extern int* dacq_HistEnable;
extern int* dacq_HistMode;
extern int* dacq_SpectraMapped;
extern int* dacq_Swop;
extern int* dacq_RdOutEnable;
extern int* dacq_Alive;
extern int* dacq_State;
extern int* dacq_TestMode;
extern int* dacq_DebugMode1;
extern int* dacq_DebugMode2;
extern int* dacq_DelayTicks;
extern int* dacq_PollTicks;

// Event counter of the readout (0 at go, then -1 from the bridge's go); its
// halves (EventNumberMSW/LSW, output/outputSettings.h) go into EXOGAM
// records. The parts of the event tag.
extern std::uint32_t EventNumber;
extern std::uint16_t EventTagH;
extern std::uint16_t EventTagM;
extern std::uint16_t EventTagL;

// 1 = data-ready signals are taken but the bridge is not read out.
extern int PauseState;
// The open raw data file (null when none); the readout appends every buffer
// it reads while it is open.
extern std::FILE* RawFilehandle;

// --- Run-control interface and stream configuration (start-up) -------------
// Views of EXEC_Action element 0, EXEC_Parameter string slot 0 and
// EXEC_Response byte 0 (null until start-up has taken them). exec_Action is
// the handshake: the run control writes a code, the exec writes 0 back.
extern int* exec_Action;
extern char* exec_Parameter;
extern unsigned char* exec_Response;
constexpr int EXEC_PARAMETER_SIZE = 64;   // one string slot
constexpr int EXEC_RESPONSE_SIZE = 4000;  // bytes cleared at start-up

// Tape server and event builder: host (at most 31 characters; empty = none)
// and port (0 = the transfer client's default). Copies taken at start-up; the
// readout's reopen action reads the tape server's again.
constexpr int DACQ_SERVER_SIZE = 32;
extern char TS_Server[DACQ_SERVER_SIZE];
extern int TS_Port;
extern char EB_Server[DACQ_SERVER_SIZE];
extern int EB_Port;
// Transfer option of the tape server stream after its default, and copies of
// DACQ_PushEnable, Xfer_Priority and Xfer_Overlap.
extern int Xfer_Option;
extern int PushEnable;
extern int Xfer_Priority;
extern int Xfer_Overlap;
// Views of the elements of the NetVar DACQ_Stats (published counters).
extern int* StatsMem[DACQ_STATS_COUNT];
