// Spectra from Python: the registry listed, spectra created, deleted,
// zeroed and filled as sasctl does it (spectra/sasOwner.h), and a spectrum's
// live channels as a buffer and a NumPy array that share its memory.
//
// A vxdaq.Spectrum finds its spectrum through the registry lookup the
// acquisition programs use (readFullSlot) and attaches the object the way
// they do (smem_get, never creating it), but keeps a mapping of its own: the
// lookup's own mapping is one per slot and process, and mapping a spectrum
// twice would pull it from under an array still in use. The mapping lives as
// long as the object, and every buffer or array made from it holds the
// object, so no array ever outlives its memory.
//
// The registry module keeps per-process state without a lock; every call
// here runs with the GIL held (see bind.h).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "python/bind/bind.h"
#include "spectra/getspecmem.h"
#include "spectra/sasOwner.h"
#include "support/smem.h"
#include "tools/blockgen/synthData.h"

namespace vxpy {
namespace {

// Checks a name in two steps: a zero byte raises ValueError through c_name, then a sasNameValid
// refusal raises ValueError with its message. The constructor and create_spectrum use it;
// delete_spectrum applies only the zero-byte check.
std::string spectrum_name(const std::string& name) {
  std::string checked = c_name(name, "a spectrum name");
  std::string error;
  if (!sasNameValid(checked.c_str(), &error)) throw py::value_error(error);
  return checked;
}

// Holds its own mapping of one registered spectrum, made in the constructor and removed in the
// destructor. The memory is filled by other processes while the object is open, so __getitem__ and
// fill's error message read single channels atomically.
class Spectrum {
 public:
  Spectrum(const std::string& name, bool writable) : name_(spectrum_name(name)), writable_(writable) {
    int block = -1, slot = -1;
    // readFullSlot gives the registered byte length and fills block and slot; a negative length
    // means the name is not registered, and fewer than 4 bytes cannot hold one channel.
    int length = readFullSlot(name_.c_str(), &block, &slot);
    if (length < 0) throw Failure(errors.spectrum, name_ + " is not a registered spectrum");
    if (length < static_cast<int>(sizeof(std::uint32_t)))
      throw Failure(errors.spectrum, name_ + " is registered with " + std::to_string(length) + " bytes, no channel");
    Reports reports;
    // errno is cleared so the strerror text in the error below describes this smem_get failure and
    // not an earlier one.
    errno = 0;
    // The object is always attached for reading and writing: writable only sets the buffer's
    // read-only flag, so zero, fill and fill_gauss write through this mapping even when writable
    // is false.
    void* address = smem_get(name_.c_str(), static_cast<std::uint32_t>(length), SMEM_READ | SMEM_WRITE | SMEM_ATTACH);
    if (!address)
      throw Failure(errors.spectrum, reports.text("cannot map spectrum " + name_ + " (" + std::to_string(length) +
                                                  " bytes): " + std::strerror(errno)));
    channels_ = static_cast<std::uint32_t*>(address);
    bytes_ = static_cast<std::size_t>(length);
    block_ = block;
    slot_ = slot;
  }
  ~Spectrum() {
    // Unmaps exactly the length mapped in the constructor.
    if (channels_) munmap(channels_, bytes_);
  }
  // Copies are deleted because two objects holding the same pointer would each unmap it.
  Spectrum(const Spectrum&) = delete;
  Spectrum& operator=(const Spectrum&) = delete;

  const std::string& name() const { return name_; }
  // Whole channels only: a 10-byte registration gives 2 channels, and its last 2 bytes are never
  // reached.
  std::size_t count() const { return bytes_ / sizeof(std::uint32_t); }
  bool writable() const { return writable_; }
  int block() const { return block_; }
  int slot() const { return slot_; }
  std::uint32_t* channels() const { return channels_; }

  // Turns a Python-style index into a channel: with 100 channels, -1 becomes 99 and 99 stays 99,
  // while 100 or -101 raise IndexError naming the range 0-99. __getitem__ uses it as is; fill
  // rejects negatives before calling it.
  std::size_t channel(long index) const {
    long n = static_cast<long>(count());
    long k = index < 0 ? index + n : index;
    if (k < 0 || k >= n)
      throw py::index_error("channel " + std::to_string(index) + " outside " + name_ + " (channels 0-" +
                            std::to_string(n - 1) + ")");
    return static_cast<std::size_t>(k);
  }

 private:
  std::string name_;
  bool writable_;
  std::uint32_t* channels_ = nullptr;
  std::size_t bytes_ = 0;
  int block_ = -1;
  int slot_ = -1;
};

// Plain record returned by spectra and create_spectrum; it holds no mapping.
struct Entry {
  std::string name;
  int block;
  int slot;
  long channels;
};

std::string entry_repr(const Entry& e) {
  return "SpectrumEntry(name='" + e.name + "', block=" + std::to_string(e.block) + ", slot=" + std::to_string(e.slot) +
         ", channels=" + std::to_string(e.channels) + ")";
}

// Imports NumPy only when array is read. Only an ImportError is replaced, by one naming the
// running interpreter and pointing to memoryview; any other failure during the import propagates
// unchanged.
py::object numpy_array(py::object spectrum) {
  py::module_ numpy;
  try {
    numpy = py::module_::import("numpy");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    std::string python = py::str(py::module_::import("sys").attr("executable"));
    // Setting the new error and then throwing error_already_set makes pybind11 raise this
    // ImportError in place of the caught one.
    PyErr_SetString(PyExc_ImportError, ("spectrum arrays need NumPy, which " + python +
                                        " cannot import; memoryview(spectrum) works without it")
                                           .c_str());
    throw py::error_already_set();
  }
  // frombuffer keeps the spectrum object (and so its mapping) alive and is
  // read-only exactly when the spectrum's buffer is.
  return numpy.attr("frombuffer")(spectrum, numpy.attr("uint32"));
}

}  // namespace

void bind_spectra(py::module_& m) {
  py::class_<Entry>(m, "SpectrumEntry", "One registered spectrum: name, registry block and slot, channels.")
      .def_readonly("name", &Entry::name)
      .def_readonly("block", &Entry::block)
      .def_readonly("slot", &Entry::slot)
      .def_readonly("channels", &Entry::channels)
      .def("__repr__", &entry_repr);

  m.def(
      "spectra",
      [] {
        std::vector<SasEntry> entries;
        std::string error;
        // A failed registry read raises SpectrumError with the library's message.
        if (sasRegistryEntries(&entries, &error) != 0) throw Failure(errors.spectrum, error);
        py::list out;
        for (const SasEntry& e : entries)
          out.append(Entry{e.name, e.block, e.slot, static_cast<long>(e.length / 4)});
        return out;
      },
      "The registered spectra in search order.");
  m.def(
      "create_spectrum",
      [](const std::string& name, long channels) {
        std::string checked = spectrum_name(name);
        // The channel range is checked here, before the registry is touched, so a bad count
        // changes nothing.
        if (channels < 1 || channels > SAS_MAX_CHANNELS)
          throw py::value_error("a spectrum has 1 to " + std::to_string(SAS_MAX_CHANNELS) + " channels, not " +
                                std::to_string(channels));
        int block = -1, slot = -1;
        std::string error;
        if (sasCreateSpectrum(checked.c_str(), channels, &block, &slot, &error) != 0)
          throw Failure(errors.spectrum, error);
        // The returned entry carries the block and slot that sasCreateSpectrum chose.
        return Entry{checked, block, slot, channels};
      },
      py::arg("name"), py::arg("channels"),
      "Creates the spectrum (all channels 0) in the first free registry slot, as `sasctl create` does.");
  m.def(
      "delete_spectrum",
      [](const std::string& name) {
        // Only the zero-byte check applies here, so any other name is passed on and
        // sasDeleteSpectrum alone decides whether to refuse it.
        std::string checked = c_name(name, "a spectrum name");
        std::string error;
        if (sasDeleteSpectrum(checked.c_str(), &error) != 0) throw Failure(errors.spectrum, error);
      },
      py::arg("name"),
      "Removes the spectrum from the registry and its object; mappings still held keep their copy.");

  py::class_<Spectrum>(m, "Spectrum", py::buffer_protocol(),
                       "A registered spectrum's live channels (32-bit unsigned, host order). The buffer and\n"
                       ".array share the memory the acquisition programs fill; they are read-only unless the\n"
                       "spectrum was opened with writable=True. zero() and fill() change counts either way.")
      .def(py::init<const std::string&, bool>(), py::arg("name"), py::arg("writable") = false)
      .def_buffer([](Spectrum& s) {
        // Describes the mapping as one dimension of count() uint32 values with a 4-byte stride;
        // the read-only flag is the inverse of writable, and a view on the buffer keeps the
        // Spectrum, and so its mapping, alive.
        return py::buffer_info(s.channels(), sizeof(std::uint32_t), py::format_descriptor<std::uint32_t>::format(), 1,
                               {static_cast<py::ssize_t>(s.count())},
                               {static_cast<py::ssize_t>(sizeof(std::uint32_t))}, !s.writable());
      })
      .def_property_readonly("name", &Spectrum::name)
      .def_property_readonly("channels", &Spectrum::count)
      .def_property_readonly("writable", &Spectrum::writable)
      .def_property_readonly("block", &Spectrum::block)
      .def_property_readonly("slot", &Spectrum::slot)
      .def_property_readonly("array", &numpy_array, "The channels as a NumPy uint32 array sharing the live memory.")
      .def("__len__", &Spectrum::count)
      .def("__getitem__",
           [](const Spectrum& s, long index) {
             // A relaxed atomic load reads the channel as one whole 32-bit value while acquisition
             // programs may be adding to it; it gives no ordering with other channels.
             return std::atomic_ref<std::uint32_t>(s.channels()[s.channel(index)]).load(std::memory_order_relaxed);
           })
      .def("total",
           [](const Spectrum& s) {
             // Summed in 64 bits, since even two channels at 4294967295 overflow 32 bits. The
             // loads are plain and the sum is no snapshot: a channel filled during the loop may
             // count before or after its change.
             std::uint64_t total = 0;
             for (std::size_t c = 0; c < s.count(); c++) total += s.channels()[c];
             return total;
           },
           "The sum of all channels.")
      .def("zero", [](const Spectrum& s) { std::fill(s.channels(), s.channels() + s.count(), 0u); },
           "Sets every channel to 0.")
      .def(
          "fill",
          [](const Spectrum& s, long channel, long long count) {
            // A fill names a channel, as sasctl fill does: -1 is not the last one.
            if (channel < 0)
              throw py::index_error("channel " + std::to_string(channel) + " outside " + s.name() + " (channels 0-" +
                                    std::to_string(s.count() - 1) + ")");
            // Negative channels were refused above, so this checks only the upper end: with 100
            // channels, 100 raises IndexError.
            std::size_t c = s.channel(channel);
            // count is taken as long long so values up to 4294967295 arrive intact and anything
            // wider is refused.
            if (count < 1 || count > UINT32_MAX)
              throw py::value_error("a fill adds 1 to 4294967295 counts, not " + std::to_string(count));
            // sasAddCounts reports false when the channel would pass the 32-bit maximum; the error
            // then reads the channel's present value atomically, which may already differ from the
            // one it refused.
            if (!sasAddCounts(s.channels() + c, static_cast<std::uint32_t>(count)))
              throw Failure(errors.spectrum,
                            "channel " + std::to_string(c) + " of " + s.name() + " holds " +
                                std::to_string(std::atomic_ref<std::uint32_t>(s.channels()[c]).load()) +
                                " and cannot take " + std::to_string(count) + " more");
          },
          py::arg("channel"), py::arg("count") = 1,
          "Adds count to channel (0 to channels-1); refused (nothing added) when it would pass 4294967295.")
      .def(
          "fill_gauss",
          [](const Spectrum& s, double mean, double sigma, long draws, std::uint64_t seed) {
            if (!std::isfinite(mean)) throw py::value_error("mean must be a finite channel number");
            // Written as !(sigma >= 0) so NaN fails as well as any negative value; infinity fails
            // the second test.
            if (!(sigma >= 0) || !std::isfinite(sigma)) throw py::value_error("sigma must be finite and 0 or more");
            if (draws < 1 || draws > SAS_MAX_FILL)
              throw py::value_error("draws must be 1 to " + std::to_string(SAS_MAX_FILL));
            // The generator is reseeded on each call, so a given seed starts the same sequence of
            // draws every time.
            synth_seed(seed);
            // Each draw comes from synth_gauss; sasFillDraws places the draws in the channels and
            // counts how many were added, fell outside the channel range or met a full channel.
            SasFillResult r = sasFillDraws(s.channels(), s.count(), draws, [&] { return synth_gauss(mean, sigma); });
            py::dict result;
            result["added"] = r.added;
            result["outside"] = r.outside;
            result["full"] = r.full;
            return result;
          },
          py::arg("mean"), py::arg("sigma"), py::arg("draws"), py::arg("seed") = 1,
          "Adds draws counts around channel mean (as `sasctl fill --gauss`); returns how many were added\n"
          "and how many fell outside the spectrum or into a full channel.")
      .def("__repr__", [](const Spectrum& s) {
        // Only writable spectra are marked as such in the representation.
        return "<vxdaq.Spectrum " + s.name() + ": " + std::to_string(s.count()) + " channels" +
               (s.writable() ? ", writable>" : ">");
      });
}

}  // namespace vxpy
