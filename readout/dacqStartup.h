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

// ID, the scratch reads, DACQ_decode_xfer_option and DACQ_read_server are
// shared with tsmerger.
#include "exec/dacqConfig.h"

constexpr const char* DACQ_DISPLAY_NAME = "QX4T";
constexpr const char* DACQ_RELEASE = "14";
// Mode of the event builder stream: the tape server's, replaced by the
// event builder option only in the combinations the streams can share.
int DACQ_eb_xfer_mode(int mode, int eb_option);

// Steps of the start-up after the console: banner, NetVars, decoding, output
// buffers, statistics views. 0, or -1 with the reason in message (a NetVar
// that cannot be mapped, a block size outside the output buffers); nothing
// may be forked then.
int DACQ_startup();
