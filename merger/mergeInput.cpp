// Merger inputs: creation and publication of the ASP input buffers and their
// counter block, the per-input queues over those buffers, the flow control
// with the producers (Produced/Consumed), and the two queue steps the merge
// uses. See merger/mergeInput.h for the shape and the DESIGN note.
#include "merger/mergeInput.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "exec/dacqGlobals.h"
#include "merger/mergeCore.h"
#include "merger/mergeStart.h"
#include "netvar/netVar.h"
#include "core/byteorder.h"
#include "support/msgDefineMessage.h"
#include "core/shmobj.h"
#include "support/vlib.h"
#include "core/vmeDriver.h"
#include "support/vxdev.h"

MergeQueue Queues[MERGE_MAX_SLOTS];
const char* aspDevice = "asp";
std::uint8_t* aspData[MERGE_MAX_SLOTS];
std::uint32_t* aspProduced[MERGE_MAX_SLOTS];
std::uint32_t* aspConsumed[MERGE_MAX_SLOTS];
int aspRegistered[MERGE_MAX_SLOTS];
int aspDrained[MERGE_MAX_SLOTS];
std::uint8_t* DataCounters;
int VMEDataCounters;
int lastto_be_added[MERGE_ASP_NUMBERS];

namespace {

constexpr int CMEM_TEXT = 256;
constexpr std::uintptr_t PAGE_MASK = 0xFFF;
constexpr std::uint32_t CACHE_PAGE = 4096;
constexpr std::uint32_t DEBUG_TRIGGER_A16 = 0xFC00;

__attribute__((format(printf, 2, 3))) void log_error(int level, const char* format, ...) {
  char text[CMEM_TEXT];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  msgDefineMessage(0, 9, level, 0, text);
}

// The producer writes Produced from another processor: read it whole, and
// order the item reads that follow after it.
std::uint32_t read_counter(std::uint32_t* word) {
  std::uint32_t raw = std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
  return be::from32(raw);
}

void write_counter(std::uint32_t* word, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(*word).store(be::to32(value), std::memory_order_release);
}

// The range is reached by the producers through the bus, not through these
// page tables, so on the simulated node (no DMA, a small locked-memory
// allowance) a refused lock costs nothing and must not stop the merger.
bool lock_range(void* mapped, std::uint32_t size) {
  if (mlock(mapped, size) == 0) return true;
  return vxdev_simulated("/dev/vmeint");
}

// Hands consumed pages back: the producer may refill them on the next lap,
// and the next lap must read the new contents from memory.
bool invalidate_pages(const std::uint8_t* page, std::uint32_t bytes = CACHE_PAGE) {
  vme_range_record record{bytes, 0, reinterpret_cast<std::uint64_t>(page)};
  if (vxdev_ioctl(fd_vmeint, VMEINT_INVALIDATE_CACHE, &record) == -1) {
    std::perror("IOCTL to invalidate cache failed");
    return false;
  }
  return true;
}

// Free items in a queue that is not full.
std::int64_t free_items(const MergeQueue& q) {
  std::int64_t free = (q.front - q.back) / MERGE_ITEM_BYTES;
  if (free <= 0) free += q.capacity;
  return free;
}

[[noreturn]] void debug_trigger_and_exit() {
  // Stops a logic analyser watching the bus at the moment of the fault.
  void* trigger = vmeMapA16(DEBUG_TRIGGER_A16, 2);
  if (trigger) be::store16(trigger, 0);
  std::exit(1);
}

// Item and unit counts wrap at 32 bits, as the producers' counter words do: a
// long run passes 2^31 items, and a signed int must not overflow. 2^32 is a
// whole number of units, so "count % 8 == 0" still finds every unit boundary.
int merge_count_add(int count, int n) {
  return static_cast<int>(static_cast<std::uint32_t>(count) + static_cast<std::uint32_t>(n));
}

// The producer reported more than the queue can hold: what it wrote can no
// longer be trusted, so the queue and the refused units are dropped together
// and the producer is told it may go on from where it stands. The queue
// goes on from there too: the producer writes its next unit where its
// Produced count puts it, which is not where the merger's back stood (that
// back would have the merger read slots nobody wrote).
//
// Element 23 counts data items, as every loss counter does: those the queue
// held by their type (its time markers are not counted); the refused ones
// all, for what the ring holds of them cannot be trusted to tell. A count
// that went backwards (by 2^31 units or less, in the counter words'
// arithmetic) announced nothing, so it refuses no item.
int held_data_items(const MergeQueue& q);

void drop_queue(int slot, MergeQueue& q, std::uint32_t refused_units) {
  const bool backwards = refused_units >= 0x80000000u;
  const std::uint64_t refused = backwards ? 0 : std::uint64_t{refused_units} * MERGE_UNIT_ITEMS;
  DACQ_StatsAdd(MERGE_STAT_QUEUE_DROPPED, static_cast<int>(static_cast<std::uint32_t>(held_data_items(q) + refused)));
  const std::uint64_t produced_items =
      std::uint64_t{static_cast<std::uint32_t>(aspRegistered[slot])} * MERGE_UNIT_ITEMS;
  q.back = q.start + (produced_items % static_cast<std::uint64_t>(q.capacity)) * MERGE_ITEM_BYTES;
  q.front = q.back;
  q.full = 0;
  q.empty = 1;
  // The jump skips pages the merge never finished: none of the buffer may
  // be read from the cache once the producer refills it.
  invalidate_pages(q.start, static_cast<std::uint32_t>(q.end - q.start));
  // front now sits on a unit boundary: keep the unit count in step with it so
  // a later unit is not handed back before all its items were read.
  q.taken = merge_count_add(q.taken, (MERGE_UNIT_ITEMS - q.taken % MERGE_UNIT_ITEMS) % MERGE_UNIT_ITEMS);
  aspDrained[slot] = aspRegistered[slot];
  write_counter(aspConsumed[slot], static_cast<std::uint32_t>(aspRegistered[slot]));
}

// Room check of Merge_addItems: true when the items fit.
bool room_for(int slot, MergeQueue& q, std::uint64_t items) {
  bool fits = true;
  long long distance = (q.front - q.back) / MERGE_ITEM_BYTES;
  if (q.full) {
    std::printf("BUG - trying to add items but already full\n");
    std::printf("items %d: %llx, (front - back) %llx\n", slot, static_cast<unsigned long long>(items),
                static_cast<unsigned long long>(distance));
    fits = false;
  } else if (static_cast<std::uint64_t>(free_items(q)) < items) {
    std::printf("BUG - pointers say not enough space\n");
    std::printf("Queue %d: items %llx, front %p, back %p, (front - back) %llx, limit %x\n", slot,
                static_cast<unsigned long long>(items), static_cast<void*>(q.front), static_cast<void*>(q.back),
                static_cast<unsigned long long>(distance), q.capacity);
    fits = false;
  }
  if (debugit && lastto_be_added[slot] == 0)
    std::printf("Front %lx ", static_cast<unsigned long>(q.front - q.start));
  return fits;
}

void take_items(MergeQueue& q, std::uint64_t items) {
  std::uint64_t bytes = static_cast<std::uint64_t>(q.end - q.start);
  std::uint64_t offset = static_cast<std::uint64_t>(q.back - q.start) + items * MERGE_ITEM_BYTES;
  if (offset >= bytes) offset -= bytes;
  q.back = q.start + offset;
  if (q.back == q.front) {
    DACQ_StatsAdd(MERGE_STAT_QUEUE_FULL);
    std::printf("Queue Now Full\n");
    q.full = 1;
  }
  if (q.empty) {
    q.empty = 0;
    decodeFront(&q);
  }
}

// Items taken in since the watch began, and where that count stood when
// each input last held anything (an input's ASP that stopped producing is
// otherwise silent: the merge only waits for it).
std::uint32_t watchedItems = 0;
std::uint32_t heardAt[MERGE_MAX_SLOTS];
bool silenceReported[MERGE_MAX_SLOTS];

void watch_silence(int count) {
  for (int slot = 0; slot < count; ++slot) {
    if (!Queues[slot].empty) {
      heardAt[slot] = watchedItems;
      silenceReported[slot] = false;
      continue;
    }
    const std::uint32_t others = watchedItems - heardAt[slot];
    if (silenceReported[slot] || others < MERGE_SILENT_ITEMS) continue;
    silenceReported[slot] = true;
    DACQ_StatsAdd(MERGE_STAT_SILENT_INPUT);
    char text[CMEM_TEXT];
    std::snprintf(text, sizeof text, "Merge: input of ASP %d stays empty while the others took in %u items",
                  Queues[slot].asp, others);
    std::printf("%s\n", text);
    msgDefineMessage(0, 9, 4, 0, text);
  }
}

// Items accepted into the slot's queue, up to the producer's count `produced`.
std::uint64_t add_slot_items(int slot, std::uint32_t produced) {
  MergeQueue& q = Queues[slot];
  write_counter(aspConsumed[slot], static_cast<std::uint32_t>(aspDrained[slot]));
  if (produced == 0) return 0;
  // Counters are compared by difference; a counter that went backwards or
  // jumped far shows up as a huge count and is refused by the room check.
  std::uint32_t units = produced - static_cast<std::uint32_t>(aspRegistered[slot]);
  std::uint64_t items = std::uint64_t{units} * MERGE_UNIT_ITEMS;
  if (items == 0) {
    if (debugit && lastto_be_added[slot] != 0)
      std::printf("Start %p, Front: %lx, Back: %lx\n", static_cast<void*>(q.start),
                  static_cast<unsigned long>(q.front - q.start), static_cast<unsigned long>(q.back - q.start));
    lastto_be_added[slot] = 0;
    return 0;
  }
  bool accepted = room_for(slot, q, items);
  if (accepted) take_items(q, items);
  aspRegistered[slot] = static_cast<int>(static_cast<std::uint32_t>(aspRegistered[slot]) + units);
  if (accepted) {
    DACQ_StatsAdd(MERGE_STAT_ITEMS_ADDED, static_cast<int>(items));
  } else {
    if (debugit) debug_trigger_and_exit();
    drop_queue(slot, q, units);
  }
  lastto_be_added[slot] = static_cast<int>(items);
  return accepted ? items : 0;
}

// Decoding of an item's type and time, inline where a queue steps (once per
// item merged).
inline int item_type(std::uint32_t word0) {
  if ((word0 & 0xC0000000u) == 0xC0000000u) return MERGE_TYPE_ADC;
  switch (word0 & 0xC0F00000u) {
    case 0x80100000u: return MERGE_TYPE_PILEUP;
    case 0x80200000u: return MERGE_TYPE_PAUSE;
    case 0x80300000u: return MERGE_TYPE_RESUME;
    case 0x80400000u: return MERGE_TYPE_SYNC;
    default: return MERGE_TYPE_UNKNOWN;
  }
}

inline std::uint64_t item_time(int type, std::uint32_t word0, std::uint32_t word1) {
  switch (type) {
    case MERGE_TYPE_ADC:
    case MERGE_TYPE_PILEUP: {
      std::uint64_t base = (word1 & 0xFFFFu) > TimeFrame.SyncBits ? TimeFrame.HighBits : TimeFrame.AltHighBits;
      return base + word1;
    }
    case MERGE_TYPE_PAUSE:
    case MERGE_TYPE_RESUME:
    case MERGE_TYPE_SYNC:
      return (std::uint64_t{word0 & 0xFFFFFu} << 28) + word1;
    default:
      return 0;
  }
}

int held_data_items(const MergeQueue& q) {
  if (q.empty && !q.full) return 0;
  int data = 0;
  const std::uint8_t* item = q.front;
  do {
    if (item_type(be::load32(item)) < MERGE_TYPE_PAUSE) ++data;
    item += MERGE_ITEM_BYTES;
    if (item == q.end) item = q.start;
  } while (item != q.back);
  return data;
}

inline void decode_front(MergeQueue& q) {
  const std::uint32_t word0 = be::load32(q.front);
  const std::uint32_t word1 = be::load32(q.front + 4);
  q.type = item_type(word0);
  q.time = item_time(q.type, word0, word1);
}

}  // namespace

int enable_VME_slave() {
  int fd = vxdev_open("/dev/uvme0", O_RDWR);
  if (fd == -1) {
    std::perror("Could not open Universe driver");
    return 0;
  }
  std::uint32_t record[VME_SLAVE_RECORD_WORDS];
  std::memcpy(record, VME_SLAVE_RECORD_INITIAL, sizeof record);
  record[1] = 0;
  record[2] = 0x4000000;
  int ok = vxdev_ioctl(fd, VME_SLAVE_PGM, record) != -1;
  if (ok)
    std::printf("Enabled VME slave window at 0x%08x\n", record[1]);
  else
    std::perror("IOCTL VME_SLAVE_PGM failed");
  vxdev_close(fd);
  return ok;
}

int get_cmem(const char* name, std::uint32_t size, int flag, int* busAddress, void** mapped) {
  (void)flag;  // selects a board mapping attribute; every mapping here is plain shared memory
  *mapped = nullptr;
  int fd = shmobj_open(name, O_RDWR, 0);
  if (fd == -1) {
    fd = shmobj_open(name, O_RDWR | O_CREAT, 0666);
    if (fd == -1) {
      log_error(5, "Unable to shm_open buffer %s. (Errno %d - %s)", name, errno, std::strerror(errno));
      return -1;
    }
    if (ftruncate(fd, size) == -1) {
      log_error(5, "Unable to ftruncate buffer %s. (Errno %d - %s)", name, errno, std::strerror(errno));
      close(fd);
      return -1;
    }
  }
  void* range = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int map_errno = errno;
  close(fd);
  if (range == MAP_FAILED) {
    log_error(5, "Unable to mmap DMA buffer %s. (Errno %d - %s)", name, map_errno, std::strerror(map_errno));
    shmobj_unlink(name);
    return -1;
  }
  if (!lock_range(range, size)) {
    std::printf("Merge: Unable to mlock DMA buffer. (Errno %d - %s)\n", errno, std::strerror(errno));
    munmap(range, size);
    shmobj_unlink(name);
    return -1;
  }
  vme_range_record record{size, 0, reinterpret_cast<std::uint64_t>(range)};
  if (vxdev_ioctl(fd_vmeint, VMEINT_BUS_ADDRESS, &record) == -1) {
    log_error(5, "Merge: IOCTL to get buffer address failed. (Errno %d - %s)", errno, std::strerror(errno));
    return -1;
  }
  *busAddress = static_cast<int>(record.word0);
  be::store32(range, MERGE_CMEM_MARK);
  *mapped = range;
  return 0;
}

std::uint8_t* Merge_initInput_Buffer(const char* device, int asp) {
  enable_VME_slave();
  char name[64];
  std::snprintf(name, sizeof name, "%s%d%s", device, asp, "_Data");
  int* published = getNetIntMem(name);
  if (!published) {
    std::fprintf(stderr, "Could not get \"ASP Data\" netint %s(%d): %s\n", name, asp, std::strerror(errno));
    return nullptr;
  }
  void* buffer = nullptr;
  if (get_cmem(name, MERGE_INPUT_BYTES, 1, published, &buffer) == -1) return nullptr;
  std::fprintf(stderr, "Found input buffer: %s at 0x%08x\n", name, static_cast<unsigned>(*published));
  if (!buffer) {
    std::fprintf(stderr, "Input buffer %s not defined.\n", name);
    return nullptr;
  }
  be::store32(buffer, MERGE_BUFFER_MARK);
  return static_cast<std::uint8_t*>(buffer);
}

int Merge_initDataCounters(const char* device, int asp, int slot) {
  if (asp < 0 || asp >= MERGE_ASP_NUMBERS || slot < 0 || slot >= MERGE_MAX_SLOTS) return -1;
  char name[64];
  std::snprintf(name, sizeof name, "%s%s", device, "_DataCounters");
  std::fprintf(stderr, "\"ASP Counters\" netint: %s\n", name);
  int unused = 0;
  readNetInt(name, 0, 1, &unused);
  if (!DataCounters) {
    void* block = nullptr;
    if (get_cmem(name, MERGE_COUNTER_BYTES, 0, &VMEDataCounters, &block) == -1) return -1;
    DataCounters = static_cast<std::uint8_t*>(block);
  }
  std::uint8_t* pair = DataCounters + MERGE_ITEM_BYTES * asp;
  aspProduced[slot] = reinterpret_cast<std::uint32_t*>(pair);
  aspConsumed[slot] = reinterpret_cast<std::uint32_t*>(pair) + 1;
  int pair_bus = VMEDataCounters + MERGE_ITEM_BYTES * asp;
  assignNetInt(name, asp, 1, pair_bus);
  assignNetInt(name, 0, 1, VMEDataCounters);
  write_counter(aspProduced[slot], 0);
  write_counter(aspConsumed[slot], 0);
  aspDrained[slot] = 0;
  aspRegistered[slot] = 0;
  std::printf("Found ASP Counters %s(%d) at 0x%08x\n", name, asp, static_cast<unsigned>(pair_bus));
  std::printf("%s(%d) Produced at %p\n", name, asp, static_cast<void*>(aspProduced[slot]));
  std::printf("%s(%d) Consumed at %p\n", name, asp, static_cast<void*>(aspConsumed[slot]));
  return 0;
}

int Merge_initialiseQueues(std::uint8_t* const* buffers, int count, int capacity) {
  // A queue must never reach beyond the input buffer under it.
  if (count < 0 || count > MERGE_MAX_SLOTS || capacity <= 0 || capacity > MERGE_QUEUE_CAPACITY) return -1;
  for (int i = 0; i < count; ++i) {
    if (!buffers[i]) {
      std::fprintf(stderr, "Merge_initialiseQueues:  buffer for asp %d not allocated\n", i);
      return -1;
    }
    MergeQueue& q = Queues[i];
    q.start = buffers[i];
    q.front = q.start;
    q.back = q.start;
    q.end = q.start + static_cast<std::size_t>(capacity) * MERGE_ITEM_BYTES;
    q.asp = aspNums[i];
    q.capacity = capacity;
    q.full = 0;
    q.empty = 1;
    q.taken = 0;
    q.type = MERGE_TYPE_UNKNOWN;
    q.time = 0;
    q.drained = &aspDrained[i];
  }
  TimeFrame.LastSync = 0;
  LastTime = 0;
  return 0;
}

void Merge_resetQueues(int count) {
  for (int i = 0; i < count && i < MERGE_MAX_SLOTS; ++i) {
    MergeQueue& q = Queues[i];
    q.front = q.start;
    q.back = q.start;
    q.full = 0;
    q.empty = 1;
    q.taken = 0;
  }
  data_State = 0;
}

int Merge_addItems(int count) {
  if (count > MERGE_MAX_SLOTS) count = MERGE_MAX_SLOTS;
  std::uint64_t added = 0;
  for (int slot = 0; slot < count; ++slot)
    if (aspProduced[slot] && Queues[slot].start) added += add_slot_items(slot, read_counter(aspProduced[slot]));
  watchedItems += static_cast<std::uint32_t>(added);
  if (count > 1) watch_silence(count);
  return 0;
}

void Merge_watchInputsAgain() {
  watchedItems = 0;
  for (int slot = 0; slot < MERGE_MAX_SLOTS; ++slot) {
    heardAt[slot] = 0;
    silenceReported[slot] = false;
  }
}

int Merge_discardQueue(int slot) {
  if (slot < 0 || slot >= MERGE_MAX_SLOTS) return 0;
  MergeQueue& q = Queues[slot];
  int data = 0;
  while (!q.empty && q.start) {
    if (q.type < MERGE_TYPE_PAUSE) ++data;
    advanceQueue(&q);
  }
  if (aspConsumed[slot]) write_counter(aspConsumed[slot], static_cast<std::uint32_t>(aspDrained[slot]));
  return data;
}

int Merge_emptyQueues(int count) {
  int data = 0;
  for (int slot = 0; slot < count && slot < MERGE_MAX_SLOTS; ++slot) {
    MergeQueue& q = Queues[slot];
    if (!aspProduced[slot] || !aspConsumed[slot] || !q.start) continue;
    // A producer that finds Produced zeroed starts again at the buffer's
    // start once Consumed reads 0, so Consumed must not read 0 while the
    // queue is read here: it reads what was merged, or, when nothing was,
    // one unit behind 0 (no more room than the producer has).
    if (aspDrained[slot] == 0) aspDrained[slot] = -1;
    write_counter(aspConsumed[slot], static_cast<std::uint32_t>(aspDrained[slot]));
    // Taken and zeroed in one step: a unit the producer announces up to
    // that moment is taken in and counted here; it cannot announce one
    // after (it raises Produced only from the value it last wrote), and
    // writes it again at the buffer's start.
    const std::uint32_t produced =
        be::from32(std::atomic_ref<std::uint32_t>(*aspProduced[slot]).exchange(0, std::memory_order_acq_rel));
    add_slot_items(slot, produced);
    data += Merge_discardQueue(slot);
    aspRegistered[slot] = 0;
    aspDrained[slot] = 0;
    q.front = q.back = q.start;
    q.full = 0;
    q.empty = 1;
    q.taken = 0;
    write_counter(aspConsumed[slot], 0);
  }
  return data;
}

int Merge_itemType(std::uint32_t word0) { return item_type(word0); }

std::uint64_t Merge_itemTime(int type, std::uint32_t word0, std::uint32_t word1) {
  return item_time(type, word0, word1);
}

void decodeFront(MergeQueue* queue) { decode_front(*queue); }

int advanceQueue(MergeQueue* queue) {
  const std::uint8_t* page = Merge_advanceQueueKeepingPage(queue);
  // A failed invalidation still finishes the step, so the queue stays sound
  // for the next pass; the caller only ends its own step early.
  return page == nullptr || invalidate_pages(page) ? 0 : -1;
}

bool Merge_invalidatePages(const std::uint8_t* first, std::uint32_t bytes) {
  return bytes == 0 || invalidate_pages(first, bytes);
}

const std::uint8_t* Merge_advanceQueueKeepingPage(MergeQueue* queue) {
  MergeQueue& q = *queue;
  // Stepping past an item that is not there would read stale memory and hand
  // the producer back a unit it has not yet written.
  if (q.empty) return nullptr;
  q.front += MERGE_ITEM_BYTES;
  const std::uint8_t* page = nullptr;
  if ((reinterpret_cast<std::uintptr_t>(q.front) & PAGE_MASK) == 0) page = q.front - CACHE_PAGE;
  if (q.front == q.end) q.front = q.start;
  q.full = 0;
  if (q.front == q.back) q.empty = 1;
  decode_front(q);
  q.taken = merge_count_add(q.taken, 1);
  if (q.taken % MERGE_UNIT_ITEMS == 0) *q.drained = merge_count_add(*q.drained, 1);
  return page;
}

const std::uint8_t* Merge_plainStepsLast(const MergeQueue* queue) {
  const MergeQueue& q = *queue;
  const std::uint8_t* limit = q.end;
  const std::uint8_t* page = q.front + (CACHE_PAGE - (reinterpret_cast<std::uintptr_t>(q.front) & PAGE_MASK));
  if (page < limit) limit = page;
  // A back behind the front (or on it, full) is a lap away: the end comes first.
  if (q.back > q.front && q.back < limit) limit = q.back;
  return limit - MERGE_ITEM_BYTES;
}

void Merge_plainStepTo(MergeQueue* queue, const std::uint8_t* front) {
  MergeQueue& q = *queue;
  const std::uint32_t steps = static_cast<std::uint32_t>((front - q.front) / MERGE_ITEM_BYTES);
  if (steps == 0) return;
  q.front = const_cast<std::uint8_t*>(front);
  q.full = 0;
  // Units finished on the way: every eighth item counted since set-up.
  const std::uint32_t units = ((static_cast<std::uint32_t>(q.taken) % MERGE_UNIT_ITEMS) + steps) / MERGE_UNIT_ITEMS;
  q.taken = merge_count_add(q.taken, static_cast<int>(steps));
  if (units) *q.drained = merge_count_add(*q.drained, static_cast<int>(units));
  decode_front(q);
}
