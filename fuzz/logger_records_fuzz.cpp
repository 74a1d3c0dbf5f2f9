// The message logger's records both ways: any text through msgDefineMessage
// must become one record whose text field is cut to 99 characters and
// terminated; any bytes as a sink must decode into records whose text is
// terminated within its field, and be read by logread (through the shared
// reader), which prints every whole record and reports an incomplete one at
// the end.
#define main logread_main
#include "tools/logread/logread.cpp"
#undef main

#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzzkit.h"
#include "support/msgReader.h"

namespace {

std::string sink_path;
std::string bytes_path;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "logger_records: %s\n", what);
  std::abort();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = fuzzkit_private_node();
  sink_path = dir + "/logger";
  bytes_path = dir + "/records";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  // Writing: the sink is emptied first, so it holds this record only.
  const int level = static_cast<int>(in.u32());
  const int source = static_cast<int>(in.u32());
  const std::string text = in.text(300);
  std::ofstream(sink_path, std::ios::binary | std::ios::trunc).close();
  if (msgDefineMessage(0, source, level, 0, text.c_str()) == 0) {
    const std::string record = read_file(sink_path);
    if (record.size() != MSG_RECORD_SIZE) fail("a message is not one record");
    const std::string field = record.substr(MSG_TEXT_OFFSET);
    const std::size_t end = field.find('\0');
    if (end == std::string::npos || end > MSG_TEXT_MAX) fail("text field not terminated within 99 characters");
    if (field.compare(0, end, text, 0, std::min(text.size(), MSG_TEXT_MAX)) != 0) fail("text changed on its way");
    if (field.find_first_not_of('\0', end) != std::string::npos) fail("text field not zero-filled after the text");
  }

  // Reading: the rest of the input is the sink's content.
  const std::vector<std::uint8_t> sink = in.rest();
  std::ofstream(bytes_path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(sink.data()), static_cast<std::streamsize>(sink.size()));
  for (std::size_t at = 0; at + MSG_RECORD_SIZE <= sink.size(); at += MSG_RECORD_SIZE) {
    MsgRecord record;
    msgDecodeRecord(sink.data() + at, &record);
    if (strnlen(record.text, sizeof record.text) >= sizeof record.text) fail("decoded text not terminated");
  }
  LogreadOptions options;
  options.sink = bytes_path.c_str();
  const int rc = logread_run(options);
  if (rc != (sink.size() % MSG_RECORD_SIZE == 0 ? 0 : 1)) fail("incomplete last record not reported");
  return 0;
}
