// The logger sink from Python: an iterator over its records, decoded by the
// reader logread uses (support/msgReader.h), once to the end or following
// the sink as records arrive.
//
// A followed sink is waited on in short steps with the GIL released, so
// other threads run and Ctrl-C ends the wait; timeout= ends the iteration
// after that long without a record.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "python/bind/bind.h"
#include "support/msgReader.h"

namespace vxpy {
namespace {

constexpr int LOG_POLL_MS = 100;

struct Record {
  std::uint32_t source;
  std::uint32_t level;
  std::string text;
  std::uint32_t first;
  std::uint32_t reserved;

  std::string level_name() const {
    const char* name = msgLevelName(level);
    return name ? name : "LEVEL" + std::to_string(level);
  }
};

// A bad writer's bytes must not make the record unreadable.
py::str text_of(const Record& r) {
  PyObject* text = PyUnicode_DecodeUTF8(r.text.data(), static_cast<Py_ssize_t>(r.text.size()), "replace");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

class Reader {
 public:
  Reader(std::optional<std::string> sink, bool follow, std::optional<double> timeout, std::optional<bool> replay)
      : sink_(sink ? c_name(*sink, "a sink name") : msgSinkPath()), timeout_(timeout) {
    if (timeout && !(*timeout >= 0)) throw py::value_error("timeout must be 0 or more seconds");
    int result = 0;
    {
      py::gil_scoped_release released;
      // A FIFO read to its end blocks here until a writer opens it.
      while ((result = msgReaderOpen(reader_.get(), sink_.c_str(), follow)) != 0 && errno == EINTR &&
             !interrupted()) {
      }
    }
    if (result != 0) throw Failure(errors.logger, "cannot open " + sink_ + ": " + std::strerror(errno));
    if (follow && !replay.value_or(false)) skip_to_end();
  }
  ~Reader() { msgReaderClose(reader_.get()); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::string& sink() const { return sink_; }
  void close() { msgReaderClose(reader_.get()); }

  Record next() {
    if (reader_->fd < 0) throw py::stop_iteration();
    auto started = std::chrono::steady_clock::now();
    MsgRecord record;
    while (true) {
      MsgRead got = MsgRead::Error;
      int error = 0;
      {
        py::gil_scoped_release released;
        got = msgReaderNext(reader_.get(), &record);
        error = errno;
      }
      switch (got) {
        case MsgRead::Record:
          return Record{record.source, record.level, record.text, record.first, record.reserved};
        case MsgRead::Rewound:
          continue;
        case MsgRead::End:
          return end();
        case MsgRead::Error:
          if (error == EINTR && !interrupted()) continue;
          throw Failure(errors.logger, "cannot read " + sink_ + ": " + std::strerror(error));
        case MsgRead::Idle:
          break;
      }
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (timeout_ && waited >= *timeout_) throw py::stop_iteration();
      int step = LOG_POLL_MS;
      if (timeout_) step = std::max(1, std::min(step, static_cast<int>((*timeout_ - waited) * 1000) + 1));
      {
        py::gil_scoped_release released;
        msgReaderWait(reader_.get(), step);
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

 private:
  // A follower starts with what is written from now on: a sink of a long
  // running node holds days of records. Only whole records are skipped; a
  // record being written is read once it is whole.
  void skip_to_end() {
    struct stat st {};
    if (fstat(reader_->fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    off_t end = st.st_size - st.st_size % MSG_RECORD_SIZE;
    if (lseek(reader_->fd, end, SEEK_SET) == end) reader_->offset = end;
  }

  // The sink is read: an incomplete record at its end is a failure, as for
  // logread, reported after every whole record was handed out.
  Record end() {
    std::size_t partial = msgReaderPartial(reader_.get());
    msgReaderClose(reader_.get());
    if (partial != 0)
      throw Failure(errors.logger, sink_ + " ends with an incomplete record of " + std::to_string(partial) + " bytes");
    throw py::stop_iteration();
  }

  std::string sink_;
  std::optional<double> timeout_;
  std::unique_ptr<MsgReader> reader_ = std::make_unique<MsgReader>();
};

}  // namespace

void bind_logger(py::module_& m) {
  py::class_<Record>(m, "LogRecord", "One logger record: source, level (level_name), text, and the two spare words.")
      .def_readonly("source", &Record::source)
      .def_readonly("level", &Record::level)
      .def_property_readonly("level_name", &Record::level_name)
      .def_property_readonly("text", [](const Record& r) { return text_of(r); })
      .def_readonly("first", &Record::first)
      .def_readonly("reserved", &Record::reserved)
      .def("__repr__", [](const Record& r) {
        py::str text = py::repr(text_of(r));
        return "LogRecord(source=" + std::to_string(r.source) + ", level=" + r.level_name() +
               ", text=" + std::string(text) + ")";
      });

  py::class_<Reader>(m, "LogReader",
                     "Iterates over the records of the logger sink (default: $VXDAQ_LOGGER, else /dev/logger).\n"
                     "follow=True keeps waiting for new records, like logread -f, starting with the records\n"
                     "written from now on (replay=True: the whole sink first); timeout= (seconds) ends the\n"
                     "iteration after that long without one. A sink that ends with an incomplete record raises\n"
                     "LoggerError after its last whole record.")
      .def(py::init<std::optional<std::string>, bool, std::optional<double>, std::optional<bool>>(),
           py::arg("sink") = py::none(), py::arg("follow") = false, py::arg("timeout") = py::none(),
           py::arg("replay") = py::none())
      .def_property_readonly("sink", &Reader::sink)
      .def("close", &Reader::close)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Reader::next)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Reader& r, py::args) { r.close(); });
}

}  // namespace vxpy
