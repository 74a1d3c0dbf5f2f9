// Logger messages: one 116-byte record per message to the logger sink
// ("/dev/logger", or the sink named by VXDAQ_LOGGER).
#pragma once

// Source number of the program's own messages (9).
extern int msgClass;

int msgInitialise();
int msgDefineMessage(int first, int source, int level, int reserved, const char* text);
