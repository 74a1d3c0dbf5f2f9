// Spectrum name index (see histindex.h): the fixed patterns first, then the
// detector and module families, each with its item table, first item number
// and group rule.
//
// Items are matched by prefix in list order, which is why the two-digit Adc
// names precede the one-digit ones and TDC.QA..TDC.QD precede TDC. The index
// is computed once per spectrum attach, never per data word.
//
// DESIGN: the cached bases are process globals written on first use; the
// function is called from one thread at a time (the exec task).
#include "spectra/histindex.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "netvar/netVar.h"
#include "support/msgDefineMessage.h"

namespace {

constexpr int HIST_ERROR_LEVEL = 5;
constexpr int HIST_EVNUM_ITEM = 62;
constexpr int TriggerGroup = 255;
constexpr int TriggerMK2Group = 246;
constexpr int FVIGroup = 245;
constexpr int HIST_VRE_GROUP = 248;
constexpr int HIST_ESS_GROUP = 128;
constexpr long HIST_SCAN_CAP = 1000000;  // far above every range checked here

// --- Item tables ----------------------------------------------------------
constexpr const char* germanium[] = {"20MeV", "4MeV", "FT", "CO"};
constexpr const char* bgo[] = {"Energy", "TAC", "Pattern"};
constexpr const char* bgoball[] = {"Energy", "Pattern", "TAC"};
constexpr const char* clover[] = {
    "BGO.Energy", "BGO.TAC", "BGO.Pattern", "Not used", "GeA.20MeV", "GeA.4MeV", "GeA.FT", "GeA.CO",
    "GeB.20MeV", "GeB.4MeV", "GeB.FT", "GeB.CO", "GeC.20MeV", "GeC.4MeV", "GeC.FT", "GeC.CO", "GeD.20MeV",
    "GeD.4MeV", "GeD.FT", "GeD.CO", "GeE.20MeV", "GeE.4MeV", "GeE.FT", "GeE.CO", "RdOut.EvNum"};
constexpr const char* clusterge[] = {
    "GeA.20MeV", "GeA.4MeV", "GeA.FT", "GeB.20MeV", "GeB.4MeV", "GeB.FT", "GeC.20MeV", "GeC.4MeV", "GeC.FT",
    "GeD.20MeV", "GeD.4MeV", "GeD.FT", "GeE.20MeV", "GeE.4MeV", "GeE.FT", "GeF.20MeV", "GeF.4MeV", "GeF.FT",
    "GeG.20MeV", "GeG.4MeV", "GeG.FT", "GIR.EvNum"};
constexpr const char* clusterbgo[] = {
    "BGOSum.Energy", "BGOSum.TAC", "BGOPattern.High", "BGOPattern.Low", "BGOA.Energy", "BGOA.TAC",
    "BGOB.Energy", "BGOB.TAC", "BGOC.Energy", "BGOC.TAC", "BGOD.Energy", "BGOD.TAC", "BGOE.Energy",
    "BGOE.TAC", "BGOF.Energy", "BGOF.TAC", "BGOG.Energy", "BGOG.TAC", "BGOH.Energy", "BGOH.TAC",
    "BGOI.Energy", "BGOI.TAC", "BGOJ.Energy", "BGOJ.TAC", "BGOK.Energy", "BGOK.TAC", "BGOL.Energy",
    "BGOL.TAC", "BGOM.Energy", "BGOM.TAC", "BGON.Energy", "BGON.TAC", "BGOO.Energy", "BGOO.TAC",
    "BGOP.Energy", "BGOP.TAC", "BGOQ.Energy", "BGOQ.TAC", "BGOR.Energy", "BGOR.TAC", "GIR.EvNum"};
constexpr const char* saphir[] = {"Energy", "Timing", "GIR.EvNum"};
// tdr32, qdc3214v, adc3214v, tdc3214v
constexpr const char* adc32[] = {
    "Adc10", "Adc11", "Adc12", "Adc13", "Adc14", "Adc15", "Adc16", "Adc17", "Adc18", "Adc19", "Adc20",
    "Adc21", "Adc22", "Adc23", "Adc24", "Adc25", "Adc26", "Adc27", "Adc28", "Adc29", "Adc30", "Adc31",
    "Adc0",  "Adc1",  "Adc2",  "Adc3",  "Adc4",  "Adc5",  "Adc6",  "Adc7",  "Adc8",  "Adc9"};
// qdc6414v, adc6414v
constexpr const char* adc64[] = {
    "Adc10", "Adc11", "Adc12", "Adc13", "Adc14", "Adc15", "Adc16", "Adc17", "Adc18", "Adc19", "Adc20",
    "Adc21", "Adc22", "Adc23", "Adc24", "Adc25", "Adc26", "Adc27", "Adc28", "Adc29", "Adc30", "Adc31",
    "Adc32", "Adc33", "Adc34", "Adc35", "Adc36", "Adc37", "Adc38", "Adc39", "Adc40", "Adc41", "Adc42",
    "Adc43", "Adc44", "Adc45", "Adc46", "Adc47", "Adc48", "Adc49", "Adc50", "Adc51", "Adc52", "Adc53",
    "Adc54", "Adc55", "Adc56", "Adc57", "Adc58", "Adc59", "Adc60", "Adc61", "Adc62", "Adc63", "Adc0",
    "Adc1",  "Adc2",  "Adc3",  "Adc4",  "Adc5",  "Adc6",  "Adc7",  "Adc8",  "Adc9"};
constexpr const char* csi[] = {"Energy", "PI", "Time", "GIR.EvNum"};
// hrge8x, ecc
constexpr const char* hrge8x[] = {"A.6MeV", "A.20MeV", "A.TAC", "B.6MeV", "B.20MeV", "B.TAC", "C.6MeV",
                                  "C.20MeV", "C.TAC", "D.6MeV", "D.20MeV", "D.TAC", "EVRI.EvNum"};
constexpr const char* ess[] = {"Energy", "Pattern", "TDC.QA", "TDC.QB", "TDC.QC", "TDC.QD", "TDC", "GIR.EvNum"};
constexpr const char* gocce[] = {
    "XtalA.Seg0.Energy", "XtalA.Seg1.Energy", "XtalA.Seg2.Energy", "XtalA.Seg3.Energy", "XtalA.Seg0.Time",
    "XtalA.Seg1.Time",   "XtalA.Seg2.Time",   "XtalA.Seg3.Time",   "XtalB.Seg0.Energy", "XtalB.Seg1.Energy",
    "XtalB.Seg2.Energy", "XtalB.Seg3.Energy", "XtalB.Seg0.Time",   "XtalB.Seg1.Time",   "XtalB.Seg2.Time",
    "XtalB.Seg3.Time",   "XtalC.Seg0.Energy", "XtalC.Seg1.Energy", "XtalC.Seg2.Energy", "XtalC.Seg3.Energy",
    "XtalC.Seg0.Time",   "XtalC.Seg1.Time",   "XtalC.Seg2.Time",   "XtalC.Seg3.Time",   "XtalD.Seg0.Energy",
    "XtalD.Seg1.Energy", "XtalD.Seg2.Energy", "XtalD.Seg3.Energy", "XtalD.Seg0.Time",   "XtalD.Seg1.Time",
    "XtalD.Seg2.Time",   "XtalD.Seg3.Time",   "GIR.EvNum"};
constexpr const char* tgir[] = {"Item0", "Item1", "Item2", "Item3", "Item4", "Item5", "Item6", "GIR.EvNum"};
constexpr const char* icare[] = {"Adc0", "Adc1", "Adc2", "Adc3"};
constexpr const char* demon[] = {"SYREP", "Entire", "Slow", "Time"};
constexpr const char* diamant[] = {"Energy", "ID", "TAC"};
constexpr const char* nwall[] = {"tof", "zco", "qvc"};
constexpr const char* euclides[] = {"a.E", "a.DE", "a.CO", "a.TAC", "b.E", "b.DE", "b.CO", "b.TAC",
                                    "c.E", "c.DE", "c.CO", "c.TAC", "d.E", "d.DE", "d.CO", "d.TAC"};
constexpr const char* vre[] = {"StartSub", "EvNum.LSW", "EvNum.MSW", "EndSub"};
constexpr const char* triggerMK2[] = {"Sumbus1",  "Sumbus2", "Sumbus3", "Sumbus4", "TAC",    "Pattern",
                                      "EvNumLSB", "EvNumMSB", "RTC_W0", "RTC_W1",  "RTC_W2", "GIR.EvNum"};
constexpr const char* trigger[] = {"FTVal", "RwGe", "ClGe", "BGO", "User", "TAC"};
constexpr const char* fvi[] = {"GIR.EvNum"};

// --- Bases ----------------------------------------------------------------
// Each base is cached under the name of its NetVar: a cached 0 is read again
// at every use, a non-zero value is kept for the life of the process.
struct HistBase {
  const char* netvar;
  int value;
};

enum HistBaseId : int {
  GE_BASE, BGOBALL_BASE, DIAMANT_BASE, NWALL_BASE, EUCLIDES_BASE, CLOVER_BASE, CLUSTER_BASE, SAPHIR_BASE,
  TDR32V_BASE, QDC6414V_BASE, QDC3214V_BASE, ADC3214V_BASE, TDC3214V_BASE, ADC6414V_BASE, CSI_BASE,
  HRGE8X_BASE, ECC_BASE, GOCCE_BASE, TGIR_BASE, ICARE_BASE, DEMON_BASE, NAM_BASE, HIST_BASE_COUNT
};

HistBase hist_bases[HIST_BASE_COUNT] = {
    {"GeBase", 0},       {"BgoBallBase", 0},  {"DiamantBase", 0},  {"NWallBase", 0},    {"EuclidesBase", 0},
    {"CloverBase", 0},   {"ClusterBase", 0},  {"SaphirBase", 0},   {"TDR32VBase", 0},   {"QDC6414VBase", 0},
    {"QDC3214VBase", 0}, {"ADC3214VBase", 0}, {"TDC3214VBase", 0}, {"ADC6414VBase", 0}, {"CsIBase", 0},
    {"HRGe8xBase", 0},   {"ECCBase", 0},      {"GOCCEBase", 0},    {"TGIRBase", 0},     {"IcareBase", 0},
    {"DemonBase", 0},    {"NAMBase", 0}};

// False when the base NetVar cannot be read.
bool hist_base(HistBaseId id, int* base) {
  HistBase& entry = hist_bases[id];
  if (entry.value == 0 && readNetInt(entry.netvar, 0, 1, &entry.value) != 0) return false;
  *base = entry.value;
  return true;
}

// --- Families -------------------------------------------------------------
enum class HistGroupRule { Base, Fixed, Vre, Ess };
enum class HistFix { None, Adc64, Adc32, Vre, EvNum };

struct HistFamily {
  const char* prefix;
  HistGroupRule rule;      // Fixed: no number follows the prefix
  int group;               // the base (HistBaseId) or the fixed group
  std::span<const char* const> items;
  int first;               // item number of the table's first name
  HistFix fix;
  int q3_low, q3_high;     // items whose qualifier is forced to 3
};

constexpr int HIST_ALL_LOW = 0, HIST_ALL_HIGH = 255, HIST_NONE = -1;

constexpr HistFamily hist_families[] = {
    {"VRE", HistGroupRule::Vre, 0, vre, 0, HistFix::Vre, HIST_NONE, HIST_NONE},
    {"TriggerMK2", HistGroupRule::Fixed, TriggerMK2Group, triggerMK2, 0, HistFix::EvNum, HIST_NONE, HIST_NONE},
    {"Trig", HistGroupRule::Fixed, TriggerGroup, trigger, 48, HistFix::None, HIST_ALL_LOW, HIST_ALL_HIGH},
    {"FVI", HistGroupRule::Fixed, FVIGroup, fvi, 0, HistFix::EvNum, HIST_NONE, HIST_NONE},
    {"Ge", HistGroupRule::Base, GE_BASE, germanium, 0, HistFix::None, HIST_NONE, HIST_NONE},
    {"BGO", HistGroupRule::Base, GE_BASE, bgo, 4, HistFix::None, HIST_ALL_LOW, HIST_ALL_HIGH},
    {"BgoBall", HistGroupRule::Base, BGOBALL_BASE, bgoball, 0, HistFix::None, HIST_ALL_LOW, HIST_ALL_HIGH},
    {"Diamant", HistGroupRule::Base, DIAMANT_BASE, diamant, 0, HistFix::None, HIST_NONE, HIST_NONE},
    {"Nwall", HistGroupRule::Base, NWALL_BASE, nwall, 0, HistFix::None, HIST_NONE, HIST_NONE},
    {"Euclides", HistGroupRule::Base, EUCLIDES_BASE, euclides, 0, HistFix::None, HIST_NONE, HIST_NONE},
    {"Clover", HistGroupRule::Base, CLOVER_BASE, clover, 4, HistFix::EvNum, 4, 6},
    {"ClusterGe", HistGroupRule::Base, CLUSTER_BASE, clusterge, 0, HistFix::EvNum, HIST_NONE, HIST_NONE},
    {"ClusterBGO", HistGroupRule::Base, CLUSTER_BASE, clusterbgo, 21, HistFix::None, HIST_ALL_LOW, HIST_ALL_HIGH},
    {"Saphir", HistGroupRule::Base, SAPHIR_BASE, saphir, 0, HistFix::EvNum, HIST_NONE, HIST_NONE},
    {"TDR32V", HistGroupRule::Base, TDR32V_BASE, adc32, 10, HistFix::Adc32, HIST_NONE, HIST_NONE},
    {"QDC6414V", HistGroupRule::Base, QDC6414V_BASE, adc64, 10, HistFix::Adc64, HIST_NONE, HIST_NONE},
    {"QDC3214V", HistGroupRule::Base, QDC3214V_BASE, adc32, 10, HistFix::Adc32, HIST_NONE, HIST_NONE},
    {"ADC3214V", HistGroupRule::Base, ADC3214V_BASE, adc32, 10, HistFix::Adc32, HIST_NONE, HIST_NONE},
    {"TDC3214V", HistGroupRule::Base, TDC3214V_BASE, adc32, 10, HistFix::Adc32, HIST_NONE, HIST_NONE},
    {"ADC6414V", HistGroupRule::Base, ADC6414V_BASE, adc64, 10, HistFix::Adc64, HIST_NONE, HIST_NONE},
    {"CsI", HistGroupRule::Base, CSI_BASE, csi, 0, HistFix::EvNum, HIST_NONE, HIST_NONE},
    {"HRGe8x", HistGroupRule::Base, HRGE8X_BASE, hrge8x, 0, HistFix::EvNum, HIST_NONE, HIST_NONE},
    {"ECC", HistGroupRule::Base, ECC_BASE, hrge8x, 0, HistFix::EvNum, HIST_NONE, HIST_NONE},
    {"ESS", HistGroupRule::Ess, 0, ess, 0, HistFix::EvNum, HIST_NONE, HIST_NONE},
    {"GOCCE", HistGroupRule::Base, GOCCE_BASE, gocce, 0, HistFix::EvNum, HIST_NONE, HIST_NONE},
    {"TGIR", HistGroupRule::Base, TGIR_BASE, tgir, 0, HistFix::EvNum, HIST_NONE, HIST_NONE},
    {"Icare", HistGroupRule::Base, ICARE_BASE, icare, 1, HistFix::None, HIST_NONE, HIST_NONE},
    {"Demon", HistGroupRule::Base, DEMON_BASE, demon, 0, HistFix::None, HIST_ALL_LOW, HIST_ALL_HIGH},
};

// --- Helpers --------------------------------------------------------------
int hist_make_index(int group, int item, int q) { return ((q & 3) << 14) | ((item & 0x3F) << 8) | (group & 0xFF); }

bool hist_starts(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

__attribute__((format(printf, 1, 2))) void hist_error(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::printf("%s\n", text);
  msgDefineMessage(0, msgClass, HIST_ERROR_LEVEL, 0, text);
}

// Reads a decimal number the way "%d" does (white space, sign, digits),
// saturating at HIST_SCAN_CAP so that no input overflows. False, with p
// unmoved, when there are no digits.
bool hist_scan_int(const char*& p, long* value) {
  const char* s = p;
  while (std::isspace(static_cast<unsigned char>(*s))) s++;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') s++;
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); s++)
    if (v < HIST_SCAN_CAP) v = v * 10 + (*s - '0');
  *value = negative ? -v : v;
  p = s;
  return true;
}

// Reads "<prefix><n0><sep1><n1>..." as far as it goes (like sscanf); fields
// not reached stay 0. f holds one field per separator after the first.
void hist_scan_fields(const char* name, const char* prefix, std::span<const char* const> separators, long* f) {
  const char* p = name + std::strlen(prefix);
  for (std::size_t i = 0; i <= separators.size(); i++) {
    const char* separator = i == 0 ? "" : separators[i - 1];
    if (!hist_starts(p, separator)) return;
    p += std::strlen(separator);
    if (!hist_scan_int(p, &f[i])) return;
  }
}

constexpr const char* hist_item_q[] = {".Item", ".q"};
constexpr const char* hist_endsub_q[] = {".EndSub.q"};

bool hist_in(long value, long high) { return value >= 0 && value <= high; }

// "Group<g>.Item<i>.q<q>" and "NIM<n>.Item<i>.q<q>".
int hist_group_name(const char* name) {
  long f[3] = {0, 0, 0};
  hist_scan_fields(name, "Group", hist_item_q, f);
  if (!hist_in(f[0], 255) || !hist_in(f[1], 63) || !hist_in(f[2], 3)) return -1;
  return hist_make_index(static_cast<int>(f[0]), static_cast<int>(f[1]), static_cast<int>(f[2]));
}

int hist_nim_name(const char* name) {
  long f[3] = {0, 0, 0};
  hist_scan_fields(name, "NIM", hist_item_q, f);
  int base = 0;
  if (!hist_base(NAM_BASE, &base)) return -1;
  long group = f[0] + base;
  if (!hist_in(group, 255) || !hist_in(f[1], 31) || !hist_in(f[2], 3)) return -1;
  return hist_make_index(static_cast<int>(group), static_cast<int>(f[1]), static_cast<int>(f[2]));
}

// "Hist.<hex>", read the way "%x" does; absent digits give 0.
int hist_raw_name(const char* name) {
  const char* p = name + std::strlen("Hist");
  if (*p++ != '.') return 0;
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
  long value = 0;
  for (; std::isxdigit(static_cast<unsigned char>(*p)); p++) {
    int digit = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10);
    if (value <= 0xFFFF) value = value * 16 + digit;
  }
  if (negative) value = -value;
  return hist_in(value, 0xFFFF) ? static_cast<int>(value) : -1;
}

// "ROCO<n>.EndSub.q<q>": group 255, item n.
int hist_roco_name(const char* name) {
  long f[2] = {0, 0};
  hist_scan_fields(name, "ROCO", hist_endsub_q, f);
  if (!hist_in(f[0], 47)) return -1;
  return hist_make_index(TriggerGroup, static_cast<int>(f[0]), static_cast<int>(f[1] & 3));
}

// Detector number after a family prefix. A number is required (a name such
// as "GeX.FT" is not read as detector 0); the scan then skips as many
// characters as the value has digits, so leading zeros leave a digit where
// the "." must stand.
bool hist_family_number(const char*& p, long* n) {
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  const char* digits = p;
  hist_scan_int(digits, n);
  p += *n <= 9 ? 1 : *n <= 99 ? 2 : 3;
  return true;
}

// Group of a numbered family, or -1 (range failure or unreadable base).
long hist_family_group(const HistFamily& family, long n) {
  long group = 0;
  switch (family.rule) {
    case HistGroupRule::Vre:
      return HIST_VRE_GROUP + n / 16;  // only its low 8 bits enter the index
    case HistGroupRule::Ess:
      group = HIST_ESS_GROUP + n;
      break;
    case HistGroupRule::Base: {
      int base = 0;
      if (!hist_base(static_cast<HistBaseId>(family.group), &base)) return -1;
      group = n + base;
      break;
    }
    case HistGroupRule::Fixed:
      group = family.group;
      break;
  }
  return hist_in(group, 255) ? group : -1;
}

int hist_fix_item(const HistFamily& family, int position, long n) {
  int item = family.first + position;
  switch (family.fix) {
    case HistFix::Adc64:
      return item > 63 ? item - 64 : item;
    case HistFix::Adc32:
      return item > 31 ? item - 32 : item;
    case HistFix::Vre:
      return static_cast<int>(n % 16) + 16 * item;
    case HistFix::EvNum:
      return position == static_cast<int>(family.items.size()) - 1 ? HIST_EVNUM_ITEM : item;
    case HistFix::None:
      break;
  }
  return item;
}

// Qualifier after the matched item: nothing, or ".q" and a decimal number
// (low two bits kept). -1 after reporting a format error.
int hist_qualifier(const char* name, const char* rest) {
  if (*rest == '\0') return 0;
  if (rest[0] == '.' && rest[1] == 'q' && std::isdigit(static_cast<unsigned char>(rest[2]))) {
    const char* p = rest + 2;
    int q = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); p++) q = (q * 10 + (*p - '0')) & 0xFFFF;
    if (*p == '\0') return q & 3;
  }
  // The error points past ".q" (or past the one character that is not a ".").
  const char* at = rest + 1;
  if (rest[0] == '.' && rest[1] != '\0') at = rest + 2;
  hist_error("histindex: sasHistIndex - name %s format error at %s", name, at);
  return -1;
}

int hist_family_name(const char* name, const HistFamily& family) {
  const char* p = name + std::strlen(family.prefix);
  long n = 0;
  long group = family.group;
  if (family.rule != HistGroupRule::Fixed) {
    if (!hist_family_number(p, &n)) {
      hist_error("histindex: sasHistIndex - name %s not understood at %s", name, p);
      return -1;
    }
    group = hist_family_group(family, n);
    if (group < 0) return -1;
  }
  if (*p != '.') {
    hist_error("histindex: sasHistIndex - name %s not understood at %s", name, *p ? p + 1 : p);
    return -1;
  }
  const char* text = p + 1;
  int position = -1;
  for (std::size_t i = 0; i < family.items.size() && position < 0; i++)
    if (hist_starts(text, family.items[i])) position = static_cast<int>(i);
  if (position < 0) {
    hist_error("histindex: sasHistIndex - name %s not understood at %s", name, text);
    return -1;
  }
  int item = hist_fix_item(family, position, n);
  int q = 3;
  if (item < family.q3_low || item > family.q3_high) {
    q = hist_qualifier(name, text + std::strlen(family.items[position]));
    if (q < 0) return -1;
  }
  return hist_make_index(static_cast<int>(group), item, q);
}

}  // namespace

int sasHistIndex(const char* name) {
  if (!name) return -1;
  if (hist_starts(name, "Group")) return hist_group_name(name);
  if (hist_starts(name, "NIM")) return hist_nim_name(name);
  if (hist_starts(name, "Hist")) return hist_raw_name(name);
  if (hist_starts(name, "Trig.Start") || hist_starts(name, "Trig.EvNum")) return 0xFFFF;
  if (hist_starts(name, "ROCO")) return hist_roco_name(name);
  for (const HistFamily& family : hist_families)
    if (hist_starts(name, family.prefix)) return hist_family_name(name, family);
  hist_error("histindex: sasHistIndex - name %s not understood", name);
  return -1;
}
