// The node's configuration; the list and the JSON form in runConfig.h.
#include "records/runConfig.h"

#include <cstdio>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/shmobj.h"
#include "netvar/netVar.h"

namespace {

using Json = nlohmann::ordered_json;

// The read buffer below is two bytes longer than this limit and is cut at index 63, and check
// refuses longer strings, so a save never holds a string that a load would reject.
constexpr int kStringMax = 63;  // characters of one string slot

// What the README's NetVar tables name as read by the programs: output and
// transfer, the exec's switches, the X2VB bridge and VME set-up, the merger.
constexpr RunConfigNetVar kNetVars[] = {
    {"Format_Option", RunConfigType::Int, 1},
    {"Output_BufferSize", RunConfigType::Int, 1},
    {"Xfer_Option", RunConfigType::Int, 1},
    {"EBXfer_Option", RunConfigType::Int, 1},
    {"Xfer_Overlap", RunConfigType::Int, 1},
    {"Xfer_Priority", RunConfigType::Int, 1},
    {"TS_Server", RunConfigType::String, 1},
    {"TS_Port", RunConfigType::Int, 1},
    {"EB_Server", RunConfigType::String, 1},
    {"EB_Port", RunConfigType::Int, 1},
    {"DACQ_TxEnable", RunConfigType::Int, 1},
    {"DACQ_EBTxEnable", RunConfigType::Int, 1},
    {"DACQ_PushEnable", RunConfigType::Int, 1},
    {"DACQ_IgnoreNullEvents", RunConfigType::Int, 1},
    {"DACQ_HistEnable", RunConfigType::Int, 1},
    {"DACQ_HistMode", RunConfigType::Int, 1},
    {"DACQ_Swop", RunConfigType::Int, 1},
    {"DACQ_RdOutEnable", RunConfigType::Int, 1},
    {"DACQ_TestMode", RunConfigType::Int, 1},
    {"DACQ_DebugMode1", RunConfigType::Int, 1},
    {"DACQ_DebugMode2", RunConfigType::Int, 1},
    {"DACQ_DelayTicks", RunConfigType::Int, 1},
    {"DACQ_PollTicks", RunConfigType::Int, 1},
    {"DACQ_StatsTime", RunConfigType::Int, 1},
    {"X2VB_RegBase", RunConfigType::Int, 1},
    {"X2VB_RamBase", RunConfigType::Int, 1},
    {"X2VB_BufferSize", RunConfigType::Int, 1},
    {"X2VB_MaxBuffers", RunConfigType::Int, 1},
    {"X2VB_HWM", RunConfigType::Int, 1},
    {"X2VB_EnableFlags", RunConfigType::Int, 1},
    {"X2VB_RunMode", RunConfigType::Int, 1},
    {"NumVXICrates", RunConfigType::Int, 1},
    {"CrateMap", RunConfigType::Int, 1},
    {"TitrisPresent", RunConfigType::Int, 1},
    {"TimeFilter", RunConfigType::Int, 1},
    {"InterruptInhibit", RunConfigType::Int, 1},
    {"DMAInhibit", RunConfigType::Int, 1},
    {"VMEA32Size", RunConfigType::Int, 1},
    {"VMEA32Base", RunConfigType::Int, 1},
    {"VMEA24Size", RunConfigType::Int, 1},
    {"VMEA24Base", RunConfigType::Int, 1},
    {"VMEA16Size", RunConfigType::Int, 1},
    {"VMEA16Base", RunConfigType::Int, 1},
    {"DMAFlags_vdw", RunConfigType::Int, 1},
    {"DMAFlags_vas", RunConfigType::Int, 1},
    {"DMAFlags_vct", RunConfigType::Int, 1},
    {"Merge_AspsInUse", RunConfigType::Int, 8},
    {"Merge_Debug", RunConfigType::Int, 1},
    {"Merge_OutputAll", RunConfigType::Int, 1},
};

// Reading a NetVar creates it; a configuration read leaves a node as it
// was, and a NetVar not there reads as the zero its first access gives.
bool exists(const char* name) {
  // Without O_CREAT this only looks for the shared object "NetVar_<name>"; any failure to open it
  // counts as not there.
  const int fd = shmobj_open((std::string("NetVar_") + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Anything but Int names "string"; these words are what an entry's "type" must equal in check.
const char* type_name(RunConfigType type) { return type == RunConfigType::Int ? "int" : "string"; }

// Returns a pointer into kNetVars, so parse, runconfig_canonical and runconfig_diff recognise the
// same NetVar by address; names match exactly, case included.
const RunConfigNetVar* find(const std::string& name) {
  for (const RunConfigNetVar& v : kNetVars)
    if (name == v.name) return &v;
  return nullptr;
}

// Two-space indent and a final newline, with ordered_json keeping keys in insertion order, make
// equal values dump to equal bytes.
std::string dump(const Json& config) { return config.dump(2) + "\n"; }

// Keys are added as name, type, elements, and ordered_json keeps that order, so runconfig_read and
// check build entries of the same byte form.
Json entry(const RunConfigNetVar& v, Json elements) {
  Json e = Json::object();
  e["name"] = v.name;
  e["type"] = type_name(v.type);
  e["elements"] = std::move(elements);
  return e;
}

// Checks one entry of a text against the list; the entry in canonical
// form, or a reason.
bool check(const Json& e, Json* out, const RunConfigNetVar** var, std::string* error) {
  // Keys beyond these three are not refused; they vanish because the canonical entry is rebuilt
  // from the list.
  if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("type") ||
      !e.contains("elements") || !e["elements"].is_array()) {
    *error = "an entry is not {\"name\", \"type\", \"elements\"}: " + e.dump();
    return false;
  }
  const std::string name = e["name"].get<std::string>();
  const RunConfigNetVar* v = find(name);
  if (!v) {
    *error = name + " is not a configuration NetVar";
    return false;
  }
  // A "type" that is not the JSON string "int" or "string" of this NetVar, such as 1, fails here.
  if (e["type"] != type_name(v->type)) {
    *error = name + " is of type " + type_name(v->type) + ", not " + e["type"].dump();
    return false;
  }
  const Json& elements = e["elements"];
  // The count must be exact: Merge_AspsInUse needs 8 elements, so 7 or 9 is refused.
  if (static_cast<int>(elements.size()) != v->elements) {
    *error = name + " holds " + std::to_string(v->elements) + " elements, not " + std::to_string(elements.size());
    return false;
  }
  for (const Json& x : elements) {
    if (v->type == RunConfigType::Int) {
      // 3.0 is a float and 4294967295 is above INT32_MAX, so both are refused; this bound is what
      // lets runconfig_write take x.get<int>() as it stands.
      if (!x.is_number_integer() || x.get<long long>() < INT32_MIN || x.get<long long>() > INT32_MAX) {
        *error = name + ": " + x.dump() + " is not a 32-bit integer";
        return false;
      }
    } else if (!x.is_string() || x.get<std::string>().size() > kStringMax) {
      *error = name + ": " + x.dump() + " is not a string of at most 63 characters";
      return false;
    }
  }
  *out = entry(*v, elements);
  *var = v;
  return true;
}

int parse(const std::string& text, std::vector<std::pair<const RunConfigNetVar*, Json>>* entries, std::string* error) {
  // With no callback and exceptions off, malformed text gives a discarded value instead of
  // throwing.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("configuration") ||
      !parsed["configuration"].is_array()) {
    *error = "not a configuration: JSON {\"configuration\": [...]} expected";
    return -1;
  }
  // The first bad entry ends the parse with its reason; parse itself writes no NetVar.
  for (const Json& e : parsed["configuration"]) {
    Json canonical;
    const RunConfigNetVar* v = nullptr;
    if (!check(e, &canonical, &v, error)) return -1;
    // The same NetVar given twice is an error even when both entries hold equal values.
    for (const auto& have : *entries) {
      if (have.first == v) {
        *error = std::string(v->name) + " is given twice";
        return -1;
      }
    }
    entries->emplace_back(v, std::move(canonical));
  }
  return 0;
}

std::string values_text(const Json& elements) {
  std::string text;
  // Elements are joined in their JSON form by single spaces: [1,0,2] gives "1 0 2", and ["a",""]
  // gives "\"a\" \"\"", so an empty string still shows.
  for (const Json& x : elements) text += (text.empty() ? "" : " ") + x.dump();
  return text;
}

}  // namespace

// A view of the static list, valid for the whole program.
std::span<const RunConfigNetVar> runconfig_netvars() { return kNetVars; }

int runconfig_read(std::string* json, std::string* error) {
  Json list = Json::array();
  // Every NetVar of the list is written in list order, so a read text always holds the full list.
  for (const RunConfigNetVar& v : kNetVars) {
    Json elements = Json::array();
    // Checked once per NetVar and before any read, because a read would create it.
    const bool there = exists(v.name);
    for (int i = 0; i < v.elements; i++) {
      // An absent NetVar saves as 0 or "" in each element, the same as a freshly created one.
      if (!there) {
        if (v.type == RunConfigType::Int)
          elements.push_back(0);
        else
          elements.push_back("");
        continue;
      }
      if (v.type == RunConfigType::Int) {
        int value = 0;
        // Any failed element ends the read with -1, and *json is left as it was.
        if (readNetInt(v.name, i, 1, &value) != 0) {
          *error = std::string("readNetInt(") + v.name + ") failed";
          return -1;
        }
        elements.push_back(value);
      } else {
        // Zeroed, with room for 63 characters, the terminator and one spare byte.
        char slot[kStringMax + 2] = {};
        if (readNetString(v.name, i, 1, slot) != 0) {
          *error = std::string("readNetString(") + v.name + ") failed";
          return -1;
        }
        // A stored string longer than 63 characters is cut to 63 here, matching the load limit.
        slot[kStringMax] = '\0';
        elements.push_back(std::string(slot));
      }
    }
    list.push_back(entry(v, std::move(elements)));
  }
  Json config = Json::object();
  config["configuration"] = std::move(list);
  *json = dump(config);
  return 0;
}

int runconfig_write(const std::string& json, std::string* error) {
  std::vector<std::pair<const RunConfigNetVar*, Json>> entries;
  // The whole text is checked before the first assignment, so a bad entry writes nothing; a failed
  // assignment later still leaves the entries before it written.
  if (parse(json, &entries, error) != 0) return -1;
  // Entries are written in the text's order, with element i going to NetVar index i.
  for (const auto& [v, e] : entries) {
    int i = 0;
    for (const Json& x : e["elements"]) {
      const int rc = v->type == RunConfigType::Int ? assignNetInt(v->name, i, 1, x.get<int>())
                                                   : assignNetString(v->name, i, 1, x.get<std::string>().c_str());
      if (rc != 0) {
        *error = std::string(v->type == RunConfigType::Int ? "assignNetInt(" : "assignNetString(") + v->name + ") failed";
        return -1;
      }
      i++;
    }
  }
  return 0;
}

// Unlike runconfig_read, this does not fill in NetVars the text leaves out; it only puts the given
// entries into list order.
int runconfig_canonical(const std::string& json, std::string* canonical, std::string* error) {
  std::vector<std::pair<const RunConfigNetVar*, Json>> entries;
  if (parse(json, &entries, error) != 0) return -1;
  Json list = Json::array();
  for (const RunConfigNetVar& v : kNetVars) {
    // For each NetVar of the list, its entry is looked up in the text; duplicates were refused by
    // parse, so each entry appears at most once.
    for (const auto& have : entries)
      if (have.first == &v) list.push_back(have.second);
  }
  Json config = Json::object();
  config["configuration"] = std::move(list);
  *canonical = dump(config);
  return 0;
}

std::string runconfig_sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // If the digest fails, the result is an empty string rather than a hash.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < length; i++) {
    // Each of the 32 digest bytes becomes two lowercase hex digits, giving 64 in all; two[3] holds
    // the pair and its terminator.
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

int runconfig_diff(const std::string& a, const std::string& b, std::vector<RunConfigDifference>* out,
                   std::string* error) {
  out->clear();
  std::vector<std::pair<const RunConfigNetVar*, Json>> left, right;
  if (parse(a, &left, error) != 0) return -1;
  if (parse(b, &right, error) != 0) return -1;
  // "(absent)" cannot equal a values_text, because numbers have no parentheses and strings keep
  // their quotes.
  auto lookup = [](const std::vector<std::pair<const RunConfigNetVar*, Json>>& side, const RunConfigNetVar* v) {
    for (const auto& e : side)
      if (e.first == v) return values_text(e.second["elements"]);
    return std::string("(absent)");
  };
  for (const auto& [v, e] : left) {
    std::string other = lookup(right, v);
    std::string mine = values_text(e["elements"]);
    // Only a difference in values is listed, so entries given in another order do not count as
    // differences.
    if (mine != other) out->push_back({v->name, mine, other});
  }
  for (const auto& [v, e] : right) {
    // Names held by both texts were dealt with in the first loop, so each name appears at most
    // once.
    if (lookup(left, v) == "(absent)") out->push_back({v->name, "(absent)", values_text(e["elements"])});
  }
  return 0;
}
