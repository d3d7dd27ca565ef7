// The lock file beside the pid file: one holder at a time, and nothing but a
// regular file of the daemon's user is ever locked, never truncated.
#include "slotd/start_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using qvtest::ReadFile;
using qvtest::TempDir;
using qvtest::WriteFile;
using Result = StartLock::Result;

// Another local user.
constexpr uid_t kOtherUser = 65534;

TEST(StartLockTest, OneHolderAtATimeAndTheFileStays) {
  TempDir dir;
  const std::string path = StartLock::PathBeside(dir.File("qvslotd.pid"));
  EXPECT_EQ(path, dir.File("qvslotd.pid.lock"));
  const mode_t mask = umask(0);
  {
    StartLock first;
    ASSERT_EQ(first.Take(path), Result::kTaken);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    StartLock second;
    EXPECT_EQ(second.Take(path), Result::kHeldElsewhere);
  }
  umask(mask);
  // The holder gone, the lock is free; the file stays for the next start.
  StartLock next;
  EXPECT_EQ(next.Take(path), Result::kTaken);
}

TEST(StartLockTest, OnlyARegularFileOfThisUserIsLockedAndNothingIsChanged) {
  const struct {
    const char* name;
    std::function<void(const std::string& path, const std::string& other)> make;
    Result result;
  } cases[] = {
      {"a file of ours with content", [](const std::string& path, const std::string&) { WriteFile(path, "kept"); },
       Result::kTaken},
      {"a file of another user",
       [](const std::string& path, const std::string&) {
         WriteFile(path, "theirs");
         ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
       },
       Result::kNotOurs},
      {"a link to a file of ours",
       [](const std::string& path, const std::string& other) {
         WriteFile(other, "target");
         ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
       },
       Result::kNotOurs},
      {"a link to nothing",
       [](const std::string& path, const std::string& other) { ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0); },
       Result::kNotOurs},
      {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       Result::kNotOurs},
      {"a directory", [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       Result::kNotOurs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("qvslotd.pid.lock");
    const std::string other = dir.File("other");
    ASSERT_NO_FATAL_FAILURE(c.make(path, other));
    struct stat before, after;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // A FIFO is never read: the test would wait for a writer.
    const bool regular = S_ISREG(before.st_mode);
    const std::string content = regular ? ReadFile(path) : "";
    StartLock lock;
    EXPECT_EQ(lock.Take(path), c.result);
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    if (regular) {
      EXPECT_EQ(ReadFile(path), content);
    }
    // What a link points to is neither made nor changed.
    const bool linksToFile = std::string(c.name) == "a link to a file of ours";
    EXPECT_EQ(access(other.c_str(), F_OK) == 0, linksToFile);
    if (linksToFile) {
      EXPECT_EQ(ReadFile(other), "target");
    }
  }

  StartLock nowhere;
  EXPECT_EQ(nowhere.Take("/nonexistent-directory/qvslotd.pid.lock"), Result::kFailed);
}

}  // namespace
