// Definitions of the acquisition programs' shared globals; see dacqGlobals.h
// for who writes each (the output's own: output/outputSettings.cpp).
#include "exec/dacqGlobals.h"

int* dacq_HistEnable = nullptr;
int* dacq_HistMode = nullptr;
int* dacq_SpectraMapped = nullptr;
int* dacq_Swop = nullptr;
int* dacq_RdOutEnable = nullptr;
int* dacq_Alive = nullptr;
int* dacq_State = nullptr;
int* dacq_TestMode = nullptr;
int* dacq_DebugMode1 = nullptr;
int* dacq_DebugMode2 = nullptr;
int* dacq_DelayTicks = nullptr;
int* dacq_PollTicks = nullptr;

std::uint32_t EventNumber = 0;
std::uint16_t EventTagH = 0;
std::uint16_t EventTagM = 0;
std::uint16_t EventTagL = 0;

int PauseState = 0;
std::FILE* RawFilehandle = nullptr;

int* exec_Action = nullptr;
char* exec_Parameter = nullptr;
unsigned char* exec_Response = nullptr;
// As a global it starts zero-filled, so each host reads as empty (no server) until start-up copies
// it in; its 32 bytes hold 31 characters and the terminating zero.
char TS_Server[DACQ_SERVER_SIZE];
int TS_Port = 0;
char EB_Server[DACQ_SERVER_SIZE];
int EB_Port = 0;
int Xfer_Option = 0;
int PushEnable = 0;
int Xfer_Priority = 0;
int Xfer_Overlap = 0;
// Zero-initialized as a global, so each view stays null until dacq_take_stats_views takes it.
int* StatsMem[DACQ_STATS_COUNT];
