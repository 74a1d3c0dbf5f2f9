// dacqweb's alarms (see webAlarms.h).
#include "web/webAlarms.h"

#include <chrono>
#include <mutex>

#include "support/msgDefineMessage.h"

using nlohmann::json;

namespace {

// --- Module state, under alarms_mutex ----------------------------------------------
std::mutex alarms_mutex;
// The evaluator's state. The sampler writes it, and acknowledgements change it; server threads
// read it, all under alarms_mutex.
RcAlarms alarms;         // the evaluator: written by the sampler and by acknowledgements
// Set by web_alarms_start; until then web_alarms_sample returns without judging anything.
bool started = false;

constexpr int kAlarmLogLevel = 4;

// Wall-clock seconds since the epoch, with a fractional part; used as the time of an
// acknowledgement.
double web_alarms_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void web_alarms_log(const std::vector<RcAlarmChange>& changes) {
  for (const RcAlarmChange& c : changes) {
    std::string line = rc_alarm_change_text(c);
    // Cut to the logger's text limit before sending, so a long alarm text is shortened rather than
    // passed on whole.
    if (line.size() > MSG_TEXT_MAX) line.resize(MSG_TEXT_MAX);
    msgDefineMessage(0, msgClass, kAlarmLogLevel, 0, line.c_str());
  }
}

}  // namespace

void web_alarms_start(const RcAlarmConfig& config) {
  std::lock_guard<std::mutex> hold(alarms_mutex);
  rc_alarms_init(&alarms, config);
  started = true;
}

void web_alarms_sample(const WebSample& sample) {
  std::vector<RcAlarmChange> changes;
  {
    std::lock_guard<std::mutex> hold(alarms_mutex);
    if (!started) return;
    // The changes are copied out under the lock and logged only after it is released (the closing
    // brace), so a stalled logger write never blocks the server threads.
    changes = rc_alarms_update(&alarms, sample.status, sample.read, sample.time);
  }
  web_alarms_log(changes);
}

json web_alarms_json() {
  std::lock_guard<std::mutex> hold(alarms_mutex);
  std::vector<std::string> reasons;
  // Taken under the same lock as the list below, so the verdict and the alarms it names come from
  // one state.
  RcVerdict verdict = rc_alarms_verdict(alarms, &reasons);
  json list = json::array();
  for (const RcAlarm& k : alarms.alarms) {
    list.push_back(json{{"name", k.name},
                        {"rule", k.rule},
                        {"level", rc_alarm_level_name(k.level)},
                        {"state", rc_alarm_state_name(k.state)},
                        {"text", k.text},
                        {"todo", k.todo},
                        {"since", k.since},
                        {"fired", k.fired}});
  }
  json rules = json::array();
  // Every known rule is listed with its configured level and value, whether or not an alarm for it
  // exists yet.
  for (const RcAlarmRule& r : rc_alarm_rules()) {
    rules.push_back(json{{"name", r.name},
                         {"level", rc_alarm_level_name(alarms.config.level[r.name])},
                         {"value", alarms.config.value[r.name]}});
  }
  return json{{"verdict", {{"level", rc_verdict_name(verdict)}, {"reasons", reasons}}},
              {"changes", alarms.changes},
              {"alarms", list},
              {"rules", rules},
              {"hold", alarms.config.hold}};
}

int web_alarms_acknowledge(const std::string& name, std::string* why) {
  RcAlarmChange change;
  {
    std::lock_guard<std::mutex> hold(alarms_mutex);
    // On refusal rc_alarms_acknowledge fills *why and nothing is logged.
    if (rc_alarms_acknowledge(&alarms, name, web_alarms_now(), why, &change) != 0) return -1;
  }
  web_alarms_log({change});
  return 0;
}

std::vector<RcAlarm> web_alarms_list(std::uint64_t* changes) {
  std::lock_guard<std::mutex> hold(alarms_mutex);
  *changes = alarms.changes;
  // The count and the alarms are read under one lock, so /metrics sees them consistent.
  return alarms.alarms;
}
