// Start-up of vxreadout: the banner, the program's NetVars (its run-control
// interface) created and initialised in a fixed order, and the decoding of
// the output and transfer options into the globals the output path uses.
// The launcher (vxreadout.cpp) calls DACQ_startup and then forks the exec
// task, which inherits everything set here; the NetVar views stay valid in
// the child because they are shared mappings.
//
// DESIGN: single-threaded, before the fork. Afterwards the globals are only
// read, except the mode and enable words the exec itself changes.
#pragma once

constexpr const char* DACQ_DISPLAY_NAME = "QX4T";
constexpr const char* DACQ_RELEASE = "14";
constexpr int DACQ_ID_SIZE = 80;

// Throw-away destinations of reads that only create or touch a variable.
extern int ScratchNetInt;
extern char ScratchNetString[DACQ_ID_SIZE];
// Identity text "LynxOS QX4T 14 " and the view of string slot 0 of EXEC_ID.
extern char ID[DACQ_ID_SIZE];
extern char* EXEC_ID;

// XferMode and Buffer_Offset of a tape server transfer option (after its
// default: 0 is 3).
struct DACQ_XferChoice {
  int mode;
  int offset;
};
DACQ_XferChoice DACQ_decode_xfer_option(int option);
// Mode of the event builder stream: the tape server's, replaced by the
// event builder option only in the combinations the streams can share.
int DACQ_eb_xfer_mode(int mode, int eb_option);

// Steps of the start-up after the console: banner, NetVars, decoding, output
// buffers, statistics views. 0, or -1 with the reason in message (a NetVar
// that cannot be mapped, a block size outside the output buffers); nothing
// may be forked then.
int DACQ_startup();

// Reads the server host of string NetVar `name` into `server` (a
// DACQ_SERVER_SIZE global), cut to the 31 characters it holds; 0, or -1
// when the NetVar cannot be read.
int DACQ_read_server(const char* name, char* server);
