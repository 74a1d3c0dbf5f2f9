// The event output as the harnesses of the two programs' data paths use it:
// the output's switches as plain words, and a link in place of the transfer
// client that checks every shipped block with blockdump's parser (in the
// format of Format_Option) and aborts on the first that does not parse.
#pragma once

#include "output/xferBlock.h"

// Points the output's switch views at words of this module (transmission on,
// everything else off) and installs the checking link for the profile.
void fuzz_output_setup(XferProfile profile);

// Starts a run in a fresh pair of output buffers (go), and ends it (stop),
// which ships the last block through the checking link.
void fuzz_output_go();
void fuzz_output_stop();
