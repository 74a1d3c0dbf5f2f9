// Shared exec task parts of vxreadout and tsmerger; see dacqActions.h.
#include "exec/dacqActions.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include "exec/dacqSignals.h"
#include "netvar/netVar.h"
#include "output/outputBlock.h"
#include "transfer/transfer.h"

std::uint32_t UserEventBuffer[DACQ_USER_EVENT_WORDS];
std::uint32_t* UserEventBufferAddr = UserEventBuffer;
int UserEventBufferlen = 0;
char RawDataStorage[DACQ_RAWNAME_SIZE];

namespace {

constexpr int kModeNoTransfer = 4;
constexpr int kPollThreshold = 32;

// Codes are compared unsigned, so a negative code is undefined too.
void perform(std::span<const DacqAction> table, int code, int s, const char* name) {
  unsigned index = static_cast<unsigned>(code);
  if (index < table.size() && table[index] != nullptr) {
    table[index](s);
  } else {
    dacq_say("Undefined action requested %s (%d)\n", name, code);
  }
}

void action_signal(std::span<const DacqAction> table, const char* name, int s) {
  int code = DACQ_NetRead(exec_Action);
  if (dacq_tracing()) dacq_say("received %s - action %d\n", name, code);
  perform(table, code, s, name);
  DACQ_NetWrite(exec_Action, 0);
}

}  // namespace

void dacq_say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

bool dacq_tracing() { return DACQ_NetRead(dacq_Trace) == 1; }

DacqParameterText dacq_parameter() {
  DacqParameterText copy{};
  if (exec_Parameter) std::memcpy(copy.text, exec_Parameter, EXEC_PARAMETER_SIZE);
  copy.text[EXEC_PARAMETER_SIZE] = '\0';
  return copy;
}

void dacq_reap_child() { waitpid(-1, nullptr, WNOHANG); }

void dacq_stream_start(int user, int port, int mode) {
  transferSetUser(user);
  transferBlockSize(Output_BufferSize);
  transferMode(mode);
  if (port != 0) transferPort(port);
}

void dacq_stream_close(int user) {
  transferSetUser(user);
  transferClose();
}

void dacq_stream_status(int user, int mode, int* enable) {
  transferSetUser(user);
  int status = transferStatus();
  if (mode == kModeNoTransfer && status == 0) DACQ_NetWrite(enable, 0);
  if (exec_Parameter) std::snprintf(exec_Parameter, EXEC_PARAMETER_SIZE, "%d", status);
}

void dacq_user_event_place() {
  if (UserEventBufferlen > 0) {
    std::memcpy(EventBufferAddr, UserEventBufferAddr, static_cast<std::size_t>(UserEventBufferlen) * 4);
  }
  EventBufferLen = UserEventBufferlen;
}

void dacq_clear_stats(int count) {
  for (int i = 0; i < count; ++i) {
    Stats[i].store(0, std::memory_order_relaxed);
    DACQ_NetWrite(StatsMem[i], 0);
  }
  std::printf("Data Acquisition Statistics counters now cleared\n");
  std::fflush(stdout);
}

void dacq_update_stats(int count) {
  for (int i = 0; i < count; ++i) DACQ_NetWrite(StatsMem[i], Stats[i].load(std::memory_order_relaxed));
}

void dacq_action_none(int) {}
void dacq_action_pause(int) { PauseState = 1 - PauseState; }

// A file already open is closed first: dropping its handle would lose the
// buffered tail of the previous file and leak the descriptor.
void dacq_action_open_raw(int) {
  char name[EXEC_PARAMETER_SIZE + 1] = {};
  readNetString("RawDataStorage", 0, 1, name);
  std::snprintf(RawDataStorage, sizeof RawDataStorage, "%s", name);
  if (RawFilehandle) std::fclose(RawFilehandle);
  RawFilehandle = std::fopen(RawDataStorage, "w");
  dacq_say("Raw data storage on %s (%d)\n", RawDataStorage, RawFilehandle ? fileno(RawFilehandle) : 0);
}

void dacq_action_close_raw(int) {
  if (!RawFilehandle) return;
  std::fclose(RawFilehandle);
  RawFilehandle = nullptr;
}

void dacq_action_user_clear(int s) {
  if (s == DACQ_STATE_GOING) UserEventBufferlen = 0;
}

void dacq_action_user_add(int s) {
  if (s == DACQ_STATE_GOING) DACQ_user_event_add(dacq_parameter().text);
}

void dacq_action_verbose_on(int) { transferSetVerbose(1); }
void dacq_action_verbose_off(int) { transferSetVerbose(0); }

int DACQ_user_event_add(const char* text) {
  const char* at = text;
  const char* end = text + std::strlen(text);
  int dropped = 0;
  while (*at == ' ') ++at;
  while (at < end) {
    char* after = nullptr;
    unsigned long word = std::strtoul(at, &after, 16);
    if (after == at) break;
    if (UserEventBufferlen < DACQ_USER_EVENT_WORDS) {
      UserEventBufferAddr[UserEventBufferlen++] = static_cast<std::uint32_t>(word);
    } else {
      ++dropped;
    }
    at = std::strchr(at, ' ');
    if (!at) break;
    while (*at == ' ') ++at;
  }
  if (dropped > 0) {
    dacq_say("User event full at %d words: %d more words refused\n", DACQ_USER_EVENT_WORDS, dropped);
  }
  return dropped;
}

void dacq_handle_signal(const DacqExecProfile& profile) {
  int s = DACQ_State;
  switch (Signal) {
    case SIGINT:
      if (dacq_tracing()) dacq_say("received SIGINT\n");
      if (PauseState == 0) profile.pass();
      profile.update_stats();
      break;
    case SIGUSR1:
      action_signal(profile.actions1, "SIGUSR1", s);
      break;
    case SIGUSR2:
      action_signal(profile.actions2, "SIGUSR2", s);
      break;
    default:
      dacq_say("Unexpected signal received (%d)\n", Signal);
      break;
  }
}

void dacq_poll_step() {
  if (DACQ_NetRead(dacq_PollTicks) <= kPollThreshold) return;
  if (DACQ_NetRead(dacq_State) != DACQ_STATE_GOING || signal_occurred != 0) return;
  for (int i = 0; i < DACQ_NetRead(dacq_PollTicks); ++i) {
  }
  if (DACQ_NetRead(dacq_State) == DACQ_STATE_GOING && signal_occurred == 0 && DACQ_NetRead(exec_Action) == 0) {
    sigint_received(SIGINT);
  }
}

void dacq_loop_pass(void (*handle)()) {
  DACQ_NetWrite(dacq_Alive, DACQ_NetRead(dacq_Alive) + 1);
  if (dacq_tracing()) dacq_say("waiting for signal\n");
  dacq_poll_step();
  cond_wait_for_signal();
  handle();
  if (dacq_tracing()) dacq_say("received signal %d.\n", Signal);
}
