// The reader descriptions qvsetup copies into the monitor configuration.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "setup/tests/installer_test.h"
#include "setup/tests/test_package.h"

namespace qvtest {
namespace {

// Every monitor error ends with status 14. Missing, zero, negative and non-numeric counts fail
// with no reason printed, while 1001 gets a message, so the limit is 1000. Each case gets a fresh
// root, because a failed install still leaves its payload behind.
TEST(InstallerMonitorConfig, CopiesAsManyReaderDescriptionsAsTheNumberSays) {
  struct Case {
    const char* title;
    std::string monitors;  // [MONITOR] and the monitors' sections
    int status;
    std::string reason;  // printed before "Install failure!"
  };
  const std::vector<Case> cases = {
      {"no number", "[MONITOR]\nM\n\n[M]\nreader_name1=R\n", 14, ""},
      {"number 0", "[MONITOR]\nM\n\n[M]\nnumber=0\n", 14, ""},
      {"a number that is no number", "[MONITOR]\nM\n\n[M]\nnumber=x\n", 14, ""},
      {"a negative number", "[MONITOR]\nM\n\n[M]\nnumber=-1\n", 14, ""},
      {"more readers than a monitor may list", "[MONITOR]\nM\n\n[M]\nnumber=1001\n", 14,
       "IniFile monitor number error\n"},
      {"a monitor without its section", "[MONITOR]\nM\n\n[N]\nnumber=1\n", 14, "IniFile find monitor_guid key error\n"},
      {"no monitor", "[MONITOR]\n\n[M]\nnumber=1\n", 14, "IniFile get monitor count error\n"},
      {"2x is read as 2 and copied as it is", "[MONITOR]\nM\n\n[M]\nnumber=2x\ncard_atr2=3B\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ThrowawayRoot root;
    ASSERT_EQ(root.Failure(), "");
    TestPackage package(root);
    package.Write("a", "a");
    package.Write("b", "b");
    package.SetIni(PackageIni("aaaa-1111", "1.0", {"a=1", "b=1"}, c.monitors));
    const ProgramResult run = package.Run();
    EXPECT_EQ(run.status, c.status);
    // The payload is copied before the monitor sections are read, so a monitor error still leaves
    // the files installed but writes no monitor configuration.
    EXPECT_TRUE(Exists("/usr/local/qvsrv/a")) << "the payload is in place either way";
    if (c.status != 0) {
      EXPECT_EQ(run.output, "Start to install ...\n" + c.reason + "Install failure!\n");
      EXPECT_FALSE(Exists("/etc/qvmonitor.cfg"));
      continue;
    }
    // "2x" is copied verbatim as the number yet counts as 2, so ten reader keys follow. Keys
    // missing from install.ini are written bare, and card_atr2=3B keeps its value.
    const std::regex monitor(
        "\\[PRODUCTS\\]\r\naaaa-1111\r\n\r\n\\[aaaa-1111\\]\r\nM=([0-9a-f-]{36})\r\n\r\n\\[\\1\\]\r\nnumber=2x\r\n"
        "reader_name1\r\nreader_count1\r\ncard_atr1\r\natr_mask1\r\nreader_type1\r\n"
        "reader_name2\r\nreader_count2\r\ncard_atr2=3B\r\natr_mask2\r\nreader_type2\r\n\r\n");
    EXPECT_TRUE(std::regex_match(ReadFile("/etc/qvmonitor.cfg"), monitor)) << ReadFile("/etc/qvmonitor.cfg");
  }
}

}  // namespace
}  // namespace qvtest
