// webAlarms: dacqweb's alarms: the run-control library's conditions
// (control/runAlarms) judged on every sample the sampler takes, each change
// written to the logger (level 4) with the alarm's text, and what the page,
// /api/alarms and /metrics show of them.
//
// DESIGN: the sampler thread calls web_alarms_sample after each sample;
// server threads read and acknowledge under the module's mutex. Logging
// happens outside the mutex: the logger's write to a FIFO nobody drains
// must not hold up a page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "control/runAlarms.h"
#include "web/webRun.h"

void web_alarms_start(const RcAlarmConfig& config);
// Judges one sample (the sampler's hook).
void web_alarms_sample(const WebSample& sample);
// {"verdict": {"level", "reasons"}, "changes", "alarms": [{"name", "rule",
// "level", "state", "text", "todo", "since", "fired"}], "rules": [{"name",
// "level", "value"}], "hold"}.
nlohmann::json web_alarms_json();
// Acknowledges a firing alarm (an operator with the token). 0, or -1 with
// *why filled.
int web_alarms_acknowledge(const std::string& name, std::string* why);
// Every alarm seen so far (those cleared in state ok) and the number of
// state changes, for /metrics.
std::vector<RcAlarm> web_alarms_list(std::uint64_t* changes);
