// nodeConf: a node's configuration file, /etc/vxdaq/NODE.conf, and what the
// node's services do with it. vxdaq-node is the one reader: the three
// service units (exec, web page, tape server) all start through it, so a
// setting means the same thing to each of them.
//
// The file: one "key = value" per line; '#' starts a comment (also after a
// value), blank lines are skipped, a value runs to the end of the line with
// blanks around it removed. An unknown key, a key given twice or a value of
// the wrong kind is refused with the file and line, and nothing is applied:
// a typo must not start a node on defaults.
//
//   key              value                                 default
//   program          readout | merger                      readout
//   simulate         yes | no: VXDAQ_SIM=1 for every program  no
//   shm_dir          the node's shared-memory directory    /run/vxdaq/NODE
//                    ("system": the system's shared memory, VXDAQ_SHM_DIR unset)
//   state_dir        what the node keeps between runs     /var/lib/vxdaq/NODE
//   logger           the logger sink (file or device)     STATE/logger
//   run_database     the run database (VXDAQ_RUNDB)       STATE/runs.db
//   config           configuration loaded before the exec starts, "" none
//   exec_timeout     seconds the exec may take to come up  10
//   web_port         dacqweb's port                        8080
//   web_bind         dacqweb's address                     127.0.0.1
//   web_token_file   dacqweb's token file                  STATE/web.token
//   sink_port        xfer-sink's port (0: any free port)   the mode's port
//   sink_bind        xfer-sink's address                   0.0.0.0
//   sink_mode        xfer-sink's transfer mode             3
//   sink_output      directory of the tape server's files  STATE/data
//
// Relative paths are taken from the directory of the configuration file.
//
// The configuration named by `config` is either NetVar lines or the JSON
// that runctl saves; nodeconf_load_config is the one place that tells them
// apart. NetVar lines: "NAME = VALUE" or "NAME[INDEX] = VALUE", where VALUE
// is an integer literal (decimal, 0x hex; written as one int element, as
// nvctl writes) or a double-quoted text (one string element, as runctl set
// writes; at most 63 characters, no quote or backslash inside). Comments and
// blank lines as above. The whole file is checked before the first write.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct NodeConf {
  std::string node;  // NODE of NODE.conf
  std::string program = "readout";
  bool simulate = false;
  std::string shm_dir;  // "" = the system's shared memory
  std::string state_dir;
  std::string logger;
  std::string run_database;
  std::string config;
  double exec_timeout = 10;
  int web_port = 8080;
  std::string web_bind = "127.0.0.1";
  std::string web_token_file;
  int sink_port = -1;  // -1: the transfer mode's port
  std::string sink_bind;
  int sink_mode = 3;
  std::string sink_output;
};

// A node name is what a unit's instance may be: letters, digits, '_', '-',
// '.', not starting with '.', at most 64 characters.
bool nodeconf_valid_name(std::string_view node);

// Parses text (the file's contents; base: the directory relative paths start
// from) into *conf with the defaults above filled in. 0, or -1 with *error
// "LINE: reason".
int nodeconf_parse(std::string_view text, const std::string& node, const std::string& base, NodeConf* conf,
                   std::string* error);
// Reads DIR/NODE.conf. 0, or -1 with *error naming the file and the reason.
int nodeconf_read(const std::string& dir, const std::string& node, NodeConf* conf, std::string* error);

// The variables every program of the node is started with, in a fixed order
// (VXDAQ_SHM_DIR, VXDAQ_LOGGER, VXDAQ_RUNDB, VXDAQ_SIM); an empty value means
// "unset it".
std::vector<std::pair<std::string, std::string>> nodeconf_environment(const NodeConf& conf);
// The settings as "key = value" lines, every default filled in.
std::string nodeconf_format(const NodeConf& conf);

// --- NetVar lines ----------------------------------------------------------------
struct NodeSetting {
  std::string name;
  int index = 0;
  bool is_text = false;
  int value = 0;
  std::string text;
  int line = 0;
};
int nodeconf_parse_netvars(std::string_view text, std::vector<NodeSetting>* settings, std::string* error);
// Writes each setting on the node of VXDAQ_SHM_DIR. 0, or -1 with *error
// naming the first that failed (those before it are written).
int nodeconf_write_netvars(const std::vector<NodeSetting>& settings, std::string* error);

// Loads the node's configuration (conf.config; nothing when empty) on the
// node of the current environment: NetVar lines through the NetVar store,
// JSON through "runctl config load FILE" (runctl taken from bindir). 0, or -1
// with *error.
int nodeconf_load_config(const NodeConf& conf, const std::string& bindir, std::string* error);
