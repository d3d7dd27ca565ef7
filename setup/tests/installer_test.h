#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "setup/tests/throwaway_root.h"
#include "tests/support/ipc_isolation.h"

namespace qvtest {

// A test that runs qvsetup in a throwaway root of its own; the FIFO
// directory, semaphore namespace and log file are the test's too.
class InstallerTest : public IsolatedTest {
 protected:
  void SetUp() override { ASSERT_EQ(root_.Failure(), ""); }

  ThrowawayRoot root_;
};

// The permission bits of what is at the path (not following a link); -1
// when there is nothing.
int ModeOf(const std::string& path);
// The target of the symbolic link at the path; empty when it is none.
std::string LinkOf(const std::string& path);
// Whether anything, a dangling link included, is at the path.
bool Exists(const std::string& path);

}  // namespace qvtest
