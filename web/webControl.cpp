// dacqweb's run control (see webControl.h).
#include "web/webControl.h"

WebControlReply web_control(const std::string& action, const std::string&, bool) {
  WebControlReply r;
  r.status = 501;
  r.body = {{"error", "run control is not built into this dacqweb yet: " + action.substr(0, 40)}};
  return r;
}

nlohmann::json web_control_actions() { return nlohmann::json::array(); }
