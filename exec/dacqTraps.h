// Fault traps and reporting of the acquisition programs' exec tasks.
//
// Every fatal or notable condition of an exec is formed into `message` first
// and then printed and logged by `report`, or by `reportandquit`, which also
// marks the exec as ended (255 in PID_EXEC) and exits with status 16.
//
// Bus errors and segmentation faults (a missing VME module, a wrong address)
// return to a recovery point armed by the exec's body with a phase text:
//
//   DACQ_TRAP_STRICT("Error detected ...");      // a fault from here on ends the exec
//   DACQ_TRAP_ARM("Error detected ...", on_fault); // on_fault(code) after each fault,
//   for (;;) ...                                   // then execution goes on from here
//
// DESIGN (why the recovery point is sound in C++):
//   - The recovery point is a sigjmp_buf saved by sigsetjmp in the frame of
//     the exec's body (DACQ_exec), which never returns; that is why arming is
//     a macro that expands in the caller's frame and not a function. A fault
//     therefore never jumps into a frame that has already ended.
//   - siglongjmp abandons every frame between the fault and the recovery
//     point without running destructors. Code that runs under an armed trap
//     (actions, readout passes, anything they call) keeps no object with a
//     non-trivial destructor on its stack and holds no lock or resource that
//     only a destructor would release, except the output block's lock and
//     busy flag, which sigtrap_recovered gives back after every fault (the
//     event writers and the dispatch hold them across the very accesses that
//     fault: event memory, the block); the exec body itself keeps no local
//     variable that changes after arming, so nothing needs `volatile`.
//   - sigsetjmp saves the signal mask (savemask 1), so the jump unblocks the
//     fault signal that the kernel blocked while the handler ran.
//   - Only the thread that armed the trap jumps. A fault in another thread,
//     or before the first arming, has no recovery point: the handler then
//     ends the process at once through an async-signal-safe path (write(2),
//     255 into PID_EXEC through a view taken beforehand, _exit(16)).
//   - message, sigtrapreason and the counters belong to the arming thread.
#pragma once

#include <csetjmp>
#include <csignal>

constexpr int DACQ_MESSAGE_SIZE = 160;
constexpr int DACQ_TRAPREASON_SIZE = 80;

// The shared message text that report and reportandquit print and log.
extern char message[DACQ_MESSAGE_SIZE];
// Phase text of the armed trap.
extern char sigtrapreason[DACQ_TRAPREASON_SIZE];
// The recovery point of the armed trap.
extern sigjmp_buf jmpEnv;
// Progress marker printed in the loop's fault text (never changed: prints 0).
extern int Location;
// Faults counted by the tolerant trap (the readout clears them at go).
extern int sigbuscounter;
extern int sigsegvcounter;
// Display name of the program in "%s Data Acquisition will now terminate"
// ("QX4T" unless the program sets its own).
extern const char* DACQ_ProgramName;

// Forms message (always terminated; a longer text is cut).
void message_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints message and a newline on standard output and logs it at level 5.
void report();
// report(), then the termination line; PID_EXEC := 255; exit status 16.
[[noreturn]] void reportandquit();
// Copies the phase text into sigtrapreason (cut to fit).
void sigtrapset(const char* text);

// Handlers of SIGBUS and SIGSEGV: jump to the recovery point with code 1 or 2.
void sigbus_received(int sig);
void sigsegv_received(int sig);

// Takes the view of PID_EXEC that the handlers write 255 into when a fault
// has no recovery point (signal_setup calls it; idempotent).
void sigtrap_prepare();
// Marks the recovery point just saved in jmpEnv as valid for the calling
// thread. Part of the arming macros.
void sigtrap_armed();
// Forgets the recovery point (tests that arm in a frame that will end).
void sigtrap_disarm();
// The fault kind of a recovery code: "SIGBUS" (1) or "SIGSEGV" (2).
const char* sigtrap_kind(int code);
// Strict trap outcome: "SIGBUS ERROR - %s" / "SIGSEGV ERROR - %s" with the
// phase text, then reportandquit.
[[noreturn]] void sigtrap_fatal(int code);

// The code of the fault that last returned to the recovery point: 1 SIGBUS, 2 SIGSEGV.
int sigtrap_code();
// First thing after a fault returned to the recovery point: gives back what
// the abandoned frames held (the output block's lock and busy flag).
void sigtrap_recovered();

// Arms the trap in the caller's frame with a phase text. The statement
// completes at once after arming; each later fault of the arming thread
// returns here, calls on_fault(code) with code 1 (SIGBUS) or 2 (SIGSEGV), and
// completes the statement again. sigsetjmp stands as a whole controlling
// expression compared with 0, the only uses the language allows.
#define DACQ_TRAP_ARM(text, on_fault)    \
  do {                                   \
    sigtrapset(text);                    \
    if (sigsetjmp(jmpEnv, 1) != 0) {     \
      sigtrap_recovered();               \
      on_fault(sigtrap_code());          \
    } else {                             \
      sigtrap_armed();                   \
    }                                    \
  } while (0)

// A strict trap: a fault after it ends the exec with the phase text.
#define DACQ_TRAP_STRICT(text) DACQ_TRAP_ARM(text, sigtrap_fatal)
