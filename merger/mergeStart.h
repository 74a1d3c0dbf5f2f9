// Start-up of tsmerger: the banner and identity, the command line, the
// program's NetVars (its run-control interface) created and defaulted in a
// fixed order, the output buffers, and the initialisation of the merge inputs
// that every set-up repeats (Merge_initialise, Merge_zero_counters).
//
// DESIGN: DACQ_startup runs single-threaded in the launcher before any fork;
// the Exec and Stat tasks inherit the globals and the NetVar views (shared
// mappings). After the fork the set-up globals below are changed only by the
// Exec task's set-up; the Stat task never reads them.
#pragma once

#include <cstdint>

// ID, DACQ_decode_xfer_option and DACQ_read_server are shared with vxreadout.
#include "exec/dacqConfig.h"
#include "merger/mergeInput.h"

constexpr const char* MERGE_DISPLAY_NAME = "KOVRA Data Merging";
constexpr const char* MERGE_RELEASE = "0.1";

// Program path as started (argv[0]), for the messages that name it.
extern const char* Merge_ProgramPath;
// The event buffer (16384 words); EventBufferAddr points at it.
constexpr int MERGE_EVENT_BUFFER_WORDS = 16384;
extern std::uint32_t EventBuffer[MERGE_EVENT_BUFFER_WORDS];

// Merge set-up globals.
extern int global_numAsps;                 // ASPs in use, 0-6
extern int aspNums[MERGE_MAX_SLOTS];        // ASP number (0-7) of each slot, rising
extern int Merge_HasBeenSetup;             // 1 after a successful set-up
extern int debugit;                        // copy of Merge_Debug
extern int* pDebugIt;                      // view of Merge_Debug
extern int* merge_OutputAll;               // view of Merge_OutputAll (read at every use)
extern int PileupRate;                     // DACQ_PileupRate, taken at each go
extern int Verbose1, Verbose2, Verbose3;   // taken at each go
extern int fd_vmeint;                      // "/dev/vmeint", -1 until the first set-up opens it

// Command line of tsmerger.
struct MergeOptions {
  bool foreground = false;  // -f: the launcher becomes the Exec task
  bool stats = false;       // -s: with -f, also start the Stat task
};
// Parses argv; 0, or -1 after printing the usage text on standard error
// (the caller exits with status 1).
int Merge_parse_options(int argc, char** argv, MergeOptions* options);

// Prints the banner, forms ID and sets the display name of the shared
// messages (DACQ_ProgramName).
void Merge_banner();
// NetVars, output buffers, statistics views. 0, or -1 with the reason
// in message (a NetVar that cannot be mapped, a block size outside the output
// buffers); nothing may be forked then.
int DACQ_startup();

// Event builder mode: the tape server's, replaced by the EB option only in
// the combinations the streams can share.
int DACQ_eb_xfer_mode(int mode, int eb_option);

// Reads the merge NetVars and sets up the inputs of the ASPs in use:
// 0, or -1 after printing why (the reason also in Merge_SetupFailure, for
// the run control's refusal).
int Merge_initialise();
constexpr int MERGE_FAILURE_BYTES = 160;
extern char Merge_SetupFailure[MERGE_FAILURE_BYTES];
__attribute__((format(printf, 1, 2))) void Merge_setupFailed(const char* format, ...);
// Clears the counters of the first `count` slots, then copies Merge_Debug
// into debugit.
void Merge_zero_counters(int count);
