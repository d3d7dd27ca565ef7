// The environment root and the driver and plug-in configurations built from
// the library links under it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "slotd/env_op.h"
#include "tests/support/temp_dir.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // path, "1" or "0"

class EnvOpTest : public ::testing::Test {
 protected:
  // Each test gets a tsp directory, a regular file to link to and a directory, and points the
  // singleton at its fresh root; env_ is shared across tests, so the root must be set every time.
  void SetUp() override {
    mkdir(root_.File("tsp").c_str(), 0755);
    qvtest::WriteFile(root_.File("lib.bin"), "not really a library");
    mkdir(root_.File("adir").c_str(), 0755);
    ASSERT_TRUE(env_->SetEnvRoot(root_.Path().c_str()));
  }

  std::string Tsp(const std::string& name) const { return root_.Path() + "/tsp/" + name; }
  void Link(const std::string& name, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), Tsp(name).c_str()), 0) << name;
  }

  // Lists the first section's values as name/value pairs in the config's own order; a null config
  // gives an empty list.
  static Entries Read(CIniFile* config) {
    Entries entries;
    if (config == nullptr) return entries;
    for (int i = 0; i < config->ValueCount(0); ++i)
      entries.emplace_back(config->ValueName(0, i), config->GetValue(0, i, ""));
    return entries;
  }

  qvtest::TempDir root_;
  CqvEnvOp* env_ = CqvEnvOp::GetInstance();
};

// Only links named *.so whose target is a regular file are listed, ordered by path (a.so before
// b.so although b.so was linked first); the plain file, the dangling link, the link to a
// directory, f.so.1 and h.bin are all left out.
TEST_F(EnvOpTest, OnlyLibraryLinksToRegularFilesQualify) {
  Link("b.so", root_.File("lib.bin"));
  Link("a.so", root_.File("lib.bin"));
  qvtest::WriteFile(Tsp("c.so"), "plain file");
  Link("d.so", root_.File("missing"));
  Link("e.so", root_.File("adir"));
  Link("f.so.1", root_.File("lib.bin"));
  Link("g.sox.so", root_.File("lib.bin"));
  Link("h.bin", root_.File("lib.bin"));

  CIniFile* config = env_->GetTspConfig();
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->GetSectionCount(), 1);
  EXPECT_EQ(config->SectionName(0), "TSP configuration file");
  EXPECT_EQ(Read(config), (Entries{{Tsp("a.so"), "1"}, {Tsp("b.so"), "1"}}));
}

// a.so is switched to 0; b.so written with /./ matches nothing and stays 1; c.so's later 2
// overrides its 0 and reads back as 1; the [later] section's b.so=0 is ignored.
TEST_F(EnvOpTest, TheConfFileSwitchesLinksByTheirFullPath) {
  Link("a.so", root_.File("lib.bin"));
  Link("b.so", root_.File("lib.bin"));
  Link("c.so", root_.File("lib.bin"));
  // Only the first section counts; a path spelled another way matches nothing;
  // a later line for the same path wins.
  qvtest::WriteFile(Tsp("tsp.conf"), "[any]\n" + Tsp("a.so") + "=0\n" + root_.Path() +
                                         "/./tsp/b.so=0\n" + Tsp("c.so") + "=0\n" + Tsp("c.so") +
                                         "=2\n[later]\n" + Tsp("b.so") + "=0\n");
  EXPECT_EQ(Read(env_->GetTspConfig()),
            (Entries{{Tsp("a.so"), "0"}, {Tsp("b.so"), "1"}, {Tsp("c.so"), "1"}}));
}

// Without the slotmon directory no config is built at all, not even an empty one.
TEST_F(EnvOpTest, SlotMonitorConfigNeedsItsDirectory) {
  EXPECT_EQ(env_->GetSlotMonitorConfig(), nullptr);
  mkdir(root_.File("slotmon").c_str(), 0755);
  ASSERT_EQ(symlink(root_.File("lib.bin").c_str(), root_.File("slotmon/kx.so").c_str()), 0);
  CIniFile* config = env_->GetSlotMonitorConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->SectionName(0), "Slot monitor configuration file");
  EXPECT_EQ(Read(config), (Entries{{root_.Path() + "/slotmon/kx.so", "1"}}));
}

// SetEnvRoot resolves "x" against the current directory even though x does not exist, rejects
// null, and building a config afterwards leaves the process's working directory unchanged.
TEST_F(EnvOpTest, RelativeRootIsMadeAbsoluteAndTheWorkingDirectoryStays) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_TRUE(env_->SetEnvRoot("x"));
  EXPECT_EQ(std::string(env_->GetEnvRoot()), std::string(cwd) + "/x");
  EXPECT_FALSE(env_->SetEnvRoot(nullptr));

  ASSERT_TRUE(env_->SetEnvRoot(root_.Path().c_str()));
  ASSERT_NE(env_->GetTspConfig(), nullptr);
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, cwd);
}

}  // namespace
