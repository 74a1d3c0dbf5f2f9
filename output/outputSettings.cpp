// The output's settings and state; see outputSettings.h for who writes each.
#include "output/outputSettings.h"

int Output_BufferSize = 0;
int Buffer_Offset = 0;
int Output_Buffer_Length = 0;
int Format_Option = 0;
int XferMode = 0;
int EBXferMode = 0;

std::atomic<int> DACQ_State{0};
std::atomic<int> Stats[DACQ_STATS_COUNT];

int* dacq_TxEnable = nullptr;
int* dacq_EBTxEnable = nullptr;
int* dacq_IgnoreNullEvents = nullptr;
int* dacq_Trace = nullptr;

std::uint32_t* EventBufferAddr = nullptr;
int EventBufferLen = 0;
std::uint16_t EventNumberMSW = 0;
std::uint16_t EventNumberLSW = 0;
