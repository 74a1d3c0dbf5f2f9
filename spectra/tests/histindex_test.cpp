// Spectrum name index: the name grammar, every family's group rule and item
// fixes, the base NetVars and the three error messages.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "netvar/netVar.h"
#include "spectra/histindex.h"
#include "testkit/testkit.h"

namespace {

// A name and the index expected for it; -1 means refused.
struct IndexCase {
  const char* name;
  int index;
};

void expect_indices(std::initializer_list<IndexCase> cases) {
  // The name is added to the failure message so that a failing case can be told apart from the
  // rest of the list.
  for (const IndexCase& c : cases) EXPECT_EQ(sasHistIndex(c.name), c.index) << c.name;
}

std::string logger_contents() {
  // Reads the file logger in the test directory, where the refusal messages are also expected to
  // be logged.
  std::ifstream in(testkit_dir() + "/logger", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HistIndex, NamesWithEveryBaseZero) {
  // The low byte is the group (detector number plus its family base, or a fixed value such as 0xFF
  // for Trig). The high byte is the item plus the qualifier shifted left by 6: Group3.Item5.q2
  // gives 5 + 0x80 = 0x85 and group 3, so 0x8503. Items stop at 63, qualifiers at 3 and groups at
  // 255. Hist.<hex> is the index itself, up to 0xFFFF.
  expect_indices({
      {"Ge5.20MeV", 0x0005},
      {"Ge5.CO.q2", 0x8305},
      {"Ge12.FT", 0x020C},
      {"BGO5.TAC", 0xC505},
      {"Clover3.BGO.Energy", 0xC403},
      {"Clover3.GeB.4MeV.q1", 0x4D03},
      {"Clover3.RdOut.EvNum", 0x3E03},
      {"Clover3.Not used", 0x0703},
      {"ClusterGe2.GIR.EvNum", 0x3E02},
      {"ClusterGe2.GeG.FT", 0x1402},
      {"ClusterBGO2.GIR.EvNum", 0xFD02},
      {"ClusterBGO2.BGOR.TAC", 0xFC02},
      {"QDC6414V7.Adc0", 0x0007},
      {"QDC6414V7.Adc63", 0x3F07},
      {"ADC6414V7.Adc10", 0x0A07},
      {"ADC3214V1.Adc9", 0x0901},
      {"TDR32V1.Adc31", 0x1F01},
      {"TDC3214V1.Adc1", 0x0101},
      {"QDC3214V1.Adc12", 0x0C01},
      {"Trig.FTVal", 0xF0FF},
      {"Trig.TAC", 0xF5FF},
      {"Trig.Start", 0xFFFF},
      {"Trig.EvNum", 0xFFFF},
      {"TriggerMK2.GIR.EvNum", 0x3EF6},
      {"TriggerMK2.RTC_W2.q1", 0x4AF6},
      {"FVI.GIR.EvNum", 0x3EF5},
      {"VRE17.EndSub", 0x31F9},
      {"VRE3.StartSub.q1", 0x43F8},
      {"ESS2.TDC.QB", 0x0382},
      {"ESS2.TDC", 0x0682},
      {"ESS2.GIR.EvNum", 0x3E82},
      {"Icare1.Adc0", 0x0101},
      {"GOCCE1.XtalD.Seg3.Time", 0x1F01},
      {"GOCCE1.GIR.EvNum", 0x3E01},
      {"Saphir4.Timing", 0x0104},
      {"CsI4.GIR.EvNum", 0x3E04},
      {"HRGe8x4.D.TAC", 0x0B04},
      {"ECC4.EVRI.EvNum", 0x3E04},
      {"TGIR4.Item6", 0x0604},
      {"BgoBall4.TAC", 0xC204},
      {"Demon4.Time", 0xC304},
      {"Diamant4.ID.q3", 0xC104},
      {"Nwall4.qvc", 0x0204},
      {"Euclides4.d.TAC", 0x0F04},
      {"Ge5.FT.q6", 0x8205},  // only the qualifier's low two bits are kept
      {"Group3.Item5.q2", 0x8503},
      {"Group3", 0x0003},
      {"Group300.Item1", -1},
      {"Group3.Item64", -1},
      {"Group3.Item1.q4", -1},
      {"NIM2.Item31.q3", 0xDF02},
      {"NIM2.Item32", -1},
      {"Hist.1a2b", 0x1A2B},
      {"Hist.10000", -1},
      {"Hist.ffff", 0xFFFF},
      {"ROCO47.EndSub.q1", 0x6FFF},
      {"ROCO48.EndSub.q0", -1},
      {"Ge256.FT", -1},
      {"ESS128.TDC", -1},
  });
}

TEST(HistIndex, UnderstoodAndFormatErrorsAreReportedAndLogged) {
  struct ErrorCase {
    const char* name;
    const char* message;
  };
  // "not understood at" is followed by the rest of the name from where the family, number or item
  // could not be read. "format error at" is used when a known item is followed by a bad tail. Each
  // message goes to stdout as a whole line.
  const ErrorCase cases[] = {
      {"Ge1x", "histindex: sasHistIndex - name Ge1x not understood at \n"},
      {"Ge1.FOO", "histindex: sasHistIndex - name Ge1.FOO not understood at FOO\n"},
      {"Ge1.FT.x", "histindex: sasHistIndex - name Ge1.FT.x format error at \n"},
      {"Ge1.FT.qx", "histindex: sasHistIndex - name Ge1.FT.qx format error at x\n"},
      {"Ge1.FTab", "histindex: sasHistIndex - name Ge1.FTab format error at b\n"},
      {"Ge05.FT", "histindex: sasHistIndex - name Ge05.FT not understood at .FT\n"},
      {"Banana", "histindex: sasHistIndex - name Banana not understood\n"},
      {"Trig.Nothing", "histindex: sasHistIndex - name Trig.Nothing not understood at Nothing\n"},
  };
  for (const ErrorCase& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(sasHistIndex(c.name), -1) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.name;
  }
  // Only the two messages sought are checked in the log.
  std::string logged = logger_contents();
  EXPECT_NE(logged.find("histindex: sasHistIndex - name Banana not understood"), std::string::npos);
  EXPECT_NE(logged.find("histindex: sasHistIndex - name Ge1.FT.x format error at "), std::string::npos);
}

TEST(HistIndex, RangeFailuresAreQuiet) {
  testing::internal::CaptureStdout();
  // Numbers out of range are refused with -1 and print nothing.
  for (const char* name : {"Group300.Item1", "NIM2.Item32", "Hist.10000", "ROCO48.EndSub.q0", "Ge300.FT"})
    EXPECT_EQ(sasHistIndex(name), -1) << name;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(HistIndex, GeBase200ShiftsGroupsUpTo255) {
  // GeBase 200 puts Ge55 at group 255 (0xFF) and refuses Ge56 at 256. BGO0 and Ge0 both get group
  // 0xC8, so BGO takes its base from GeBase too.
  ASSERT_EQ(assignNetInt("GeBase", 0, 1, 200), 0);
  expect_indices({{"Ge55.FT", 0x02FF}, {"Ge56.FT", -1}, {"BGO0.Energy", 0xC4C8}, {"Ge0.20MeV", 0x00C8}});
}

TEST(HistIndex, ZeroBaseIsReadAgainNonZeroBaseIsKept) {
  // While CloverBase is 0 it is read again on each call. Once it is 10, Clover1 goes to group 1 +
  // 10 = 0x0B, and that value is kept after CloverBase is changed to 20.
  EXPECT_EQ(sasHistIndex("Clover1.GeA.20MeV"), 0x0801);
  ASSERT_EQ(assignNetInt("CloverBase", 0, 1, 10), 0);
  EXPECT_EQ(sasHistIndex("Clover1.GeA.20MeV"), 0x080B);
  ASSERT_EQ(assignNetInt("CloverBase", 0, 1, 20), 0);
  EXPECT_EQ(sasHistIndex("Clover1.GeA.20MeV"), 0x080B);
}

TEST(HistIndex, NimUsesNamBase) {
  // NAMBase 250 gives NIM5 group 255. NIM6 would be 256 and is refused.
  ASSERT_EQ(assignNetInt("NAMBase", 0, 1, 250), 0);
  expect_indices({{"NIM5.Item1", 0x01FF}, {"NIM6.Item1", -1}});
}

// Names that the plain scan would misread: a missing detector number must
// not become detector 0, a name that ends early must not be read past its
// end, and negative fields must not wrap into valid groups.
TEST(HistIndex, MalformedNamesAreRefused) {
  struct ErrorCase {
    const char* name;
    const char* message;
  };
  // An empty message means the name is refused quietly, as out-of-range names are. A number too
  // large for the group is refused the same way.
  const ErrorCase cases[] = {
      {"GeX.FT", "histindex: sasHistIndex - name GeX.FT not understood at X.FT\n"},
      {"Ge", "histindex: sasHistIndex - name Ge not understood at \n"},
      {"Ge5", "histindex: sasHistIndex - name Ge5 not understood at \n"},
      {"Ge5.FT.", "histindex: sasHistIndex - name Ge5.FT. format error at \n"},
      {"Ge5.FT.q2x", "histindex: sasHistIndex - name Ge5.FT.q2x format error at 2x\n"},
      {"Group-1.Item2", ""},
      {"NIM-3.Item1", ""},
      {"Group1.Item-1", ""},
      {"ROCO-1.EndSub.q0", ""},
      {"Hist.-1", ""},
      {"Group99999999999999999999", ""},
  };
  for (const ErrorCase& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(sasHistIndex(c.name), -1) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.name;
  }
}

}  // namespace
