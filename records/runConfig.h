// runConfig: the node's configuration, the one list of the NetVars the two
// acquisition programs read as settings (never their results, counters or
// run-control words), and its JSON form. The exec keeps a copy with every
// run (records/runDb.h); runctl saves, loads and compares it; the web page
// shows and compares the copies of two runs.
//
// The JSON text, the same bytes for the same values (names in the list's
// order, two-space indent, a final newline), so that two saves of one node
// are byte-equal and its sha256 names the configuration:
//   {
//     "configuration": [
//       { "name": "Format_Option", "type": "int", "elements": [2] },
//       { "name": "TS_Server", "type": "string", "elements": ["127.0.0.1"] },
//       ...
//     ]
//   }
// "int" elements are int elements 0..n-1 of the NetVar, "string" elements
// its string slots 0..n-1 (at most 63 characters each).
//
// DESIGN: reading and writing go through the NetVar store by name, each
// element under the NetVar's lock; nothing keeps views. A load checks the
// whole text first and writes nothing when any entry is wrong.
#pragma once

#include <span>
#include <string>
#include <vector>

enum class RunConfigType { Int, String };

struct RunConfigNetVar {
  const char* name;
  RunConfigType type;
  int elements;
};

// The configuration NetVars, in the order of the JSON text.
std::span<const RunConfigNetVar> runconfig_netvars();

// The node's configuration as JSON text; 0, or -1 with the NetVar that
// could not be read in *error.
int runconfig_read(std::string* json, std::string* error);
// Writes a configuration text back into the NetVars. -1 with the reason
// (text that is not a configuration, a NetVar outside the list, a type or
// element count that differs, a string too long) and nothing written.
int runconfig_write(const std::string& json, std::string* error);
// The text in the canonical form (what a save of its values gives); -1 with
// the reason when it is not a configuration.
int runconfig_canonical(const std::string& json, std::string* canonical, std::string* error);

// sha256 of the text, as 64 lowercase hexadecimal digits.
std::string runconfig_sha256(const std::string& text);

// One NetVar whose values differ between two configurations; a side that
// does not hold it reads "(absent)".
struct RunConfigDifference {
  std::string name;
  std::string a;
  std::string b;
};
// The differences in the order of the first text, then the names only the
// second holds; -1 with the reason when a text is not a configuration.
int runconfig_diff(const std::string& a, const std::string& b, std::vector<RunConfigDifference>* out,
                   std::string* error);
