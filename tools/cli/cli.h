// cli: the small pieces every command-line tool under tools/ needs, written
// once: its error printers, which put the tool's name in front of each
// message and return the exit status that goes with it, and whole-string
// number parsers with a range check, so that "12abc", "" or a value past the
// range is refused rather than half read or wrapped.
//
// A tool names itself once at the start of main (cli_program); the printers
// then say "<tool>: <message>" on standard error.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

constexpr int CLI_FAILURE = 1;  // exit status after a reported failure
constexpr int CLI_USAGE = 2;    // exit status after a usage error

// Names the tool in every message. Until it is called, the name is the
// program's file name.
void cli_program(const char* name);

// "<tool>: <message>\n" on standard error. Standard output is flushed first
// so that the message lands after what was printed before it.
__attribute__((format(printf, 1, 2))) void cli_error(const char* format, ...);
// cli_error, then CLI_FAILURE.
__attribute__((format(printf, 1, 2))) int cli_fail(const char* format, ...);
// The message, then "Try '<tool> --help'." on its own line (the one hint
// every tool gives), then CLI_USAGE.
__attribute__((format(printf, 1, 2))) int cli_usage_error(const char* format, ...);
// "Try '<tool> --help'.\n" on standard error, for a tool that prints its
// usage errors through cli_error and chooses the exit status itself.
void cli_usage_hint();

// The whole of text as a number of the given base (0: C literal, 0x hex, 0
// octal) from low to high. Leading blanks are allowed, nothing after the
// number is. false leaves *value as it was.
bool cli_parse_long(const char* text, long low, long high, long* value, int base = 10);
// The same for an unsigned number up to high; a minus sign is refused
// instead of wrapping to a huge value.
bool cli_parse_uint64(const char* text, std::uint64_t high, std::uint64_t* value, int base = 10);
// The whole of text as a finite floating-point number; "nan", "inf" and a
// value beyond the range of double are refused. Range checks are the
// caller's. false leaves *value as it was.
bool cli_parse_double(const char* text, double* value);

// --- Start-up of the emulator tools -----------------------------------------
// Set by SIGINT and SIGTERM once cli_stop_on_signals has run: a tool that
// runs until interrupted checks it and ends cleanly.
extern volatile std::sig_atomic_t cli_stop;
void cli_stop_on_signals();
// An emulator that tags its runs is told by signals where a run ends: once
// cli_hold_on_signals has run, SIGUSR1 sets cli_hold (stop producing) and
// SIGUSR2 cli_resume (go on with the next run). cli_interrupted is set by
// these and by SIGINT and SIGTERM: the one flag a producing loop watches.
extern volatile std::sig_atomic_t cli_hold, cli_resume, cli_interrupted;
void cli_hold_on_signals();
// Writes an emulator's report whole, at its end: false (errno set) when the
// file cannot be written.
bool cli_write_report(const char* path, const std::string& text);
// Prints "<tool>: waiting up to N s for WHAT" and polls ready every 10 ms
// until it holds (true), or the seconds pass or cli_stop is set (false).
// Nothing is printed when it holds at once; seconds 0 looks once, without
// waiting; a negative value waits without a deadline ("waiting for WHAT").
bool cli_wait_for(bool (*ready)(void*), void* context, double seconds, const char* what);
