// The module's client, command channel and real-file I/O against a real
// qvslotd with the recording fake driver.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/client/commander.h"
#include "p11/client/ipc_client.h"
#include "p11/client/tests/await_call.h"
#include "p11/client/tests/real_daemon.h"
#include "p11/client/tests/test_slot.h"
#include "p11/fat8/tests/memory_token.h"
#include "p11/token/io_command.h"
#include "runtime/env_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"

namespace {


// Each byte is seed + 13·i cut to 8 bits, so seed 1 gives 1, 14, 27, … and seed 2 gives 2, 15, 28,
// …; two seeds one apart differ at every index, which lets a comparison tell the two buffers apart
// anywhere.
std::vector<uint8_t> Filled(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

// Starts the client singleton and connects the shared command channel on top of the real daemon
// the base fixture provides; the server name must be set before Start.
class DaemonClientTest : public RealDaemonTest {
 protected:
  void SetUp() override {
    RealDaemonTest::SetUp();
    // If the base setup failed fatally there is no daemon to reach, so the client is never
    // started.
    if (HasFatalFailure()) return;
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    ASSERT_EQ(0u, IpcClient::GetInstance()->Start());
    channel_.Connect();
  }
  // Stops the client singleton before the base teardown runs, the reverse of SetUp's order.
  void TearDown() override {
    IpcClient::GetInstance()->Stop();
    RealDaemonTest::TearDown();
  }

  // Copies whatever the most recent Exec left in the channel, so it is only meaningful right after
  // an Exec.
  std::vector<uint8_t> Reply() const {
    return std::vector<uint8_t>(channel_.Data(), channel_.Data() + channel_.Length());
  }

  qvCCommander channel_;
};

TEST_F(DaemonClientTest, ConnectsAndReadsSlotListAndEnvironmentRoot) {
  ASSERT_EQ(CMDR_OK, channel_.Exec(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0));
  std::vector<uint32_t> ids;
  // Walks whole entries only: the condition stops before a trailing fragment shorter than one
  // SLOT_LIST_ENTRY.
  for (uint32_t at = 0; at + sizeof(SLOT_LIST_ENTRY) <= channel_.Length(); at += sizeof(SLOT_LIST_ENTRY)) {
    SLOT_LIST_ENTRY entry;
    memcpy(&entry, channel_.Data() + at, sizeof entry);
    ids.push_back(entry.ulSlotId);
  }
  // Both the set of ids and their order must match.
  EXPECT_EQ(ids, (std::vector<uint32_t>{kSlot0, kSlot1}));

  EXPECT_EQ(CMDR_OK, channel_.Exec(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0));

  // A reply packet for a key nobody waits on, planted in our FIFO, is dropped.
  const std::string ownFifo =
      our_test_namespace::IpcDirectory() + "/" + IpcClientFifoName(getpid());
  // A non-blocking open for writing on a FIFO fails when no process has it open for reading, so
  // this assert also shows the client is reading its FIFO.
  const int fd = open(ownFifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // A header-only packet, data length zero, laid out like FakeDaemon::Reply's header; the value in
  // the key position belongs to no pending call.
  const IPC_PACKET_HEADER stray = {static_cast<uint32_t>(getpid()), 0, 0x7FFFFFF0, 0, 0, 0, 0x55};
  ASSERT_EQ(static_cast<ssize_t>(sizeof stray), write(fd, &stray, sizeof stray));
  close(fd);

  // This call must still get its own reply and succeed, so the planted packet cannot have been
  // taken as its answer.
  ASSERT_EQ(CMDR_OK, channel_.Exec(IPC_SLOT_MANAGER_ID, CMD_GET_ENV_ROOT, nullptr, 0));
  const std::string root = daemon_->Root();
  // The reply carries the root path plus its terminating NUL, hence size() + 1.
  EXPECT_EQ(std::vector<uint8_t>(root.c_str(), root.c_str() + root.size() + 1), Reply());
}

// Whole files through the daemon's cache: a request and a reply of several
// packets each; mode 0 keeps what is there, mode 1 replaces it; the private
// file never reaches the cache.
TEST_F(DaemonClientTest, RealFilesAndTheCacheRules) {
  InsertToken();
  CTestSlot slot(kSlot0);
  CIOCommand pub(REAL_FILE_PUBLIC, &slot);
  CIOCommand pri(REAL_FILE_PRIVATE, &slot);
  pub.SetSlotID(kSlot0);
  pri.SetSlotID(kSlot0);

  ASSERT_TRUE(pub.OpenRealFile());
  uint32_t size = 0;
  ASSERT_TRUE(pub.GetRealFileSize(&size));
  EXPECT_EQ(4096u, size);  // the fake driver's file
  std::vector<uint8_t> read(300);
  uint32_t moved = 0;
  // The fake file's byte at offset k is k mod 256, so read[i] is 100 + i wrapped to 8 bits: i =
  // 156 reads offset 256, which is 0.
  ASSERT_TRUE(pub.Read(100, 300, &moved, read.data()));
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(static_cast<uint8_t>(100 + i), read[i]) << i;
  EXPECT_TRUE(pub.Write(0, 5, &moved, read.data()));
  EXPECT_EQ(5u, moved);

  const std::vector<uint8_t> first = Filled(5000, 1);
  const std::vector<uint8_t> second = Filled(5000, 2);
  std::vector<uint8_t> cached(5000);
  uint16_t got = 0;
  // Nothing is cached under id 0x21 yet, so the read misses.
  EXPECT_FALSE(pub.CacheRead(REAL_FILE_PUBLIC, 0x21, 5000, &got, cached.data()));
  EXPECT_TRUE(pub.CacheWrite(REAL_FILE_PUBLIC, 0x21, 5000, first.data(), CacheMode::kKeep));
  // kKeep leaves the existing entry alone, so the later read must return `first`, not `second`.
  EXPECT_TRUE(pub.CacheWrite(REAL_FILE_PUBLIC, 0x21, 5000, second.data(), CacheMode::kKeep));
  ASSERT_TRUE(pub.CacheRead(REAL_FILE_PUBLIC, 0x21, 5000, &got, cached.data()));
  EXPECT_EQ(5000, got);
  EXPECT_EQ(first, cached);
  // kReplace overwrites the 5000-byte entry with a 10-byte one.
  EXPECT_TRUE(pub.CacheWrite(REAL_FILE_PUBLIC, 0x21, 10, second.data(), CacheMode::kReplace));
  // Asking for 16 bytes of a 10-byte entry still reports 16 got; the check below expects bytes 10
  // to 15 to be zero.
  ASSERT_TRUE(pub.CacheRead(REAL_FILE_PUBLIC, 0x21, 16, &got, cached.data()));
  EXPECT_EQ(16, got);
  std::vector<uint8_t> expected(second.begin(), second.begin() + 10);
  expected.resize(16);
  EXPECT_EQ(expected, std::vector<uint8_t>(cached.begin(), cached.begin() + 16));

  EXPECT_TRUE(pri.CacheWrite(REAL_FILE_PRIVATE, 0x22, 10, first.data(), CacheMode::kReplace));
  const CACHE_READ_REQUEST request = {REAL_FILE_PRIVATE, 0x22, 10};
  // A raw request built here is used instead of CIOCommand so the check does not rely on
  // CacheRead: the command succeeds, but an empty reply means nothing was stored for the private
  // file.
  ASSERT_EQ(CMDR_OK, channel_.Exec(kSlot0, CMD_READ_CACHE, &request, sizeof request));
  EXPECT_EQ(0u, channel_.Length());
}

// The in-memory token the FAT8 and token tests run on caches as the daemon
// does: the same cache writes and reads through it and through the daemon
// give the same answers.
TEST_F(DaemonClientTest, TheInMemoryTokenCachesAsTheDaemonDoes) {
  InsertToken();
  struct Step {
    const char* what;
    bool write;
    uint8_t index;
    uint32_t id;
    std::vector<uint8_t> data;  // written; or read: as many bytes asked for
    CacheMode mode;
  };
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  const Step steps[] = {
      {"miss", false, REAL_FILE_PUBLIC, 0x21, std::vector<uint8_t>(4), CacheMode::kKeep},
      {"an empty file", true, REAL_FILE_PUBLIC, 0x21, {}, CacheMode::kKeep},
      {"the empty entry, padded", false, REAL_FILE_PUBLIC, 0x21, std::vector<uint8_t>(4), CacheMode::kKeep},
      {"nothing asked", false, REAL_FILE_PUBLIC, 0x21, {}, CacheMode::kKeep},
      {"kept", true, REAL_FILE_PUBLIC, 0x21, abc, CacheMode::kKeep},
      {"still empty", false, REAL_FILE_PUBLIC, 0x21, std::vector<uint8_t>(2), CacheMode::kKeep},
      {"replaced", true, REAL_FILE_PUBLIC, 0x21, abc, CacheMode::kReplace},
      {"cut", false, REAL_FILE_PUBLIC, 0x21, std::vector<uint8_t>(2), CacheMode::kKeep},
      {"padded", false, REAL_FILE_PUBLIC, 0x21, std::vector<uint8_t>(5), CacheMode::kKeep},
      {"not stored", false, REAL_FILE_PUBLIC, 0x22, std::vector<uint8_t>(3), CacheMode::kKeep},
      {"private", true, REAL_FILE_PRIVATE, 0x21, abc, CacheMode::kReplace},
      {"never read", false, REAL_FILE_PRIVATE, 0x21, std::vector<uint8_t>(3), CacheMode::kKeep},
  };
  // What each step answers: its result, and what a read got.
  const auto run = [&steps](CIOWrapper& io) {
    std::vector<std::string> answers;
    for (const Step& step : steps) {
      // A read gets a zeroed buffer of the asked size; a write sends the step's bytes as they are.
      std::vector<uint8_t> bytes = step.data;
      uint16_t got = 0;
      const bool ok = step.write ? io.CacheWrite(step.index, step.id, static_cast<uint32_t>(bytes.size()),
                                                 bytes.data(), step.mode)
                                 : io.CacheRead(step.index, step.id, static_cast<uint32_t>(bytes.size()), &got,
                                                bytes.data());
      std::string answer = std::string(step.what) + (ok ? ": true" : ": false");
      // The raw bytes are appended, NULs included, so zero padding is compared as well as the
      // count.
      if (!step.write) answer += " " + std::to_string(got) + " " + std::string(bytes.begin(), bytes.end());
      answers.push_back(answer);
    }
    return answers;
  };
  CTestSlot slot(kSlot0);
  CIOCommand daemon(REAL_FILE_PUBLIC, &slot);
  daemon.SetSlotID(kSlot0);
  CMemoryToken token(4096, 4096);
  CMemoryRealFile memory(token, REAL_FILE_PUBLIC);
  // Only equality is checked, so the daemon's answers at each step define what the in-memory token
  // must return.
  EXPECT_EQ(run(memory), run(daemon));
}

// The daemon dies while a call waits in the driver: the call fails instead of
// hanging, the next one finds no reader, and the broken pipe does not kill
// the application.
TEST_F(DaemonClientTest, DaemonKilledMidCallIsAnErrorNotAHangOrASignal) {
  InsertToken();
  // An empty hold file lets HoldReached report that the lock call got as far as the driver, as the
  // failure message below says.
  qvtest::WriteFile(HoldFile(), "");
  // The call runs on its own thread so the test can kill the daemon while it is still waiting.
  auto call = std::async(std::launch::async,
                         [this] { return channel_.Exec(kSlot0, CMD_LOCK_TOKEN, nullptr, 0); });
  EXPECT_TRUE(qvtest::WaitUntil([this] { return HoldReached(); })) << "the call never reached the driver";
  // SIGKILL gives the daemon no chance to answer the pending call.
  ASSERT_EQ(0, kill(daemon_->Pid(), SIGKILL));
  EXPECT_EQ(qvCCommander::EXEC_FAILED, AwaitCall(call));
  // With the daemon gone, nothing reads its FIFO, so a fresh call must fail too.
  EXPECT_EQ(qvCCommander::EXEC_FAILED, channel_.Exec(kSlot0, CMD_UNLOCK_TOKEN, nullptr, 0));

  struct sigaction action;
  // With a null new action, sigaction only reads the current disposition; SIGPIPE must still be
  // default, not ignored.
  ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &action));
  EXPECT_EQ(SIG_DFL, action.sa_handler);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was raised while blocked would show here as pending; an unblocked one would
  // have ended the process under the default action.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
