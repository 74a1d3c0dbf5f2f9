// dacqweb's handlers on any request: a route, query parameters, headers and
// a body taken from the input, plus NetVar strings and logger texts as any
// program on the node may have written them (bytes that are not UTF-8
// included). HTTP itself is the library's; what is ours is everything after
// it: parameter checks, JSON bodies, NetVar and spectrum access, control.
// Every answer must be a status from 200 to 599, and an answer that says it
// is JSON must parse as JSON.
#include "web/webServer.cpp"

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzzkit.h"
#include "netvar/netVar.h"

namespace {

const std::string kToken = "fuzz-token-0123456789";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "web_api: %s: %s\n", what, detail.c_str());
  std::abort();
}

// Parameter and member names the handlers know, and sometimes anything.
std::string pick_name(FuzzInput& in) {
  static const char* const known[] = {"name", "type", "index", "count", "from", "to", "bins",
                                      "after", "level", "max", "seconds", "value", "action", "text"};
  std::uint8_t n = in.u8();
  return n < 200 ? known[n % std::size(known)] : in.text(16);
}

// The node's strings a page shows, from the input: the exec's identity and
// the two servers' names.
void write_node_strings(FuzzInput& in) {
  for (const char* name : {"EXEC_ID", "TS_Server", "EB_Server"}) {
    std::vector<std::uint8_t> raw = in.bytes(in.u8() % 64);
    std::string text(raw.begin(), raw.end());
    text = text.substr(0, text.find('\0'));
    assignNetString(name, 0, 1, text.c_str());
  }
}

using Handler = void (*)(const httplib::Request&, httplib::Response&);

void web_status(const httplib::Request&, httplib::Response& res) {
  WebSample sample;
  sample.seq = 1;
  sample.read = rc_read_status(&sample.status) == 0;
  web_json(res, web_sample_json(sample));
}

struct Route {
  const char* method;
  const char* path;
  Handler handler;
};
const Route kRoutes[] = {
    {"GET", "/api/status", web_status},        {"GET", "/api/history", web_history},
    {"GET", "/api/spectra", web_spectra},      {"GET", "/api/spectrum", web_spectrum},
    {"GET", "/api/messages", web_messages},    {"GET", "/api/netvar", web_netvar_get},
    {"POST", "/api/netvar", web_netvar_set},   {"POST", "/api/control", web_control_post},
    {"GET", "/metrics", web_metrics},          {"GET", "/api/info", web_info},
};

void check(const Route& route, const httplib::Response& res) {
  // A handler that sets no status answers 200.
  if (res.status != -1 && (res.status < 200 || res.status > 599)) fail("status out of range", route.path + std::to_string(res.status));
  if (res.get_header_value("Content-Type") == "application/json" && !json::accept(res.body))
    fail("not JSON", std::string(route.path) + ": " + res.body.substr(0, 200));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  opts.token = kToken;
  opts.origins = {"http://control.example"};
  // What the handlers find on a node: a few variables and one spectrum.
  assignNetInt("PID_EXEC", 0, 1, 0);
  assignNetInt("FuzzInts", 0, 1, 7);
  assignNetString("FuzzText", 0, 1, "text");
  fuzzkit_register_spectrum(0, "fz", 64);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  // Control requests must never reach a real process: a write through the
  // API may have named one in PID_EXEC.
  assignNetInt("PID_EXEC", 0, 1, 0);
  const Route& route = kRoutes[in.u8() % std::size(kRoutes)];
  write_node_strings(in);

  httplib::Request req;
  req.method = in.flag() ? route.method : in.text(8);
  req.path = route.path;
  const std::uint8_t headers = in.u8();
  if (headers & 1) req.set_header("Authorization", "Bearer " + kToken);
  if (headers & 2) req.set_header("Authorization", in.text(64));
  if (headers & 4) req.set_header("Origin", in.flag() ? "http://control.example" : in.text(64));
  if (headers & 8) req.set_header("Host", in.text(64));
  for (int n = in.u8() % 6; n > 0; --n) {
    std::string name = pick_name(in);
    req.params.emplace(name, in.text(80));
  }
  std::vector<std::uint8_t> body = in.rest();
  req.body.assign(body.begin(), body.end());

  httplib::Response res;
  route.handler(req, res);
  check(route, res);

  // A logger record with whatever text its writer gave it.
  WebMessage message;
  message.text = req.body.substr(0, 200);
  message.level = headers;
  if (!json::accept(web_dump(web_messages_json({message})))) fail("message not JSON", message.text);
  return 0;
}
