// The GANIL link as a link of the block dispatch (output/xferBlock.h): the
// operations through which the dispatch and the periodic push reach a stream
// whose transfer mode is 5. It lives here, not in the event output, because
// the merger links the event output but never the GANIL link.
//
// The readout's start-up installs it once, before the exec task runs:
//
//   xfer_setLink(XferLinkKind::Ganil, GANILtransferXferLink());
//
// The link has a single connection and no users: both streams, when both
// are in mode 5, go to the same GANIL host.
#pragma once

#include "output/xferBlock.h"

// The table of operations; it lives for the whole process.
const xfer_Link* GANILtransferXferLink();
