// Live spectra of the merger and its diagnostic dumps (merger/mergeHist.h).
#include "merger/mergeHist.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "exec/dacqGlobals.h"
#include "exec/dacqLife.h"
#include "spectra/getspecmem.h"
#include "core/byteorder.h"
#include "support/msgDefineMessage.h"
#include "core/vmeDriver.h"
#include "support/vxdev.h"

// Spectrum table: written by the spectrum actions and read by the
// histogrammer, both in the Exec task.
MergeHistEntry hist_table[MERGE_HIST_ENTRIES];

namespace {

constexpr int MERGE_MSG_SOURCE = 9;
constexpr int MERGE_MSG_DUMP = 2;
constexpr int LOG_WINDOW_ITEMS = 10;  // items shown on each side of the front

// Only a DACQ_Trace value of exactly 1 turns tracing on; any other non-zero value leaves it off.
bool tracing() { return DACQ_NetRead(dacq_Trace) == 1; }

// Bumps one channel of the "Stat" spectrum when it is attached. A channel at or beyond its length
// is dropped silently, unlike an ADC value, which overflows into channel 0.
void countStat(std::uint32_t channel) {
  const MergeHistEntry& stat = hist_table[MERGE_HIST_STAT];
  if (stat.address && channel < stat.length) ++stat.address[channel];
}

// A top nibble of 0xC marks ADC Data: bits 16-27 give the channel number and the low 16 bits the
// value. Because the channel number is at most 0xFFF, it always indexes inside hist_table. For
// example, w = 0xC0120345 gives channel 18 and value 837: "Stat" channel 18 is bumped, and
// spectrum 18 counts in channel 837 if it has more than 837 channels, else in channel 0.
void histogramWord(std::uint32_t w) {
  if ((w & 0xF0000000u) == 0xC0000000u) {
    DACQ_StatsAdd(MERGE_STAT_HIST_ADC);
    const std::uint32_t c = (w >> 16) & 0xFFFu;
    const std::uint32_t v = w & 0xFFFFu;
    countStat(c);
    const MergeHistEntry& entry = hist_table[c];
    if (entry.address) {
      ++entry.address[v < entry.length ? v : 0];
      DACQ_StatsAdd(MERGE_STAT_HIST_WORDS);
    } else {
      DACQ_StatsAdd(MERGE_STAT_HIST_SKIPPED);
    }
    return;
  }
  // With PileupRate set, other words with both top bits set count in "Stat" under the same channel
  // field. Pile-up words count at (bits 24-29) × 32 + (bits 0-4); for example, 0x83100005 gives 3
  // × 32 + 5 = 101.
  if (PileupRate != 0) {
    if ((w & 0xC0000000u) == 0xC0000000u)
      countStat((w >> 16) & 0xFFFu);
    else if ((w & 0xC0F00000u) == 0x80100000u)
      countStat(((w >> 24) & 0x3Fu) * 32 + (w & 0x1Fu));
  }
  // Every word other than ADC Data counts as skipped, even when it bumped "Stat".
  DACQ_StatsAdd(MERGE_STAT_HIST_SKIPPED);
}

// Forgets every other entry that still holds a mapping of name: mapping the
// spectrum again unmaps this process's previous mapping, which would leave
// those entries counting into memory that is gone.
void forgetName(const char* name) {
  // Only the address is cleared; the name stays, so a later release by that name finds the entry
  // and reports it not allocated.
  for (MergeHistEntry& entry : hist_table) {
    if (entry.address && std::strcmp(entry.name, name) == 0) entry.address = nullptr;
  }
}

// Lines longer than 159 characters are cut short by vsnprintf.
__attribute__((format(printf, 1, 2))) void logLine(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  msgDefineMessage(0, MERGE_MSG_SOURCE, MERGE_MSG_DUMP, 0, text);
}

// Items are stored big-endian, with the timestamp word at byte offset 4.
std::uint32_t word0(const void* item) { return be::load32(item); }
std::uint32_t word1(const void* item) { return be::load32(static_cast<const unsigned char*>(item) + 4); }
// A queue without a drained counter shows 0 consumed.
unsigned consumed(const MergeQueue* queue) { return queue->drained ? static_cast<unsigned>(*queue->drained) : 0u; }
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

void logQueueDetails(const MergeQueue* queue) {
  logLine("start %p, end %p, consumed %x", static_cast<void*>(queue->start), static_cast<void*>(queue->end),
          consumed(queue));
  logLine("front %p, back %p, full %d, empty %d", static_cast<void*>(queue->front), static_cast<void*>(queue->back),
          queue->full, queue->empty);
  if (queue->front) LogEv(queue->front);
  logLine("Time %llx", ull(queue->time));
}

}  // namespace

const char* Merge_typeName(int type) {
  switch (type) {
    case MERGE_TYPE_SYNC: return "Sync Pulse";
    case MERGE_TYPE_RESUME: return "Resume";
    case MERGE_TYPE_PAUSE: return "Pause";
    case MERGE_TYPE_PILEUP: return "Pileup";
    case MERGE_TYPE_ADC: return "ADC Data";
    default: return "Unknown";
  }
}

// ItemBufferLen is taken as the item count of the event waiting at EventBufferAddr.
void Mergehistogram_data() { Merge_histogramItems(EventBufferAddr, ItemBufferLen); }

void Merge_histogramItems(const std::uint32_t* words, int items) {
  // With DACQ_HistEnable at 0, nothing is counted, including "Stat" and the statistics counters.
  if (DACQ_NetRead(dacq_HistEnable) == 0 || words == nullptr) return;
  // Never more than one event's worth, whatever the count says.
  items = items < 0 ? 0 : (items > MERGE_EVENT_ITEMS ? MERGE_EVENT_ITEMS : items);
  // Only the first word of each item is examined; the timestamp word is never histogrammed.
  for (int i = 0; i < items; ++i) histogramWord(words[MERGE_ITEM_WORDS * i]);
}

void Merge_Init_spectra() {
  // Addresses are dropped without releasing the mappings, and the names stay in the entries.
  for (MergeHistEntry& entry : hist_table) entry.address = nullptr;
}

// The name is scanned up to 63 characters so that the length check below can refuse a longer name
// instead of silently truncating it.
int Merge_Get_spectrum(const char* parameter) {
  char name[64] = {};
  int channel = -1;
  // A request without a channel, with a channel outside the table or with
  // a name that the entry cannot keep is refused: the entry is found by
  // that name again when the spectrum is released.
  if (!parameter || std::sscanf(parameter, "%63s %d", name, &channel) != 2) {
    dacq_refuse("%s Spectrum request \"%s\" refused: expected a name and a channel", MERGE_DISPLAY_NAME,
                parameter ? parameter : "");
    return -1;
  }
  // "Stat" ignores the channel number given, but sscanf still needs one to return 2.
  if (std::strcmp(name, "Stat") == 0) {
    channel = MERGE_HIST_STAT;
  } else if (channel < 0 || channel >= MERGE_HIST_CHANNELS) {
    dacq_refuse("%s Spectrum %s refused: channel %d outside 0-%d", MERGE_DISPLAY_NAME, name, channel,
                MERGE_HIST_CHANNELS - 1);
    return -1;
  }
  if (std::strlen(name) >= MERGE_HIST_NAME_BYTES) {
    dacq_refuse("%s Spectrum %s refused: name longer than %d characters", MERGE_DISPLAY_NAME, name,
                MERGE_HIST_NAME_BYTES - 1);
    return -1;
  }
  MergeHistEntry& entry = hist_table[channel];
  // Stale entries are forgotten before mapping, because mapping the name again replaces this
  // process's earlier mapping of it.
  forgetName(name);
  auto* address = static_cast<std::uint32_t*>(sasGetSpecMem(name));
  // The store reports the length in bytes, so the channel count is bytes / 4; for example, 4096
  // bytes give 1024 channels, and 1-3 trailing bytes go unused.
  const int bytes = address ? sasGetSpecLen(name) : -1;
  // Values beyond the length count in channel 0, so a spectrum needs one whole channel.
  if (address && bytes < 4) {
    sasReleaseSpecMem(name, address);
    address = nullptr;
  }
  // On failure this leaves the entry detached (null), so the histogrammer skips its channel.
  entry.address = address;
  if (!address) {
    dacq_refuse("%s Failed to allocate space for spectrum %s", MERGE_DISPLAY_NAME, name);
    return -1;
  }
  // The copy includes the terminator; it fits because the length was checked against
  // MERGE_HIST_NAME_BYTES.
  std::memcpy(entry.name, name, std::strlen(name) + 1);
  entry.length = static_cast<std::uint32_t>(bytes / 4);
  // Each attach zeroes the whole spectrum, so counting restarts from nothing.
  std::memset(address, 0, entry.length * sizeof(std::uint32_t));
  if (tracing()) std::printf("%s Spectrum %s (channel=%d) setup and zeroed\n", MERGE_DISPLAY_NAME, name, channel);
  return 0;
}

// The search stops at the first entry whose name matches, whether or not that entry holds a
// mapping.
void Merge_UnGet_spectrum(const char* name) {
  if (!name) return;
  for (MergeHistEntry& entry : hist_table) {
    if (std::strcmp(entry.name, name) != 0) continue;
    if (entry.address) {
      std::uint32_t* address = entry.address;
      // The address is cleared before the release, so the entry never points at released memory.
      entry.address = nullptr;
      sasReleaseSpecMem(entry.name, address);
      if (tracing()) std::printf("Spectrum %s now released\n", name);
    } else if (tracing()) {
      std::printf("Spectrum %s not released because not allocated\n", name);
    }
    return;
  }
}

void Merge_UnGet_spectra() {
  for (MergeHistEntry& entry : hist_table) {
    if (!entry.address) continue;
    std::uint32_t* address = entry.address;
    entry.address = nullptr;
    sasReleaseSpecMem(entry.name, address);
  }
  if (tracing()) std::printf("All spectra now released\n");
}

// --- Diagnostics -------------------------------------------------------------

void DumpTF(const char* label, const MergeTimeFrame* frame) {
  // LastTime is a global, printed alongside the frame's own fields.
  std::printf("Time Frame at %s:\n", label);
  std::printf("LastTime %llx\n", ull(LastTime));
  std::printf("LastSync %llx, NextSync %llx\n", ull(frame->LastSync), ull(frame->NextSync));
  std::printf("HighBits %llx, AltHighBits %llx\n", ull(frame->HighBits), ull(frame->AltHighBits));
  std::printf("SyncBits %x\n", frame->SyncBits);
}

void LogTF(const char* label, const MergeTimeFrame* frame) {
  logLine("Time Frame at %s:", label);
  logLine("LastTime %llx", ull(LastTime));
  logLine("LastSync %llx, NextSync %llx", ull(frame->LastSync), ull(frame->NextSync));
  logLine("HighBits %llx, AltHighBits %llx", ull(frame->HighBits), ull(frame->AltHighBits));
  logLine("SyncBits %x", frame->SyncBits);
}

void DumpEv(const char* label, const void* item) {
  std::printf("%s\n", label);
  const std::uint32_t w0 = word0(item);
  std::printf("%p => Type %s, data %08x, timestamp %08x\n", item, Merge_typeName(Merge_itemType(w0)), w0,
              word1(item));
}

void LogEv(const void* item) { logLine("Item %p: data %08x, timestamp %08x", item, word0(item), word1(item)); }

void DumpQu(const char* label, const MergeQueue* queue) {
  std::printf("Queue for Asp %d when %s \n", queue->asp, label);
  std::printf("start %p, end %p, consumed %x\n", static_cast<void*>(queue->start), static_cast<void*>(queue->end),
              consumed(queue));
  std::printf("front %p, back %p, full %d, empty %d\n", static_cast<void*>(queue->front),
              static_cast<void*>(queue->back), queue->full, queue->empty);
  if (queue->front) DumpEv("Front Event in DumpQu", queue->front);
  std::printf("Time %llx\n", ull(queue->time));
}

void LogQu(const char* label, const MergeQueue* queue) {
  logLine("Queue for Asp %d when %s", queue->asp, label);
  logQueueDetails(queue);
}

void LognQun(const char* label, const MergeQueue* queue, int count) {
  logLine("Queue (+/- %d) for Asp %d when %s", count, queue->asp, label);
  logQueueDetails(queue);
  // Without a buffer, a front item or a positive size there is nothing to walk. The window is
  // always ten items on each side; count is only printed.
  if (!queue->start || !queue->front || queue->end <= queue->start) return;
  // The window goes round the buffer, so offsets are taken modulo its size.
  const long items = (queue->end - queue->start) / MERGE_ITEM_BYTES;
  const long frontIndex = (queue->front - queue->start) / MERGE_ITEM_BYTES;
  for (long d = -LOG_WINDOW_ITEMS; d <= LOG_WINDOW_ITEMS; ++d) {
    // The second modulo keeps the index non-negative. For example, with 1024 items, a front at 3
    // and d = -10: -7 % 1024 is -7, plus 1024 is 1017, and 1017 % 1024 is 1017.
    const long index = ((frontIndex + d) % items + items) % items;
    LogEv(queue->start + index * MERGE_ITEM_BYTES);
  }
}

int invalidate_cache_F(void* address, int items, void* start) {
  const auto* a = static_cast<unsigned char*>(address);
  const auto* s = static_cast<unsigned char*>(start);
  // This prints the byte offsets from start of the first and the last item covered. For example,
  // an address of start + 0x100 with 4 items prints "back 100 -> 118".
  std::printf("Start %p: %d items ", start, items);
  std::printf("back %x -> %x\n", static_cast<unsigned>(a - s),
              static_cast<unsigned>(a + 8L * items - s - 8));
  // The record carries the length (8 bytes per item), then 0, then the address, for the
  // cache-invalidation ioctl.
  vme_range_record record = {static_cast<std::uint32_t>(8U * static_cast<unsigned>(items)), 0,
                             reinterpret_cast<std::uintptr_t>(address)};
  if (vxdev_ioctl(fd_vmeint, VMEINT_INVALIDATE_CACHE, &record) == -1) {
    std::perror("IOCTL to invalidate cache failed");
    return 1;
  }
  return 0;
}
