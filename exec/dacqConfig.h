// Start-up steps that vxreadout and tsmerger take alike: the identity text,
// the views of the run-control NetVars and switches, the server names, the
// decoding of the output and transfer options, and the statistics views.
// Each program's DACQ_startup strings these steps together in its own order
// with its own defaults.
//
// DESIGN: single-threaded, in the launcher before any fork; the exec and
// stat tasks inherit the globals and the NetVar views (shared mappings).
// A step returns 0, or -1 with the reason in message.
#pragma once

#include <span>

constexpr int DACQ_ID_SIZE = 80;

// Throw-away destinations of reads that only create or touch a variable.
extern int ScratchNetInt;
extern char ScratchNetString[DACQ_ID_SIZE];
// Identity text "LynxOS <name> <release> " and the view of string slot 0 of EXEC_ID.
extern char ID[DACQ_ID_SIZE];
extern char* EXEC_ID;

// XferMode and Buffer_Offset of a tape server transfer option (after its
// default: 0 is 3).
struct DACQ_XferChoice {
  int mode;
  int offset;
};
DACQ_XferChoice DACQ_decode_xfer_option(int option);

// A tape server mode and the event builder option that may replace it.
struct DacqXferCombination {
  int mode;
  int option;
};
// Mode of the event builder stream: the tape server's, replaced by the
// event builder option only in the `allowed` combinations.
int dacq_eb_xfer_mode(int mode, int eb_option, std::span<const DacqXferCombination> allowed);

// Reads the server host of string NetVar `name` into `server` (a
// DACQ_SERVER_SIZE global), cut to the 31 characters it holds; 0, or -1
// when the NetVar cannot be read.
int DACQ_read_server(const char* name, char* server);

// Reads element 0 of int NetVar `name` (0 when absent); 0, or -1 when it
// cannot be created.
int dacq_read_int(const char* name, int* value);

// Forms ID from the program's display name and release.
void dacq_set_identity(const char* name, const char* release);
// PID_EXEC, EXEC_ID (given ID), the two servers and ports, EXEC_Action
// (cleared), EXEC_Parameter and EXEC_Response.
int dacq_take_run_control();
// The switches read as they are; DACQ_SpectraMapped cleared.
int dacq_take_switches();
// Output_BufferSize (refused when outside the output buffers),
// Format_Option (0 is `default_format`), Xfer_Option and EBXfer_Option into
// XferMode, Buffer_Offset, EBXferMode and Output_Buffer_Length.
int dacq_decode_output(int default_format, std::span<const DacqXferCombination> eb_allowed);
// Prints the decoded output options.
void dacq_print_output();
// DACQ_Alive (counted once) and DACQ_State (cleared).
int dacq_take_alive_state();
// The test and debug switches, the delay and poll ticks (0 replaced by the
// defaults), DACQ_PushEnable, Xfer_Priority and Xfer_Overlap.
int dacq_take_run_switches(int delay_default, int poll_default);
// Clears the first `count` Stats and takes the views of their NetVars.
int dacq_take_stats_views(int count);
