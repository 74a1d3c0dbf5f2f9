// Stored runs from Python: the project's block reader (output/blockReader.h,
// the walk and checks blockdump makes) handing a file's events out as NumPy
// arrays, a batch of whole blocks at a time, so a run of any size reads in
// bounded memory and no Python code runs per event.
//
// A batch is a dict of arrays (vxdaq/runfile.py wraps it):
//   words     uint32  the records' data words, host order, back to back
//   offsets   int64   records + 1 indexes into words: record i is
//                     words[offsets[i]:offsets[i+1]]. A record is an event
//                     (EXOGAM, MBS, EUROGAM) or a RAW block's whole data
//   numbers   uint32  EXOGAM only: each event's number (MSW << 16 | LSW)
//   blocks    dict    per block: offset (file offset, uint64), sequence
//                     (EXOGAM header, uint32), events, markers (int32),
//                     words, length (bytes, trailer included; int64),
//                     first (int64, index of its first record)
//   items     dict    merged=True only, per 8-byte item of the events:
//                     word0, word1 (uint32), type (int8: 0 ADC Data,
//                     1 Pileup, 2 Pause, 3 Resume, 4 Sync Pulse, -1 other),
//                     time (uint64, 48-bit time stamp), event (int64 record)
//
// Time stamps of a merged stream: Sync Pulse, Pause and Resume carry all 48
// bits; ADC Data and Pileup carry the low 28 bits, completed from the time
// frame of the last Sync Pulse (or Resume) before them in the stream, by the
// rule the merger applies when it orders them. The frame is kept from batch
// to batch. An odd last word of a record (a user event) is not an item.
//
// A malformed block raises vxdaq.BlockError whose offset attribute is the
// file offset of the fault, on the call after the one that handed out the
// blocks before it.
// DESIGN: every call runs with the GIL held; a BlockFile is one reader.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "output/blockFormat.h"
#include "output/blockReader.h"
#include "python/bind/bind.h"

namespace vxpy {
namespace {

PyObject* blockError = nullptr;  // vxdaq.BlockError, made at import

[[noreturn]] void raiseBlockError(const std::string& path, const std::string& text, std::size_t offset) {
  py::object type = py::reinterpret_borrow<py::object>(blockError);
  py::object error = type(path + ": " + text);
  error.attr("offset") = offset;
  error.attr("path") = path;
  PyErr_SetObject(blockError, error.ptr());
  throw py::error_already_set();
}

// The vector's storage handed to NumPy without a copy.
template <typename T>
py::array_t<T> toArray(std::vector<T>&& values) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), owner);
}

// Merge item types and the time frame of a merged stream.
constexpr std::uint64_t kFrameSpan = 0x10000;
constexpr std::uint64_t kHighBitsMask = 0xFFFFF0000000;

struct TimeFrame {
  std::uint64_t high = 0, altHigh = 0;
  std::uint32_t syncBits = 0;

  void fromSync(std::uint64_t t) {
    high = t & kHighBitsMask;
    altHigh = (t + kFrameSpan) & kHighBitsMask;
    syncBits = static_cast<std::uint32_t>(t & (kFrameSpan - 1));
  }
  // A Resume keeps the Sync Pulse phase and takes the rest from its time.
  void fromResume(std::uint64_t t) {
    std::uint64_t last = (t & ~(kFrameSpan - 1)) | syncBits;
    if (syncBits > (t & (kFrameSpan - 1))) last -= kFrameSpan;
    high = last & kHighBitsMask;
    altHigh = (last + kFrameSpan) & kHighBitsMask;
  }
};

int itemType(std::uint32_t word0) {
  if ((word0 & 0xC0000000u) == 0xC0000000u) return 0;
  switch (word0 & 0xC0F00000u) {
    case 0x80100000u: return 1;
    case 0x80200000u: return 2;
    case 0x80300000u: return 3;
    case 0x80400000u: return 4;
    default: return -1;
  }
}

struct Batch {
  std::vector<std::uint32_t> words;
  std::vector<std::int64_t> offsets{0};
  std::vector<std::uint32_t> numbers;
  std::vector<std::uint64_t> blockOffset;
  std::vector<std::uint32_t> blockSequence;
  std::vector<std::int32_t> blockEvents, blockMarkers;
  std::vector<std::int64_t> blockWords, blockFirst, blockLength;
};

class BlockFile {
 public:
  BlockFile(const std::string& path, int format, int records, long slot) : path_(c_name(path, "a path")) {
    if (format < 0 || format > 4) throw py::value_error("format " + std::to_string(format) + " is not 1 to 4");
    if (slot < 0) throw py::value_error("slot size " + std::to_string(slot) + " is negative");
    BlockReaderOptions options;
    options.format = format;
    options.records = records;
    options.slotBytes = slot;
    if (blockReaderOpen(&reader_, path_.c_str(), options) != 0) {
      // No destructor runs for an object whose constructor throws: the
      // mapping goes first.
      const bool mapped = reader_.mapping || reader_.size > 0;  // then the layout was refused
      const std::string text = reader_.error;
      const std::size_t offset = reader_.errorOffset;
      blockReaderClose(&reader_);
      if (mapped) raiseBlockError(path_, text, offset);
      PyErr_SetString(PyExc_OSError, text.c_str());
      throw py::error_already_set();
    }
  }
  ~BlockFile() { blockReaderClose(&reader_); }
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  void close() {
    blockReaderClose(&reader_);
    closed_ = true;
  }
  // The format's keyword, "unknown" before the first block of an empty file.
  std::string format() const {
    if (reader_.format != 0) return blockFormatKeyword(reader_.format);
    // Not read yet: the first block says it (a copy of the reader takes it,
    // leaving this one where it is).
    BlockReader probe = reader_;
    probe.mapping = nullptr;
    BlockReaderBlock first;
    return blockReaderNext(&probe, &first) == 1 ? blockFormatKeyword(probe.format) : "unknown";
  }
  bool records() const { return reader_.useRecords; }
  long slot() const { return reader_.slot > 0 ? reader_.slot : 0; }
  std::size_t size() const { return reader_.size; }
  std::size_t position() const { return reader_.pos; }

  py::object readBatch(long maxWords, bool merged) {
    if (closed_) throw py::value_error("I/O operation on a closed block file");
    if (maxWords < 1) throw py::value_error("max_words must be at least 1");
    Batch b;
    const bool exogam = reader_.format == blockfmt::EXOGAM || (reader_.format == 0 && format() == "exogam");
    BlockReaderBlock block;
    int result = 0;
    while (b.words.size() < static_cast<std::size_t>(maxWords)) {
      const std::size_t firstRecord = b.offsets.size() - 1;
      result = blockReaderNext(&reader_, &block, [&](const BlockRecord& r) {
        if (r.type != blockfmt::kMbsEvent) return;
        const std::size_t at = b.words.size();
        b.words.resize(at + static_cast<std::size_t>(r.words));
        std::uint32_t* out = b.words.data() + at;
        for (int i = 0; i < r.words; i++) out[i] = be::load32(r.data + 4 * static_cast<std::size_t>(i));
        b.offsets.push_back(static_cast<std::int64_t>(b.words.size()));
        if (exogam) b.numbers.push_back(static_cast<std::uint32_t>(r.numberMsw) << 16 | r.numberLsw);
      });
      if (result != 1) break;
      b.blockOffset.push_back(block.fileOffset);
      b.blockSequence.push_back(block.info.sequence);
      b.blockEvents.push_back(block.info.events);
      b.blockMarkers.push_back(block.info.markers);
      b.blockWords.push_back(block.info.dataWords);
      b.blockFirst.push_back(static_cast<std::int64_t>(firstRecord));
      b.blockLength.push_back(static_cast<std::int64_t>(block.info.length));
    }
    // The blocks before a fault go out first; the reader stays failed, so
    // the next call raises.
    if (result < 0 && b.blockOffset.empty()) raiseBlockError(path_, reader_.error, reader_.errorOffset);
    if (b.blockOffset.empty()) return py::none();
    py::dict out;
    py::dict blocks;
    if (merged) out["items"] = decodeItems(b);
    out["words"] = toArray(std::move(b.words));
    out["offsets"] = toArray(std::move(b.offsets));
    if (exogam) out["numbers"] = toArray(std::move(b.numbers));
    blocks["offset"] = toArray(std::move(b.blockOffset));
    blocks["sequence"] = toArray(std::move(b.blockSequence));
    blocks["events"] = toArray(std::move(b.blockEvents));
    blocks["markers"] = toArray(std::move(b.blockMarkers));
    blocks["words"] = toArray(std::move(b.blockWords));
    blocks["first"] = toArray(std::move(b.blockFirst));
    blocks["length"] = toArray(std::move(b.blockLength));
    out["blocks"] = blocks;
    return out;
  }

 private:
  py::dict decodeItems(const Batch& b) {
    std::vector<std::uint32_t> word0, word1;
    std::vector<std::int8_t> type;
    std::vector<std::uint64_t> time;
    std::vector<std::int64_t> event;
    const std::size_t items = b.words.size() / 2;
    word0.reserve(items);
    word1.reserve(items);
    type.reserve(items);
    time.reserve(items);
    event.reserve(items);
    for (std::size_t e = 0; e + 1 < b.offsets.size(); e++) {
      for (auto i = b.offsets[e]; i + 1 < b.offsets[e + 1]; i += 2) {
        const std::uint32_t w0 = b.words[static_cast<std::size_t>(i)], w1 = b.words[static_cast<std::size_t>(i) + 1];
        const int t = itemType(w0);
        std::uint64_t stamp = 0;
        if (t == 0 || t == 1) {
          stamp = ((w1 & 0xFFFFu) > frame_.syncBits ? frame_.high : frame_.altHigh) + w1;
        } else if (t >= 2) {
          stamp = (std::uint64_t{w0 & 0xFFFFFu} << 28) + w1;
          if (t == 4) frame_.fromSync(stamp);
          if (t == 3) frame_.fromResume(stamp);
        }
        word0.push_back(w0);
        word1.push_back(w1);
        type.push_back(static_cast<std::int8_t>(t));
        time.push_back(stamp);
        event.push_back(static_cast<std::int64_t>(e));
      }
    }
    py::dict out;
    out["word0"] = toArray(std::move(word0));
    out["word1"] = toArray(std::move(word1));
    out["type"] = toArray(std::move(type));
    out["time"] = toArray(std::move(time));
    out["event"] = toArray(std::move(event));
    return out;
  }

  std::string path_;
  BlockReader reader_;
  TimeFrame frame_;
  bool closed_ = false;
};

}  // namespace

void bind_blocks(py::module_& m) {
  blockError = PyErr_NewExceptionWithDoc("vxdaq.BlockError",
                                         "A stored run holds a malformed block or record; .offset is its file offset.",
                                         errors.error, nullptr);
  if (!blockError) throw py::error_already_set();
  m.add_object("BlockError", py::handle(blockError));

  py::class_<BlockFile>(m, "BlockFile",
                        "A file of output blocks read batch by batch (see vxdaq.runfile, which wraps it).")
      .def(py::init<const std::string&, int, int, long>(), py::arg("path"), py::arg("format") = 0,
           py::arg("records") = -1, py::arg("slot") = 0,
           "format 1-4 or 0 to guess; records 1 transfer records, 0 bare blocks, -1 detect; slot: bytes per\n"
           "bare block, 0 to find out. Raises OSError when the file cannot be mapped, BlockError when the\n"
           "given layout does not fit it.")
      .def("read_batch", &BlockFile::readBatch, py::arg("max_words") = 1L << 22, py::arg("merged") = false,
           "The next whole blocks, until at least max_words data words: a dict of NumPy arrays, None at the end.")
      .def("close", &BlockFile::close)
      .def_property_readonly("format", &BlockFile::format)
      .def_property_readonly("records", &BlockFile::records)
      .def_property_readonly("slot", &BlockFile::slot)
      .def_property_readonly("size", &BlockFile::size)
      .def_property_readonly("position", &BlockFile::position);
}

}  // namespace vxpy
