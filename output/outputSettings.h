// What the event output reads from the program that runs it: the decoded
// output options, the stream switches, the run state, the current event and
// the statistics counters it adds to. The output owns these; the program
// (the exec of either acquisition program, blockgen, a test) writes them.
//
// Who writes what:
//   field                        written by
//   Output_BufferSize            start-up (dacq_decode_output), before the exec
//   Buffer_Offset                start-up; xfer_initBuffers takes it
//   Output_Buffer_Length         start-up; Output_BufferSize - Buffer_Offset
//   Format_Option                start-up
//   XferMode, EBXferMode         start-up
//   dacq_TxEnable ...            start-up takes the views; the run control,
//     dacq_Trace                 the exec's stream actions and the dispatch
//                                (a lost mode-4 connection) write the NetVars
//   DACQ_State                   the exec's control loop (its run actions)
//   EventBufferAddr              start-up (the program's event buffer)
//   EventBufferLen               the producer of each event (readout or merge
//                                pass, user event), in the control loop
//   EventNumberMSW/LSW           the readout's block check; cleared at go
//   Stats                        the counting code of the program and the
//                                output itself (indices named where counted)
//
// DESIGN: the statistics and heartbeat threads read the counters and the run
// state while the control loop writes them, so those are atomics. A counter
// with a single writer is bumped with DACQ_StatsAdd (a relaxed read-modify-
// write); the four shipping counters have two writers (block dispatch in the
// exec, push in the heartbeat) and take fetch_add through DACQ_StatsAddShared
// so no increment is lost. NetVar views point into shared memory that other
// processes write at any time; read them with DACQ_NetRead. The rest is set
// before the threads start and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>

// Decoded output options.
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
// Counters are 32-bit words that wrap, as the run control reads them.
inline void DACQ_StatsAdd(int index, int n = 1) {
  std::atomic<int>& c = Stats[index];
  unsigned sum = static_cast<unsigned>(c.load(std::memory_order_relaxed)) + static_cast<unsigned>(n);
  c.store(static_cast<int>(sum), std::memory_order_relaxed);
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

// A NetVar view read as one word; a missing view reads 0.
inline int DACQ_NetRead(int* view) {
  return view ? std::atomic_ref<int>(*view).load(std::memory_order_relaxed) : 0;
}
inline void DACQ_NetWrite(int* view, int value) {
  if (view) std::atomic_ref<int>(*view).store(value, std::memory_order_relaxed);
}

// The current event: EventBufferLen 32-bit words (host order) at
// EventBufferAddr, and the halves of the event number that EXOGAM records carry.
extern std::uint32_t* EventBufferAddr;
extern int EventBufferLen;
extern std::uint16_t EventNumberMSW;
extern std::uint16_t EventNumberLSW;
