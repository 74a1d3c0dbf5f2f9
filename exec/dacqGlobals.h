// Process-wide globals of the acquisition programs that the event output
// reads: decoded configuration, the run state, the live statistics counters,
// the NetVar views of the output switches, the current event, and the bridge
// values of the periodic push.
//
// Who writes what (after start-up everything here is only read, except where
// a line says otherwise):
//   - start-up (launcher of either program): the configuration values, the
//     NetVar views, EventBufferAddr;
//   - the exec's control loop: DACQ_State, EventBufferLen (producers),
//     EventNumberMSW/LSW (block check; cleared at go), Stats;
//   - the readout's bridge set-up: X2VB_EnableFlags, X2VB_MappedRegBase;
//   - the heartbeat thread (readout only): Stats 4, 5, 14 and 15 through the
//     periodic push.
//
// DESIGN: the statistics and heartbeat threads read the counters and the run
// state while the control loop writes them, so those are atomics. A counter
// with a single writer is bumped with DACQ_StatsAdd (a relaxed read-modify-
// write); the four shipping counters have two writers (block dispatch in the
// exec, push in the heartbeat) and take fetch_add through DACQ_StatsAddShared
// so no increment is lost. NetVar views point into shared memory that other
// processes write at any time; read them with DACQ_NetRead.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// Decoded configuration (start-up).
extern int Output_BufferSize;     // bytes of a shipped block
extern int Buffer_Offset;         // bytes kept free in front of each block (32, or 0 in mode 4)
extern int Output_Buffer_Length;  // usable bytes of a block: Output_BufferSize - Buffer_Offset
extern int Format_Option;         // 1 EXOGAM, 2 MBS, 3 EUROGAM, 4 RAW; anything else: no records
extern int XferMode;              // transfer mode of the tape server stream (5 = GANIL link)
extern int EBXferMode;            // transfer mode of the event builder stream

// Internal run state of the exec: 0 start, 1 stopped, 2 going, 3 flushing.
extern std::atomic<int> DACQ_State;

// Live statistics counters: 64 in the readout, of which the merger publishes
// the first 32. Indices are named by the code that counts.
constexpr int DACQ_STATS_COUNT = 64;
extern std::atomic<int> Stats[DACQ_STATS_COUNT];

// Counter with one writing thread.
inline void DACQ_StatsAdd(int index, int n = 1) {
  std::atomic<int>& c = Stats[index];
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
// Counter written by more than one thread (shipping counters 4, 5, 14, 15).
inline void DACQ_StatsAddShared(int index, int n = 1) {
  Stats[index].fetch_add(n, std::memory_order_relaxed);
}

// Views of element 0 of the NetVars DACQ_TxEnable, DACQ_EBTxEnable,
// DACQ_IgnoreNullEvents and DACQ_Trace (null until start-up has taken them).
extern int* dacq_TxEnable;
extern int* dacq_EBTxEnable;
extern int* dacq_IgnoreNullEvents;
extern int* dacq_Trace;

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

// A NetVar view read as one word; a missing view reads 0.
inline int DACQ_NetRead(int* view) {
  return view ? std::atomic_ref<int>(*view).load(std::memory_order_relaxed) : 0;
}
inline void DACQ_NetWrite(int* view, int value) {
  if (view) std::atomic_ref<int>(*view).store(value, std::memory_order_relaxed);
}

// The current event: EventBufferLen 32-bit words (host order) at EventBufferAddr.
extern std::uint32_t* EventBufferAddr;
extern int EventBufferLen;
// Event counter of the readout (0 at go, then -1 from the bridge's go), its
// halves carried by EXOGAM records, and the parts of the event tag.
extern std::uint32_t EventNumber;
extern std::uint16_t EventNumberMSW;
extern std::uint16_t EventNumberLSW;
extern std::uint16_t EventTagH;
extern std::uint16_t EventTagM;
extern std::uint16_t EventTagL;

// 1 = data-ready signals are taken but the bridge is not read out.
extern int PauseState;
// The open raw data file (null when none); the readout appends every buffer
// it reads while it is open.
extern std::FILE* RawFilehandle;

// Bridge control word of the run (low 16 bits used) and the mapped X2VB
// register window (null until mapped; the merger never maps it).
extern std::atomic<std::uint32_t> X2VB_EnableFlags;
extern std::atomic<unsigned char*> X2VB_MappedRegBase;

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
