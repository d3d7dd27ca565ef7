// The key-maintenance key file: where it is, and what makes it unusable.
#include "tsp/key_maintain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "tsp/driver_settings.h"

namespace {

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.File("conf").c_str(), 0700), 0);
    // The path is computed from root_, which is dir_'s path; the conf directory was just made
    // under it.
    path_ = KeyMaintainPath(root_);
  }
  void Write(const std::string& text, mode_t mode, uid_t owner) {
    // Unlinking first gives each case a new file, so the content, mode and owner are exactly those
    // of the case.
    unlink(path_.c_str());
    std::ofstream(path_) << text;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    // A group id of -1 leaves the file's group unchanged.
    ASSERT_EQ(chown(path_.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }

  qvtest::TempDir dir_;
  const std::string root_ = dir_.Path();
  std::string path_;
};

TEST_F(KeyFile, ReadsThirtyTwoHexDigitsUnderTheEnvironmentRoot) {
  Write("00112233445566778899aabbccddeeff\n", 0600, geteuid());
  tsp::SetEnvRoot(root_);
  KeyMaintain key;
  ASSERT_TRUE(key.Load());
  EXPECT_EQ(key.Bytes()[0], 0x00);
  EXPECT_EQ(key.Bytes()[10], 0xAA);
  EXPECT_EQ(key.Bytes()[15], 0xFF);
  // The root is reset so later tests start from the built-in one.
  tsp::SetEnvRoot("");
}

TEST_F(KeyFile, EmptyEnvironmentRootMeansTheBuiltInRoot) {
  tsp::SetEnvRoot("");
  EXPECT_EQ(tsp::GetInstallRoot(), "/usr/local/okyra_qv");
}

TEST_F(KeyFile, RefusesUnsafeOrMalformedFiles) {
  const uid_t me = geteuid();
  // me + 1 is only used when the process runs as root, since only root can give a file away.
  const uid_t another = me + 1;  // neither root nor this process's user
  struct Case { const char* text; mode_t mode; uid_t owner; bool ok; };
  const Case cases[] = {
      {"00112233445566778899AABBCCDDEEFF", 0600, me, true},
      {"00112233445566778899AABBCCDDEEFF", 0400, me, true},
      {"00112233445566778899AABBCCDDEEFF", 0640, me, false},  // group may read
      {"00112233445566778899AABBCCDDEEFF", 0604, me, false},  // others may read
      {"00112233445566778899AABBCCDDEEFF", 0600, another, false},  // another user's
      {"00112233445566778899AABBCCDDEEF", 0600, me, false},   // 31 digits
      {"00112233445566778899AABBCCDDEEFF0", 0600, me, false}, // 33 digits
      {"00112233445566778899AABBCCDDEEFG", 0600, me, false},  // not hex
      {"00112233445566778899AABBCCDDEEFF\n\n", 0600, me, false},
  };
  for (const Case& c : cases) {
    // Only root can give a file away.
    if (c.owner != me && me != 0) continue;
    Write(c.text, c.mode, c.owner);
    KeyMaintain key;
    EXPECT_EQ(key.LoadFrom(path_), c.ok) << c.text << " mode " << std::oct << c.mode << std::dec << " owner "
                                         << c.owner;
  }
  unlink(path_.c_str());
  KeyMaintain missing;
  EXPECT_FALSE(missing.LoadFrom(path_));
  // A symbolic link is not followed.
  const std::string target = root_ + "/conf/real.key";
  std::ofstream(target) << "00112233445566778899AABBCCDDEEFF";
  chmod(target.c_str(), 0600);
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  KeyMaintain linked;
  EXPECT_FALSE(linked.LoadFrom(path_));
  unlink(target.c_str());
}

}  // namespace
