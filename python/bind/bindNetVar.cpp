// NetVars from Python: elements of every type by name (vxdaq.read,
// vxdaq.write) and through a view that keeps the mapping (vxdaq.NetVar).
//
// Every element access goes through readNetVarMem / assignNetVarMem, so the
// lock is taken exactly as the C++ programs take it: once per call, for the
// copy only. A sequence is written element by element, each under the lock.
// Index, count and value are checked before anything is written, so a bad
// request changes nothing; a value that does not fit the element's type is
// refused instead of being cut.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netvar/netVar.h"
#include "python/bind/bind.h"

namespace vxpy {
namespace {

// Selects the encode and decode paths; Bytes elements are handled as one-byte unsigned integers on
// both.
enum class Kind { Signed, Unsigned, Float, String, Bytes };

struct ElementType {
  const char* name;
  // The type code handed to readNetVarMem, assignNetVarMem and netVarElements.
  int code;
  Kind kind;
  int width;  // bytes one element takes in a read buffer
};

// The table's order is the order of NETVAR_TYPES and of the view's properties. width also drives
// the integer range checks: long and ulong are 4 bytes here, so long takes -2147483648 to
// 2147483647.
constexpr ElementType netvar_types[] = {
    {"float", NETVAR_FLOAT, Kind::Float, 4},       {"double", NETVAR_DOUBLE, Kind::Float, 8},
    {"int", NETVAR_INT, Kind::Signed, 4},          {"uint", NETVAR_UINT, Kind::Unsigned, 4},
    {"long", NETVAR_LONG, Kind::Signed, 4},        {"ulong", NETVAR_ULONG, Kind::Unsigned, 4},
    {"short", NETVAR_SHORT, Kind::Signed, 2},      {"ushort", NETVAR_USHORT, Kind::Unsigned, 2},
    {"char", NETVAR_CHAR, Kind::Signed, 1},        {"uchar", NETVAR_UCHAR, Kind::Unsigned, 1},
    {"string", NETVAR_STRING, Kind::String, 64},   {"bytes", NETVAR_BLOCK, Kind::Bytes, 1},
};

// Leaves one byte of the 64-byte string element for the terminating zero.
constexpr int STRING_MAX = 63;  // characters a string element keeps

// Linear search by name; an unknown name raises ValueError listing every known name, separated by
// ", ".
const ElementType& element_type(const std::string& name) {
  for (const ElementType& t : netvar_types)
    if (name == t.name) return t;
  std::string known;
  for (const ElementType& t : netvar_types) known += std::string(known.empty() ? "" : ", ") + t.name;
  throw py::value_error("unknown NetVar element type '" + name + "' (one of " + known + ")");
}

// One element's value in the bytes assignNetVarMem takes.
struct Encoded {
  // Large enough for the widest element, a string plus its zero; numbers use only the first width
  // bytes, and value-initialisation leaves the rest zero.
  unsigned char bytes[STRING_MAX + 1];
};

Encoded encode_integer(const ElementType& type, py::handle value) {
  // Only ints are accepted: 1.0 is refused, but True passes because bool is a subclass of int, and
  // it encodes as 1.
  if (!PyLong_Check(value.ptr()))
    throw py::type_error(std::string("a NetVar ") + type.name + " takes an int, not " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
  int overflow = 0;
  // overflow is set for values outside long long; -1 together with a pending error means the
  // conversion itself failed.
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // For short, bits is 16, so the range is -32768 to 32767; for uchar it is 0 to 255; for uint it
  // is 0 to 4294967295, which still fits long long.
  int bits = 8 * type.width;
  long long low = type.kind == Kind::Signed ? -(1LL << (bits - 1)) : 0;
  long long high = type.kind == Kind::Signed ? (1LL << (bits - 1)) - 1 : (1LL << bits) - 1;
  if (overflow != 0 || v < low || v > high)
    throw py::value_error(std::string(py::str(value)) + " does not fit a NetVar " + type.name + " (" +
                          std::to_string(low) + " to " + std::to_string(high) + ")");
  Encoded e{};
  // Host order, the element's own width (the store copies that many bytes).
  if (type.kind == Kind::Signed) {
    // The narrowing casts below cannot change the value, since it was range-checked above.
    std::int64_t s = v;
    if (type.width == 4) { std::int32_t n = static_cast<std::int32_t>(s); std::memcpy(e.bytes, &n, 4); }
    if (type.width == 2) { std::int16_t n = static_cast<std::int16_t>(s); std::memcpy(e.bytes, &n, 2); }
    if (type.width == 1) { std::int8_t n = static_cast<std::int8_t>(s); std::memcpy(e.bytes, &n, 1); }
  } else {
    std::uint64_t u = static_cast<std::uint64_t>(v);
    if (type.width == 4) { std::uint32_t n = static_cast<std::uint32_t>(u); std::memcpy(e.bytes, &n, 4); }
    if (type.width == 2) { std::uint16_t n = static_cast<std::uint16_t>(u); std::memcpy(e.bytes, &n, 2); }
    if (type.width == 1) { std::uint8_t n = static_cast<std::uint8_t>(u); std::memcpy(e.bytes, &n, 1); }
  }
  return e;
}

Encoded encode(const ElementType& type, py::handle value) {
  Encoded e{};
  switch (type.kind) {
    case Kind::Signed:
    case Kind::Unsigned:
      return encode_integer(type, value);
    case Kind::Bytes: {
      // A copy with kind Unsigned and width 1 gives the range 0 to 255; the name stays "bytes" in
      // error messages.
      ElementType byte = type;
      byte.kind = Kind::Unsigned;
      return encode_integer(byte, value);
    }
    case Kind::Float: {
      // ints are accepted as well as floats, and so is bool.
      if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))
        throw py::type_error(std::string("a NetVar ") + type.name + " takes a float");
      double v = py::cast<double>(value);
      if (type.width == 4) {
        // 3.4028234663852886e38 is the largest finite float. A larger finite value such as 1e39 is
        // refused, while infinities and NaN fail isfinite and are stored as they are.
        if (std::isfinite(v) && std::fabs(v) > 3.4028234663852886e38)
          throw py::value_error(std::string(py::str(value)) + " does not fit a NetVar float");
        float f = static_cast<float>(v);
        std::memcpy(e.bytes, &f, 4);
      } else {
        std::memcpy(e.bytes, &v, 8);
      }
      return e;
    }
    case Kind::String: {
      std::string text;
      if (PyUnicode_Check(value.ptr())) {
        // surrogateescape restores the original bytes of a str that was decoded the same way, as
        // decode does. The 63-byte limit counts UTF-8 bytes, so "é" counts as 2.
        py::bytes raw = py::reinterpret_steal<py::bytes>(
            PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape"));
        if (!raw) throw py::error_already_set();
        text = raw;
      } else if (PyBytes_Check(value.ptr())) {
        text = py::cast<std::string>(value);
      } else {
        throw py::type_error("a NetVar string takes a str or bytes");
      }
      if (text.size() > STRING_MAX)
        throw py::value_error("a NetVar string holds at most 63 bytes, not " + std::to_string(text.size()));
      // The stored string ends at its first zero byte, so an embedded zero would silently cut the
      // text; it is refused instead.
      if (text.find('\0') != std::string::npos) throw py::value_error("a NetVar string cannot hold a zero byte");
      // The bytes after the text stay zero from value-initialisation, which terminates the stored
      // string.
      std::memcpy(e.bytes, text.data(), text.size());
      return e;
    }
  }
  // Reached only by a kind outside the switch; every table entry returns earlier.
  return e;
}

// Turns one element's host-order bytes back into a Python value, the reverse of encode.
py::object decode(const ElementType& type, const unsigned char* p) {
  switch (type.kind) {
    case Kind::Signed: {
      if (type.width == 4) { std::int32_t v; std::memcpy(&v, p, 4); return py::int_(v); }
      if (type.width == 2) { std::int16_t v; std::memcpy(&v, p, 2); return py::int_(v); }
      return py::int_(static_cast<std::int8_t>(p[0]));
    }
    case Kind::Unsigned:
    case Kind::Bytes: {
      if (type.width == 4) { std::uint32_t v; std::memcpy(&v, p, 4); return py::int_(v); }
      if (type.width == 2) { std::uint16_t v; std::memcpy(&v, p, 2); return py::int_(v); }
      return py::int_(p[0]);
    }
    case Kind::Float: {
      if (type.width == 4) { float v; std::memcpy(&v, p, 4); return py::float_(v); }
      double v;
      std::memcpy(&v, p, 8);
      return py::float_(v);
    }
    case Kind::String: {
      const char* s = reinterpret_cast<const char*>(p);
      // strnlen stops at 63 even if no zero byte is found; surrogateescape turns invalid UTF-8
      // into surrogates, which encode turns back into the same bytes.
      PyObject* text = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(strnlen(s, STRING_MAX)), "surrogateescape");
      if (!text) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(text);
    }
  }
  return py::none();
}

// A mapping of one NetVar, shared by a view object and its accessors.
// close() waits for nothing: it refuses while another thread is inside a call.
class Mapping {
 public:
  // Maps the variable at construction; a null view raises NetVarError carrying the errno text,
  // built through reports.text.
  explicit Mapping(std::string name) : name_(std::move(name)) {
    Reports reports;
    view_ = getNetVar(name_.c_str());
    if (!view_)
      throw Failure(errors.netvar, reports.text("getNetVar " + name_ + ": " + std::strerror(errno)));
  }
  // Unmaps only if close() has not already done so; with shared_ptr this runs when the last view
  // or accessor lets go.
  ~Mapping() {
    if (view_) unmapNetVar(view_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const std::string& name() const { return name_; }
  // Read under the mutex because another thread may be closing at the same time.
  bool closed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return view_ == nullptr;
  }
  // Refuses while busy_ is nonzero instead of unmapping under a running copy; a second close finds
  // view_ null and only clears it again.
  void close() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (busy_ > 0) throw py::value_error("NetVar " + name_ + " is in use by another thread");
    if (view_) unmapNetVar(view_);
    view_ = nullptr;
  }

  // The element operations; index and count are checked by the caller.
  void read(const ElementType& type, int index, int count, unsigned char* out) {
    run([&](void* view) { return readNetVarMem(view, index, count, out, type.code); }, "read");
  }
  void assign(const ElementType& type, int index, int count, const Encoded& value) {
    run([&](void* view) { return assignNetVarMem(view, index, count, value.bytes, type.code); }, "write");
  }

 private:
  // Counts a call in progress for close(), however the call ends.
  struct Inside {
    // enter() takes the view and counts the call in the constructor; the destructor gives the
    // count back even when the call throws.
    explicit Inside(Mapping& m) : mapping(m), view(m.enter()) {}
    ~Inside() { mapping.leave(); }
    Mapping& mapping;
    void* view;
  };

  template <typename Call>
  void run(Call call, const char* what) {
    int result = 0;
    int error = 0;
    {
      // Inside is made while the GIL is still held, so a closed mapping raises its ValueError
      // normally. Being declared first, it is destroyed after the GIL is taken back.
      Inside inside(*this);
      void* view = inside.view;
      py::gil_scoped_release released;
      // A signal handler interrupts a wait for the lock; the script's
      // handler (KeyboardInterrupt) runs, otherwise the call is repeated:
      // nothing was copied yet.
      while ((result = call(view)) != 0 && errno == EINTR && !interrupted()) {
      }
      // errno is saved inside the block, before the GIL is retaken and leave() runs, either of
      // which may change it.
      error = errno;
    }
    // EINVAL gets its own hint; any other errno is reported with its text alone.
    if (result != 0)
      throw Failure(errors.netvar, std::string("cannot ") + what + " NetVar " + name_ + ": its lock failed: " +
                                       std::strerror(error) +
                                       (error == EINVAL ? " (the variable was freed; open it again)" : ""));
  }
  // Refuses a closed mapping; otherwise counts the call and returns the view to use without the
  // mutex.
  void* enter() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!view_) throw py::value_error("NetVar " + name_ + " is closed");
    busy_++;
    return view_;
  }
  void leave() {
    std::lock_guard<std::mutex> hold(mutex_);
    busy_--;
  }

  std::string name_;
  void* view_ = nullptr;
  std::mutex mutex_;  // guards view_ and busy_
  // Incremented and decremented only under mutex_.
  int busy_ = 0;      // calls in progress (GIL released)
};

// Valid indexes run from 0 to limit-1 and counts from 1 to limit-index: with a limit of 100, index
// 98 takes a count of 2 but not 3.
void check_range(const ElementType& type, long index, long count) {
  long limit = netVarElements(type.code);
  if (index < 0 || index >= limit)
    throw py::index_error("index " + std::to_string(index) + " outside a NetVar's " + std::to_string(limit) + " " +
                          type.name + " elements (0 to " + std::to_string(limit - 1) + ")");
  if (count < 1 || count > limit - index)
    throw py::index_error("count " + std::to_string(count) + " from index " + std::to_string(index) +
                          " passes the NetVar's " + std::to_string(limit) + " " + type.name + " elements");
}

// count elements from index: a value for count None, a list (bytes for the
// bytes type) otherwise.
py::object read_elements(Mapping& mapping, const ElementType& type, long index, std::optional<long> count) {
  // A missing count reads one element and returns it as a scalar; a given count always returns a
  // list or bytes.
  long n = count.value_or(1);
  // A count of 0 returns an empty result without touching the mapping; index may equal the limit
  // here, which an empty slice at the very end produces.
  if (count && n == 0 && index >= 0 && index <= netVarElements(type.code))
    return type.kind == Kind::Bytes ? py::object(py::bytes()) : py::object(py::list());
  check_range(type, index, n);
  // width bytes per element is enough even for strings, which come back packed and so take no more
  // than 64 bytes each.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(n) * type.width);
  mapping.read(type, static_cast<int>(index), static_cast<int>(n), buffer.data());
  // A bytes read with an explicit count comes back as a bytes object; without a count it is a
  // single int, through the list path.
  if (type.kind == Kind::Bytes && count)
    return py::bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  py::list values;
  const unsigned char* p = buffer.data();
  for (long k = 0; k < n; k++) {
    values.append(decode(type, p));
    // Strings come back packed, each after the previous one's zero byte.
    p += type.kind == Kind::String ? std::strlen(reinterpret_cast<const char*>(p)) + 1 : type.width;
  }
  if (!count) return values[0];
  return values;
}

// A value that stands for several elements: any sequence except a string
// (and, for the bytes type, bytes are a sequence of elements).
bool is_sequence(const ElementType& type, py::handle value) {
  // A str is always one value, never a sequence of characters.
  if (PyUnicode_Check(value.ptr())) return false;
  // bytes and bytearray are sequences only for the bytes type; for a string element they are one
  // value.
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) return type.kind == Kind::Bytes;
  return PySequence_Check(value.ptr()) != 0;
}

// A scalar fills count elements (count None: one), as the C calls do; a
// sequence goes into consecutive elements from index.
void write_elements(Mapping& mapping, const ElementType& type, long index, py::handle value, std::optional<long> count) {
  if (is_sequence(type, value)) {
    // count is meaningful only for a single value; with a sequence its length sets the count.
    if (count) throw py::value_error("count goes with a single value; a sequence gives its own length");
    py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    long n = static_cast<long>(py::len(items));
    // An empty sequence writes nothing and skips the range check, so any index is accepted for it.
    if (n == 0) return;
    check_range(type, index, n);
    std::vector<Encoded> encoded;
    // Every item is encoded before the first write, so a bad item leaves the variable untouched.
    for (py::handle item : items) encoded.push_back(encode(type, item));
    // One assign per element, each under its own lock, so another process may see the sequence
    // half written.
    for (long k = 0; k < n; k++) mapping.assign(type, static_cast<int>(index + k), 1, encoded[k]);
    return;
  }
  long n = count.value_or(1);
  check_range(type, index, n);
  // With count, assign fills count elements from index with the same encoded value.
  mapping.assign(type, static_cast<int>(index), static_cast<int>(n), encode(type, value));
}

// vxdaq.NetVar: the view. Its accessors (view.int, view.string, ...) are
// fixed-length sequences of the elements of one type.
struct NetVarView {
  // Shared with every accessor taken from the view, so closing the view closes it for them too.
  std::shared_ptr<Mapping> mapping;
};

struct Elements {
  std::shared_ptr<Mapping> mapping;
  const ElementType* type;

  long length() const { return netVarElements(type->code); }
  long position(long index) const {
    long n = length();
    // A negative index counts from the end: with 10 elements, -1 becomes 9 and -11 raises
    // IndexError.
    long k = index < 0 ? index + n : index;
    if (k < 0 || k >= n) throw py::index_error(std::string(type->name) + " index " + std::to_string(index) + " out of range");
    return k;
  }
  void span(const py::slice& slice, long* start, long* count) const {
    std::size_t s = 0, e = 0, step = 0, n = 0;
    // compute clamps the slice to the length; its failure leaves a Python error set, which is
    // raised as it is.
    if (!slice.compute(static_cast<std::size_t>(length()), &s, &e, &step, &n)) throw py::error_already_set();
    // Any step other than 1, negative steps included, is refused.
    if (step != 1) throw py::value_error("NetVar elements take slices with step 1 only");
    *start = static_cast<long>(s);
    *count = static_cast<long>(n);
  }
};

// As nvctl: an empty name would make the object "NetVar_".
std::string netvar_name(const std::string& name) {
  // Checked before c_name.
  if (name.empty()) throw py::value_error("no variable name given");
  return c_name(name, "a NetVar name");
}

}  // namespace

void bind_netvar(py::module_& m) {
  py::list names;
  for (const ElementType& t : netvar_types) names.append(t.name);
  m.attr("NETVAR_TYPES") = py::tuple(names);

  m.def(
      "read",
      [](const std::string& name, const std::string& type, long index, std::optional<long> count) {
        // Module-level read and write map the variable for this one call only; the Mapping
        // destructor unmaps it on return or on an exception.
        Mapping mapping(netvar_name(name));
        return read_elements(mapping, element_type(type), index, count);
      },
      py::arg("name"), py::arg("type") = "int", py::arg("index") = 0, py::arg("count") = py::none(),
      "Elements of the NetVar name (created, zero-filled, when missing): one value, or a list of count\n"
      "values (bytes for type 'bytes'). Types: vxdaq.NETVAR_TYPES.");
  m.def(
      "write",
      [](const std::string& name, const py::object& value, const std::string& type, long index,
         std::optional<long> count) {
        Mapping mapping(netvar_name(name));
        write_elements(mapping, element_type(type), index, value, count);
      },
      py::arg("name"), py::arg("value"), py::arg("type") = "int", py::arg("index") = 0,
      py::arg("count") = py::none(),
      "Writes value into element index of the NetVar name; a single value fills count elements (default 1),\n"
      "a sequence (bytes for type 'bytes') fills consecutive elements.");
  m.def(
      "free_netvar",
      [](const std::string& name) {
        std::string object = netvar_name(name);
        Reports reports;
        if (freeNetVar(object.c_str()) != 0)
          throw Failure(errors.netvar, reports.text("freeNetVar " + object + ": " + std::strerror(errno)));
      },
      py::arg("name"),
      "Removes the NetVar: wakes every waiter and makes later claims through old views fail.");

  py::class_<Elements>(m, "NetVarElements", "The elements of one type of a NetVar view, as a fixed-length sequence.")
      .def("__len__", &Elements::length)
      .def("__getitem__",
           [](const Elements& e, long index) {
             // position turns the index into 0 to length-1; with no count, a single value comes
             // back.
             return read_elements(*e.mapping, *e.type, e.position(index), std::nullopt);
           })
      .def("__getitem__",
           [](const Elements& e, const py::slice& slice) {
             long start = 0, count = 0;
             e.span(slice, &start, &count);
             // A slice at or past the end gives start equal to the length and count 0, which
             // read_elements answers with an empty result.
             return read_elements(*e.mapping, *e.type, start, count);
           })
      .def("__setitem__",
           [](const Elements& e, long index, const py::object& value) {
             // A single index refuses a sequence, so view.int[0] = [1, 2] raises TypeError instead
             // of writing two elements.
             if (is_sequence(*e.type, value)) throw py::type_error("one element takes one value");
             write_elements(*e.mapping, *e.type, e.position(index), value, std::nullopt);
           })
      .def("__setitem__",
           [](const Elements& e, const py::slice& slice, const py::object& value) {
             long start = 0, count = 0;
             e.span(slice, &start, &count);
             // An empty slice writes nothing, even when the value could not be encoded.
             if (count == 0) return;
             if (is_sequence(*e.type, value)) {
               // The value's length must match the slice: view.int[2:5] = [1, 2] is refused, since
               // the slice holds 3 elements.
               if (static_cast<long>(py::len(value)) != count)
                 throw py::value_error("a slice of " + std::to_string(count) + " elements takes " +
                                       std::to_string(count) + " values, not " + std::to_string(py::len(value)));
               write_elements(*e.mapping, *e.type, start, value, std::nullopt);
             } else {
               // A single value fills the whole slice: view.int[2:5] = 7 writes 7 into elements 2,
               // 3 and 4.
               write_elements(*e.mapping, *e.type, start, value, count);
             }
           })
      .def("__repr__", [](const Elements& e) {
        return "<NetVar " + e.mapping->name() + " " + e.type->name + " elements>";
      });

  auto view = py::class_<NetVarView>(m, "NetVar",
                                     "A view of one NetVar that keeps the mapping until close() (or the end of a\n"
                                     "with block). Every element access takes the variable's lock for its copy.");
  // The variable is mapped as soon as the view is made and stays mapped until close() or the last
  // reference goes.
  view.def(py::init([](const std::string& name) {
             return NetVarView{std::make_shared<Mapping>(netvar_name(name))};
           }),
           py::arg("name"))
      .def_property_readonly("name", [](const NetVarView& v) { return v.mapping->name(); })
      .def_property_readonly("closed", [](const NetVarView& v) { return v.mapping->closed(); })
      .def("close", [](const NetVarView& v) { v.mapping->close(); })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](const NetVarView& v, py::args) { v.mapping->close(); })
      .def(
          "read",
          [](const NetVarView& v, const std::string& type, long index, std::optional<long> count) {
            return read_elements(*v.mapping, element_type(type), index, count);
          },
          py::arg("type") = "int", py::arg("index") = 0, py::arg("count") = py::none())
      .def(
          "write",
          [](const NetVarView& v, const py::object& value, const std::string& type, long index,
             std::optional<long> count) { write_elements(*v.mapping, element_type(type), index, value, count); },
          py::arg("value"), py::arg("type") = "int", py::arg("index") = 0, py::arg("count") = py::none())
      .def("__repr__", [](const NetVarView& v) {
        return "<vxdaq.NetVar " + v.mapping->name() + (v.mapping->closed() ? " (closed)>" : ">");
      });
  // One property per type, named after it (view.int, view.string, ...); the captured pointer is
  // into the constant table.
  for (const ElementType& t : netvar_types) {
    const ElementType* type = &t;
    view.def_property_readonly(t.name, [type](const NetVarView& v) { return Elements{v.mapping, type}; });
  }
}

}  // namespace vxpy
