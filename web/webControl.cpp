// dacqweb's run control (see webControl.h): the request goes through the
// run-control library exactly as runctl sends it; what is checked here is
// only what a page may ask for.
#include "web/webControl.h"

#include <mutex>

#include "control/runControl.h"
#include "spectra/sasOwner.h"
#include "web/webNode.h"

using nlohmann::json;

namespace {

constexpr double kActionTimeout = 5.0;  // seconds, as runctl's default

// One action at a time from this server: two pages clicking at once wait
// for each other here rather than race for EXEC_Action.
std::mutex control_mutex;

WebControlReply web_refused(int status, const std::string& reason) {
  return WebControlReply{status, json{{"error", reason}}};
}

// Composite steps and the user event (words, not a text) are not offered.
bool web_offered(const RcAction& a) { return a.command; }

int web_http_status(RcOutcome outcome) {
  switch (outcome) {
    case RcOutcome::Done: return 200;
    case RcOutcome::Refused:
    case RcOutcome::Undefined:
    case RcOutcome::NoExec:
    case RcOutcome::Busy:
    case RcOutcome::ExecEnded: return 409;
    case RcOutcome::Timeout: return 504;
    case RcOutcome::SignalFailed:
    case RcOutcome::Error: return 500;
  }
  return 500;
}

bool web_text_printable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

WebControlReply web_control(const std::string& action, const std::string& text, bool has_text) {
  const RcAction* a = rc_find_action(action.c_str());
  if (!a || !web_offered(*a)) {
    std::string names;
    for (const RcAction& known : rc_actions()) {
      if (web_offered(known)) names += std::string(names.empty() ? "" : " ") + known.name;
    }
    return web_refused(400, "unknown action '" + action.substr(0, 40) + "'; actions: " + names);
  }
  if (a->takes_text && (!has_text || text.empty()))
    return web_refused(400, std::string(a->name) + " needs its text in \"text\"");
  if (!a->takes_text && has_text && !text.empty()) return web_refused(400, std::string(a->name) + " takes no text");
  if (!web_text_printable(text)) return web_refused(400, "the text holds control characters");
  std::string name(a->name);
  if ((name == "get-spectrum" || name == "release-spectrum") && !web_spectrum_name_ok(text))
    return web_refused(400, std::string("a spectrum name has 1 to 63 letters, digits and ") + SAS_NAME_MARKS);
  // The exec and dacqweb have different working directories; a page names
  // the file the exec writes in full.
  if (name == "raw-open" && text[0] != '/') return web_refused(400, "raw-open takes an absolute file name");

  RcResult r;
  {
    std::lock_guard<std::mutex> hold(control_mutex);
    r = name == "raw-open" ? rc_raw_open(text.c_str(), kActionTimeout)
                           : rc_perform(*a, a->takes_text ? text.c_str() : nullptr, kActionTimeout);
  }
  bool ok = rc_ok(r);
  std::string message = ok ? (r.changed.empty() ? "done" : r.changed) : r.reason;
  if (!r.reply.empty()) message += (message.empty() ? "" : ": ") + r.reply;
  if (message.empty()) message = rc_outcome_name(r.outcome);
  json body{{"action", name},
            {"ok", ok},
            {"outcome", rc_outcome_name(r.outcome)},
            {"confirmed", r.confirmed},
            {"message", message},
            {"reason", r.reason},
            {"changed", r.changed},
            {"reply", r.reply},
            {"state_before", r.state_before},
            {"state", {{"code", r.state_after}, {"name", rc_state_name(r.state_after)}}},
            {"paused", r.paused < 0 ? json(nullptr) : json(r.paused != 0)},
            {"exec", {{"pid", r.exec.pid}, {"life", rc_life_text(r.exec.life)}}}};
  if (!ok) body["error"] = message;
  return WebControlReply{web_http_status(r.outcome), body};
}

json web_control_actions() {
  json list = json::array();
  for (const RcAction& a : rc_actions()) {
    if (!web_offered(a)) continue;
    json programs = json::array();
    if (a.programs & RC_READOUT) programs.push_back("readout");
    if (a.programs & RC_MERGER) programs.push_back("merger");
    list.push_back(json{{"name", a.name}, {"text", a.takes_text}, {"table", a.table}, {"code", a.code},
                        {"programs", programs}});
  }
  return list;
}
