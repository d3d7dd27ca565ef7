// The real qvslotd, driver and slot-monitor plug-in over a virtual token
// whose card never answers (busy for ever): a driver call on it waits for
// the driver's whole busy time-out, minutes. A start that fails past its
// checks, and a stop, end within seconds all the same.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"
#include "tests/support/token_stack.h"
#include "vtoken/fault.h"
#include "vtoken/token_directory.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvtest::RawIpcClient;
using qvtest::TokenStack;

const char kToken[] = "stuck";
// Far below the driver's busy time-out, above the daemon's shutdown limit.
constexpr std::chrono::seconds kFewSeconds{10};

class StuckCard : public qvtest::IsolatedTest {
 protected:
  StuckCard() { stack_.CreateToken(kToken, "1234", "12345678", {1, 2, 3, 4, 5, 6, 7, 8}); }

  // The card holds the next command it gets busy for ever.
  void ArmBusyForever() {
    Tokens().update(kToken,
                    [](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault("busy:forever")); });
  }
  // Whether a command has met the fault: the card is busy for ever now.
  bool CardIsStuck() { return Tokens().read(kToken).faults.empty(); }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  static void Register(RawIpcClient& client) {
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0, &reply));
    ASSERT_EQ(reply.head.ulCode, CMDR_OK);
  }

  // SIGTERM while a thread of the daemon waits for the stuck card: the
  // registered listener is told, the pid file and the FIFO go, and the
  // daemon exits with status 1 within seconds, saying that it ended without
  // its shutdown.
  void ExpectPromptEndAtSigterm(RawIpcClient& listener) {
    qvtest::DaemonProcess& daemon = stack_.Daemon();
    const Clock::time_point signalled = Clock::now();
    EXPECT_EQ(daemon.Stop(SIGTERM), 1);
    EXPECT_LT(Clock::now() - signalled, kFewSeconds);
    EXPECT_NE(daemon.Output().find("The shutdown did not finish within 5 s"), std::string::npos) << daemon.Output();
    IPC_PACKET_HEADER head;
    std::vector<uint8_t> payload;
    // A listener that joined while the token was being bound may first hear
    // of its insertion.
    do {
      ASSERT_TRUE(listener.RecvPacket(&head, &payload)) << "no shutdown notice";
    } while (head.ulCode == NOTIFY_TOKEN_INSERTED);
    EXPECT_EQ(head.ulCode, NOTIFY_DAEMON_SHUTDOWN);
    EXPECT_EQ(qvtest::DescribeEntry(daemon.PidFile()), daemon.PidFile() + ": absent\n");
    EXPECT_EQ(qvtest::DescribeEntry(RawIpcClient::DaemonFifoPath()), RawIpcClient::DaemonFifoPath() + ": absent\n");
  }

  TokenStack stack_;
};

// A FIFO that a process reads stands at the daemon FIFO's name (a daemon
// serves there, for the start), so the start fails, before it binds the
// token: the card gets no command. The starter (in the
// background, as the service script starts it) says why within 30 s, no
// daemon of it remains, and the next start serves the token while its
// binding waits for the card.
TEST_F(StuckCard, AStartThatFailsPastItsChecksEndsWithItsReasonAndTheNextServes) {
  const std::string fifo = RawIpcClient::DaemonFifoPath();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0622), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ArmBusyForever();
  qvtest::DaemonProcess& daemon = stack_.Daemon();
  const Clock::time_point started = Clock::now();
  daemon.Start({"-r"});
  EXPECT_EQ(daemon.Wait(), 255);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  EXPECT_NE(daemon.Output().find("qvslotd did not start"), std::string::npos) << daemon.Output();
  EXPECT_FALSE(CardIsStuck()) << "the failed start reached the card";
  const std::vector<pid_t> left = qvtest::ProcessesHoldingOpen(daemon.PidFile() + ".lock");
  EXPECT_EQ(left, std::vector<pid_t>{});
  for (const pid_t pid : left) kill(pid, SIGKILL);
  EXPECT_EQ(qvtest::DescribeEntry(daemon.PidFile()), daemon.PidFile() + ": absent\n");

  close(reader);
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_TRUE(stack_.Start()) << daemon.Output();
  EXPECT_TRUE(stack_.WaitForToken(TokenStack::kSlot0, true));
  EXPECT_TRUE(qvtest::WaitUntil([&] { return CardIsStuck(); })) << "the binding never reached the card";
}

// SIGTERM while a slot worker waits for the stuck card: the clients are
// told, the pid file and the FIFO go, and the daemon exits with status 1
// within seconds, saying that it ended without its shutdown.
TEST_F(StuckCard, SigtermWhileACardIsStuckEndsTheDaemonWithinSeconds) {
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  ASSERT_TRUE(stack_.WaitForToken(TokenStack::kSlot0, true));
  RawIpcClient listener(0x5101);
  Register(listener);
  RawIpcClient caller(0x5102);
  const std::vector<uint8_t> length = qvtest::U32(8);
  // A first draw answers once the token is bound.
  RawIpcClient::Message reply;
  ASSERT_TRUE(caller.Call(TokenStack::kSlot0, CMD_GEN_RANDOM, length.data(), 4, &reply));
  ASSERT_EQ(reply.head.ulCode, CMDR_OK);

  ArmBusyForever();
  ASSERT_TRUE(caller.SendRequest(TokenStack::kSlot0, CMD_GEN_RANDOM, length.data(), 4));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return CardIsStuck(); })) << "the request never reached the card";
  ExpectPromptEndAtSigterm(listener);
}

// The same while the monitor thread binds the token the daemon found at its
// start, and waits for the card.
TEST_F(StuckCard, SigtermWhileATokenIsBoundOnAStuckCardEndsTheDaemonWithinSeconds) {
  ArmBusyForever();
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  RawIpcClient listener(0x5103);
  Register(listener);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return CardIsStuck(); })) << "the binding never reached the card";
  ExpectPromptEndAtSigterm(listener);
}

}  // namespace
