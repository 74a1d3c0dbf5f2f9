// nodeConf: the node configuration file and the configuration it names
// (the format is described in nodeConf.h).
#include "tools/vxdaq-node/nodeConf.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "netvar/netVar.h"
#include "tools/cli/cli.h"

namespace {

// The order matters: int(kind) indexes the expected[] messages in nodeconf_parse. Text and Path
// have empty entries there because they never fail.
enum class NcKind { Text, Path, Flag, Port, Mode, Seconds, Program };

// text and number point to members of NodeConf. Flag and Seconds have neither, so the switch
// writes simulate and exec_timeout by name.
struct NcKey {
  const char* name;
  NcKind kind;
  std::string NodeConf::*text;  // Text, Path, Program
  int NodeConf::*number;        // Port, Mode
};

// Lookup is a linear scan by name, so row order does not matter. Any key not in this table is
// refused as an unknown key.
constexpr NcKey NC_KEYS[] = {
    {"program", NcKind::Program, &NodeConf::program, nullptr},
    {"simulate", NcKind::Flag, nullptr, nullptr},
    {"shm_dir", NcKind::Path, &NodeConf::shm_dir, nullptr},
    {"state_dir", NcKind::Path, &NodeConf::state_dir, nullptr},
    {"logger", NcKind::Path, &NodeConf::logger, nullptr},
    {"run_database", NcKind::Path, &NodeConf::run_database, nullptr},
    {"config", NcKind::Path, &NodeConf::config, nullptr},
    {"exec_timeout", NcKind::Seconds, nullptr, nullptr},
    {"web_port", NcKind::Port, nullptr, &NodeConf::web_port},
    {"web_bind", NcKind::Text, &NodeConf::web_bind, nullptr},
    {"web_token_file", NcKind::Path, &NodeConf::web_token_file, nullptr},
    {"sink_port", NcKind::Port, nullptr, &NodeConf::sink_port},
    {"sink_bind", NcKind::Text, &NodeConf::sink_bind, nullptr},
    {"sink_mode", NcKind::Mode, nullptr, &NodeConf::sink_mode},
    {"sink_output", NcKind::Path, &NodeConf::sink_output, nullptr},
};

// '\r' is among the blanks so that CRLF files parse like LF files.
constexpr std::string_view NC_BLANKS = " \t\r";

std::string_view nc_trim(std::string_view s) {
  size_t first = s.find_first_not_of(NC_BLANKS);
  // An all-blank line gives an empty view, which nc_each_line skips.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(NC_BLANKS) - first + 1);
}

// A line without its comment. A '#' inside a double-quoted text is kept
// (NetVar texts may hold one).
std::string_view nc_strip_comment(std::string_view line) {
  // quoted flips on every '"', so in: TS_Server = "daq # 2"   # note, the first '#' is kept and
  // the comment starts at the second. A backslash does not escape a quote here.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted) return line.substr(0, i);
  }
  return line;
}

// Produces "LINE: reason"; callers put the file path and ':' in front.
std::string nc_line_error(int line, const std::string& reason) { return std::to_string(line) + ": " + reason; }

// Calls fn(line number, key, value) for every "key = value" line; a line
// without '=' or with an empty key is an error.
template <typename Fn>
int nc_each_line(std::string_view text, std::string* error, Fn fn) {
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line with no '\n' is still handled; a final '\n' leaves an empty rest, which ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    line = nc_trim(nc_strip_comment(line));
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // A missing '=' gives an empty key, so "program readout" and "= value" get the same error.
    std::string_view key = eq == std::string_view::npos ? std::string_view{} : nc_trim(line.substr(0, eq));
    if (key.empty()) {
      *error = nc_line_error(number, "expected \"key = value\", found \"" + std::string(line) + "\"");
      return -1;
    }
    // Only the first '=' splits, so a value may itself contain '='. The value may be empty. The
    // first callback that fails stops the scan; the callback has already set *error.
    if (fn(number, key, nc_trim(line.substr(eq + 1))) != 0) return -1;
  }
  return 0;
}

std::string nc_join(const std::string& base, const std::string& path) {
  // Empty or absolute paths, and any path when base is empty, pass through unchanged. For example
  // "state" with base "/etc/vxdaq" becomes "/etc/vxdaq/state", while an empty config stays "" and
  // so means none.
  if (path.empty() || path[0] == '/' || base.empty()) return path;
  return base + "/" + path;
}

}  // namespace

bool nodeconf_valid_name(std::string_view node) {
  // Because '/' is refused, the name stays a single path component in DIR/NODE.conf. The leading
  // '.' rule keeps "." and ".." out.
  if (node.empty() || node.size() > 64 || node[0] == '.') return false;
  for (char c : node)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

int nodeconf_parse(std::string_view text, const std::string& node, const std::string& base, NodeConf* conf,
                   std::string* error) {
  // The file is parsed into a local and moved into *conf only at the end, so a refused file leaves
  // *conf as it was (the tests check this with web_port).
  NodeConf parsed;
  parsed.node = node;
  // seen serves the duplicate check and decides later which defaults apply. std::less<> lets
  // count() take a string literal directly.
  std::set<std::string, std::less<>> seen;
  int status = nc_each_line(text, error, [&](int line, std::string_view key, std::string_view value) {
    const NcKey* found = nullptr;
    // The loop does not break early; names in NC_KEYS are unique, so at most one row matches.
    for (const NcKey& k : NC_KEYS)
      if (key == k.name) found = &k;
    if (!found) {
      *error = nc_line_error(line, "unknown key \"" + std::string(key) + "\"");
      return -1;
    }
    // The duplicate check comes after the known-key check, so a misspelt key that is repeated is
    // reported as unknown on its first line.
    if (!seen.insert(std::string(key)).second) {
      *error = nc_line_error(line, "\"" + std::string(key) + "\" given twice");
      return -1;
    }
    std::string v(value);
    long number = 0;
    double seconds = 0;
    switch (found->kind) {
      case NcKind::Text:
        parsed.*(found->text) = v;
        return 0;
      case NcKind::Path:
        // For shm_dir only, "system" is kept as it is rather than joined to base; it is cleared to
        // "" after the scan. Every other Path value goes through nc_join.
        parsed.*(found->text) = key == "shm_dir" && v == "system" ? v : nc_join(base, v);
        return 0;
      case NcKind::Program:
        // A break in any case leaves the switch and reaches the "is not" error below.
        if (v != "readout" && v != "merger") break;
        parsed.program = v;
        return 0;
      case NcKind::Flag:
        if (v != "yes" && v != "no") break;
        parsed.simulate = v == "yes";
        return 0;
      case NcKind::Port:
        // 0 is accepted; "65536" and "80x" both fail here.
        if (!cli_parse_long(v.c_str(), 0, 65535, &number)) break;
        parsed.*(found->number) = static_cast<int>(number);
        return 0;
      case NcKind::Mode:
        if (!cli_parse_long(v.c_str(), 1, 6, &number)) break;
        parsed.*(found->number) = static_cast<int>(number);
        return 0;
      case NcKind::Seconds:
        // The accepted range is (0, 3600]: "0" fails, while 2.5 is taken.
        if (!cli_parse_double(v.c_str(), &seconds) || seconds <= 0 || seconds > 3600) break;
        parsed.exec_timeout = seconds;
        return 0;
    }
    // Example: "sink_mode = 7" gives "1: sink_mode: \"7\" is not a mode 1 to 6".
    static constexpr const char* expected[] = {"", "", "yes or no", "a port 0 to 65535", "a mode 1 to 6",
                                               "seconds above 0, at most 3600", "readout or merger"};
    *error = nc_line_error(line, std::string(key) + ": \"" + v + "\" is not " + expected[int(found->kind)]);
    return -1;
  });
  if (status != 0) return -1;

  // Defaults follow the node's name and its state directory.
  if (!seen.count("shm_dir")) parsed.shm_dir = "/run/vxdaq/" + node;
  // This also clears an explicit "system", and the empty value then reaches nodeconf_environment
  // as an empty VXDAQ_SHM_DIR, meaning unset.
  if (parsed.shm_dir == "system") parsed.shm_dir.clear();
  // state_dir must be settled before the defaults below, which are derived from it. With
  // "state_dir = state" and base /etc/vxdaq, logger becomes /etc/vxdaq/state/logger.
  if (!seen.count("state_dir")) parsed.state_dir = "/var/lib/vxdaq/" + node;
  if (!seen.count("logger")) parsed.logger = parsed.state_dir + "/logger";
  if (!seen.count("run_database")) parsed.run_database = parsed.state_dir + "/runs.db";
  if (!seen.count("web_token_file")) parsed.web_token_file = parsed.state_dir + "/web.token";
  if (!seen.count("sink_output")) parsed.sink_output = parsed.state_dir + "/data";
  *conf = std::move(parsed);
  return 0;
}

int nodeconf_read(const std::string& dir, const std::string& node, NodeConf* conf, std::string* error) {
  if (!nodeconf_valid_name(node)) {
    *error = "\"" + node + "\" is not a node name (letters, digits, '_', '-', '.'; at most 64)";
    return -1;
  }
  // The same dir is passed as base below, so relative paths in the file start from the
  // configuration directory.
  std::string path = dir + "/" + node + ".conf";
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  std::stringstream text;
  text << in.rdbuf();
  // The path is put in front of the line error, giving "DIR/lab.conf:2: ..." as the tests expect.
  if (nodeconf_parse(text.str(), node, dir, conf, error) != 0) {
    *error = path + ":" + *error;
    return -1;
  }
  return 0;
}

std::vector<std::pair<std::string, std::string>> nodeconf_environment(const NodeConf& conf) {
  // VXDAQ_SIM is "1" only when simulating; otherwise it is empty, which tells the caller to unset
  // it.
  return {{"VXDAQ_SHM_DIR", conf.shm_dir},
          {"VXDAQ_LOGGER", conf.logger},
          {"VXDAQ_RUNDB", conf.run_database},
          {"VXDAQ_SIM", conf.simulate ? "1" : ""}};
}

std::string nodeconf_format(const NodeConf& c) {
  std::ostringstream out;
  // The special values are turned back into their spelled forms: an empty shm_dir prints as
  // "system" and a sink_port of -1 as "the mode's".
  out << "node = " << c.node << "\nprogram = " << c.program << "\nsimulate = " << (c.simulate ? "yes" : "no")
      << "\nshm_dir = " << (c.shm_dir.empty() ? "system" : c.shm_dir) << "\nstate_dir = " << c.state_dir
      << "\nlogger = " << c.logger << "\nrun_database = " << c.run_database << "\nconfig = " << c.config
      << "\nexec_timeout = " << c.exec_timeout << "\nweb_port = " << c.web_port << "\nweb_bind = " << c.web_bind
      << "\nweb_token_file = " << c.web_token_file
      << "\nsink_port = " << (c.sink_port < 0 ? "the mode's" : std::to_string(c.sink_port))
      << "\nsink_bind = " << c.sink_bind << "\nsink_mode = " << c.sink_mode << "\nsink_output = " << c.sink_output
      << "\n";
  return out.str();
}

// --- NetVar lines ----------------------------------------------------------------

int nodeconf_parse_netvars(std::string_view text, std::vector<NodeSetting>* settings, std::string* error) {
  // The settings are collected locally; *settings is replaced only when every line passes.
  std::vector<NodeSetting> parsed;
  int status = nc_each_line(text, error, [&](int line, std::string_view key, std::string_view value) {
    NodeSetting s;
    s.line = line;
    std::string_view name = key;
    // "CrateMap[1]" gives the name "CrateMap" and index 1; a key with no bracket keeps index 0.
    size_t bracket = key.find('[');
    if (bracket != std::string_view::npos) {
      name = nc_trim(key.substr(0, bracket));
      std::string_view inside = key.substr(bracket + 1);
      long parsed_index = 0;
      // The key is already trimmed, so ']' must be its last character. The digits between the
      // brackets must parse to 0..INT_MAX, so "A[x]" fails.
      if (inside.empty() || inside.back() != ']' ||
          !cli_parse_long(std::string(inside.substr(0, inside.size() - 1)).c_str(), 0, INT_MAX, &parsed_index)) {
        *error = nc_line_error(line, "bad element index in \"" + std::string(key) + "\"");
        return -1;
      }
      s.index = static_cast<int>(parsed_index);
    }
    s.name = std::string(name);
    // The name is checked after the bracket is split off, so "A B" is refused for its blank.
    if (s.name.empty() || s.name.find_first_of(" \t/\"") != std::string::npos) {
      *error = nc_line_error(line, "bad NetVar name \"" + s.name + "\"");
      return -1;
    }
    if (!value.empty() && value.front() == '"') {
      // The size check catches a lone '"'. The text must close at the end of the value and hold no
      // '"' or '\\' between the quotes, so "a"b" fails.
      if (value.size() < 2 || value.back() != '"' ||
          value.substr(1, value.size() - 2).find_first_of("\"\\") != std::string_view::npos) {
        *error = nc_line_error(line, s.name + ": a text runs from one '\"' to the next, with none inside");
        return -1;
      }
      s.is_text = true;
      s.text = std::string(value.substr(1, value.size() - 2));
      // One string element's bytes, less one for the terminator; the tests expect 63 characters.
      int limit = NETVAR_DATA_SIZE / netVarElements(NETVAR_STRING) - 1;
      if (static_cast<int>(s.text.size()) > limit || s.index >= netVarElements(NETVAR_STRING)) {
        *error = nc_line_error(line, s.name + ": a text is at most " + std::to_string(limit) +
                                         " characters, in element 0 to " +
                                         std::to_string(netVarElements(NETVAR_STRING) - 1));
        return -1;
      }
    } else {
      long number = 0;
      // 0xFFFFFFFF is taken as the bit pattern, as nvctl takes it.
      if (!cli_parse_long(std::string(value).c_str(), INT_MIN, UINT_MAX, &number, 0)) {
        *error = nc_line_error(line, s.name + ": \"" + std::string(value) +
                                         "\" is neither an integer nor a double-quoted text");
        return -1;
      }
      // The index is checked against the int element count; the tests expect 504 to be refused,
      // with 503 as the last.
      if (s.index >= netVarElements(NETVAR_INT)) {
        *error = nc_line_error(line, s.name + ": element " + std::to_string(s.index) + " is past the last, " +
                                         std::to_string(netVarElements(NETVAR_INT) - 1));
        return -1;
      }
      // Values above INT_MAX keep their bit pattern in the cast: 0xFFFFFFFF becomes -1.
      s.value = static_cast<int>(number);
    }
    parsed.push_back(std::move(s));
    return 0;
  });
  if (status != 0) return -1;
  *settings = std::move(parsed);
  return 0;
}

int nodeconf_write_netvars(const std::vector<NodeSetting>& settings, std::string* error) {
  for (const NodeSetting& s : settings) {
    // Each setting writes one element (count 1) at its index, in file order.
    int status = s.is_text ? assignNetString(s.name.c_str(), s.index, 1, s.text.c_str())
                           : assignNetInt(s.name.c_str(), s.index, 1, s.value);
    if (status != 0) {
      *error = "line " + std::to_string(s.line) + ": cannot write " + s.name + "[" + std::to_string(s.index) + "]";
      return -1;
    }
  }
  return 0;
}

// JSON (what runctl saves) goes through runctl, which owns that format; the
// NetVar lines are written here. This is the one place that tells the two
// apart.
int nodeconf_load_config(const NodeConf& conf, const std::string& bindir, std::string* error) {
  // An empty config means nothing to load, which counts as success.
  if (conf.config.empty()) return 0;
  std::ifstream in(conf.config);
  if (!in) {
    *error = "cannot open " + conf.config + ": " + std::strerror(errno);
    return -1;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  size_t first = text.find_first_not_of(" \t\r\n");
  // A '{' or '[' as the first non-blank character selects JSON. Anything else, including an empty
  // or all-blank file, is parsed as NetVar lines; such a file yields no settings.
  if (first != std::string::npos && (text[first] == '{' || text[first] == '[')) {
    std::string runctl = bindir + "/runctl";
    pid_t pid = fork();
    if (pid < 0) {
      *error = std::string("fork() for runctl config load failed: ") + std::strerror(errno);
      return -1;
    }
    if (pid == 0) {
      // argv[0] is "runctl". The child inherits this process's environment, so runctl works on the
      // same node.
      execl(runctl.c_str(), "runctl", "config", "load", conf.config.c_str(), static_cast<char*>(nullptr));
      // _exit skips the parent's atexit handlers and its copied stdio buffers. 127 means the exec
      // itself failed, and shows up below as "status 127".
      _exit(127);
    }
    int wstatus = 0;
    // waitpid is retried when a signal interrupts it, so the real exit status is always collected.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // The reported status is the exit code, or 128 plus the signal number; a runctl killed by
    // SIGKILL is reported as 137.
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
      *error = runctl + " config load " + conf.config + " failed (status " +
               std::to_string(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus)) + ")";
      return -1;
    }
    return 0;
  }
  std::vector<NodeSetting> settings;
  // The whole file is parsed before the first write, so a bad line anywhere writes nothing. The
  // error gets the configuration's path in front, as in "lab.netvars:2: ...".
  if (nodeconf_parse_netvars(text, &settings, error) != 0 || nodeconf_write_netvars(settings, error) != 0) {
    *error = conf.config + ":" + *error;
    return -1;
  }
  return 0;
}
