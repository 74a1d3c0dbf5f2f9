// Spectrum name index: turns a spectrum name given by the run control into
// the parameter index whose data words the spectrum collects.
//
// Index layout (16 bits in an int): q in bits 15-14, item in 13-8, group in
// 7-0; a data word carries the same fields in bits 31-30, 29-24 and 23-16.
//
// Names are "Group<g>.Item<i>.q<q>", "NIM<n>.Item<i>.q<q>", "Hist.<hex>",
// "Trig.Start", "Trig.EvNum", "ROCO<n>.EndSub.q<q>", or a detector or module
// family with its number, an item of that family and an optional ".q<q>"
// (for example "Clover3.GeA.20MeV.q1"). Families shift their numbers by a
// base read from a NetVar (GeBase, CloverBase, ...), so one program serves
// different detector set-ups.
#pragma once

// Parameter index 0-0xFFFF, or -1 for a name that cannot be placed (names
// that cannot be parsed are also reported on standard output and to the
// logger).
int sasHistIndex(const char* name);

// Fields of an index, for display.
constexpr int sasIndexGroup(int index) { return index & 0xFF; }
constexpr int sasIndexItem(int index) { return (index >> 8) & 0x3F; }
constexpr int sasIndexQ(int index) { return (index >> 14) & 0x3; }
