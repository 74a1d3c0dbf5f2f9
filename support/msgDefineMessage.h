// Logger messages: one 116-byte record per message to the logger sink
// ("/dev/logger", or the sink named by VXDAQ_LOGGER).
//
// Record on the sink (32-bit fields big-endian):
//   0    u32  first argument (0 in every call of the system)
//   4    u32  source (9 the acquisition programs, 11 the delivery libraries)
//   8    u32  level (2 dump, 3 information, 4 warning, 5 error)
//   12   u32  reserved, 0
//   16   100  text: at most 99 characters and a zero byte, zero-filled after
#pragma once

#include <cstddef>
#include <cstdlib>

// Source number of the program's own messages (9).
extern int msgClass;

constexpr std::size_t MSG_RECORD_SIZE = 116;
constexpr std::size_t MSG_TEXT_OFFSET = 16;
constexpr std::size_t MSG_TEXT_MAX = 99;  // characters kept of a text

// Sink used when VXDAQ_LOGGER is unset or empty.
constexpr const char* MSG_DEFAULT_SINK = "/dev/logger";

// The sink this process writes to: VXDAQ_LOGGER, else MSG_DEFAULT_SINK.
inline const char* msgSinkPath() {
  const char* sink = std::getenv("VXDAQ_LOGGER");
  return (sink && *sink) ? sink : MSG_DEFAULT_SINK;
}

int msgInitialise();
int msgDefineMessage(int first, int source, int level, int reserved, const char* text);
