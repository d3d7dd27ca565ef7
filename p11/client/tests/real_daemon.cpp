/*
 * Runs a real qvslotd for each test with the fake driver and the slot-monitor plug-in, and steers
 * the plug-in through a FIFO whose path reaches it by environment variable. InsertToken writes a
 * command to that FIFO and then polls the daemon's slot list until the first entry shows a token.
 * HoldReached looks for the marker file the fake driver makes in the isolation directory.
 * InsertToken and TearDown both depend on the descriptors and daemon that SetUp creates.
 */
#include "p11/client/tests/real_daemon.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "tests/support/raw_ipc_client.h"

void RealDaemonTest::SetUp() {
  control_ = isolation_.Dir() + "/slotmon-control";
  ASSERT_EQ(0, mkfifo(control_.c_str(), 0600));
  // Both ends of our own: commands can be written before the plug-in reads.
  controlReader_ = open(control_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A nonblocking write-only open of a FIFO fails when no reader is open, so the reader must be
  // opened on the line before.
  controlWriter_ = open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  daemon_ = std::make_unique<qvtest::DaemonProcess>(QVSLOTD_PATH);
  daemon_->AddDriver("fake.so", FAKE_TSP_PATH);
  daemon_->AddPlugin("mon.so", TEST_SLOTMON_PATH);
  daemon_->SetEnv("QV_TEST_SLOTMON_CONTROL", control_);
  daemon_->SetEnv("FAKE_TSP_HOLD_DIR", isolation_.Dir());
  daemon_->Start();
  ASSERT_TRUE(daemon_->WaitUntilAnswers()) << daemon_->Output();
}

void RealDaemonTest::TearDown() {
  // The hold file goes before the daemon is destroyed, so the driver stops holding lock requests
  // that would otherwise keep shutdown waiting.
  unlink(HoldFile().c_str());
  daemon_.reset();
  close(controlWriter_);
  close(controlReader_);
}

void RealDaemonTest::InsertToken() {
  // The fake driver's token type, then the device id "005" NUL "001".
  const std::string line = "insert 0 003B11229999 005\\0001\n";
  ASSERT_EQ(static_cast<ssize_t>(line.size()), write(controlWriter_, line.data(), line.size()));
  qvtest::RawIpcClient probe(0x7FFF0001);
  // 4000 tries of about 5 ms each allow roughly 20 seconds for the plug-in and daemon to bind the
  // token.
  for (int tries = 0; tries < 4000; ++tries) {
    qvtest::RawIpcClient::Message reply;
    ASSERT_TRUE(probe.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
    SLOT_LIST_ENTRY first;
    // The reply must carry at least one whole entry; only the first entry, the first reader, is
    // checked.
    ASSERT_GE(reply.data.size(), sizeof first);
    memcpy(&first, reply.data.data(), sizeof first);
    if (first.ucTokenPresent == 1) return;
    usleep(5000);
  }
  FAIL() << "the daemon did not bind the token";
}

bool RealDaemonTest::HoldReached() const {
  struct stat st;
  return stat((isolation_.Dir() + "/held").c_str(), &st) == 0;
}
