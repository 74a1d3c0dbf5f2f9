// webControl: the run-control actions of the Control page, through the
// run-control library runctl uses (control/), with each action's outcome
// as the exec reported it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

struct WebControlReply {
  int status = 200;     // HTTP status: 200 done, 4xx refused here, 409/504 refused or unanswered by the exec
  nlohmann::json body;  // {"action", "ok", "outcome", "message", "state", ...} or {"error"}
};

// Performs the named action (the names runctl uses) with its text.
WebControlReply web_control(const std::string& action, const std::string& text, bool has_text);

// The actions offered: [{"name", "text": bool, "help"}].
nlohmann::json web_control_actions();
