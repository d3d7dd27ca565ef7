// Tokens pulled out and plugged in again, over and over, through the real
// daemon, driver and slot-monitor plug-in on virtual tokens: after every
// step each token in is served under its lock, and the daemon holds what it
// held after the first plug, no more (the semaphore sets of the test's own
// IPC namespace, its threads and its open descriptors). A start with -r
// clears the per-device sets a killed run left, and leaves alone sets of
// other owners or modes whose names match.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "library_interfaces/tsp_interface.h"
#include "runtime/process_mutex.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/own_ipc_namespace.h"
#include "tests/support/printed_seed.h"
#include "tests/support/process_holdings.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"
#include "tests/support/token_stack.h"
#include "vtoken/token_directory.h"

namespace {

using our_test_namespace::CProcessMutex;
using our_test_namespace::PMUTEX_OK;
using qvtest::RawIpcClient;
using qvtest::TokenStack;
using qvtest::WaitUntil;

constexpr unsigned kReaders = 2;
constexpr int kSteps = 50;

// What the daemon holds that a token plugged in adds to: the semaphore sets
// of the IPC namespace (the test's own), its threads and its descriptors.
struct Holdings {
  int sets = 0;
  int threads = 0;
  int descriptors = 0;
  bool operator==(const Holdings& other) const {
    return sets == other.sets && threads == other.threads && descriptors == other.descriptors;
  }
};

std::ostream& operator<<(std::ostream& out, const Holdings& h) {
  return out << h.sets << " sets, " << h.threads << " threads, " << h.descriptors << " descriptors";
}

Holdings HoldingsOf(pid_t daemon) {
  return {qvtest::SemaphoreSetsInNamespace(), qvtest::ThreadsOf(daemon), qvtest::DescriptorsOf(daemon)};
}

// The device lock name of a token's USB identity: its device number, then
// its bus.
std::string DeviceSetName(const vtoken::UsbIdentity& usb) {
  char name[16];
  std::snprintf(name, sizeof name, "%03u:%03u", usb.address, usb.bus);
  return name;
}

class Replugs : public qvtest::IsolatedTest {
 protected:
  // Every set the daemon, its driver and the test make lives in an IPC
  // namespace of the test process's own, which the daemon inherits: all of
  // them can be counted, and they go with the process.
  Replugs()
      : inOwnNamespace_(qvtest::EnterOwnIpcNamespace()),
        stack_(kReaders),
        client_(0x7E200000u | (getpid() & 0xFFFFF)) {}

  void SetUp() override { ASSERT_TRUE(inOwnNamespace_) << "the test runs as root, in an IPC namespace of its own"; }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  std::array<uint8_t, 8> Serial(int token) { return {0x52, 0x45, 0x50, 0x4C, 0x55, 0x47, 0x00, uint8_t(token)}; }

  // The serial numbers of the tokens the daemon serves, sorted: for each
  // slot that lists a token, its lock taken, the serial read and the lock
  // given back; empty text for a slot that lists one it does not serve.
  std::vector<std::string> Served() {
    std::vector<std::string> served;
    RawIpcClient::Message list;
    if (!client_.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &list)) return {"no slot list"};
    for (size_t at = 0; at + sizeof(SLOT_LIST_ENTRY) <= list.data.size(); at += sizeof(SLOT_LIST_ENTRY)) {
      SLOT_LIST_ENTRY entry;
      std::memcpy(&entry, list.data.data() + at, sizeof entry);
      if (entry.ucTokenPresent != 1) continue;
      RawIpcClient::Message lock, serial, unlock;
      const bool locked = client_.Call(entry.ulSlotId, CMD_LOCK_TOKEN, {}, &lock) && lock.head.ulCode == CMDR_OK;
      const bool read = locked &&
                        client_.Call(entry.ulSlotId, CMD_GET_PROPERTY, qvtest::U32(TSP_PROP_SERIAL), &serial) &&
                        serial.head.ulCode == CMDR_OK;
      if (locked) client_.Call(entry.ulSlotId, CMD_UNLOCK_TOKEN, {}, &unlock);
      served.push_back(read ? qvtest::Hex(serial.data) : "");
    }
    std::sort(served.begin(), served.end());
    return served;
  }

  // The serials of the tokens on the bus, sorted.
  std::vector<std::string> OnTheBus() {
    std::vector<std::string> serials;
    for (const vtoken::TokenListing& token : Tokens().list()) {
      if (!token.inserted) continue;
      const int index = token.name.back() - '0';
      const std::array<uint8_t, 8> serial = Serial(index);
      serials.push_back(qvtest::Hex(std::vector<uint8_t>(serial.begin(), serial.end())));
    }
    std::sort(serials.begin(), serials.end());
    return serials;
  }

  ::testing::AssertionResult EveryTokenOnTheBusIsServed() {
    std::vector<std::string> served;
    const std::vector<std::string> expected = OnTheBus();
    if (WaitUntil([&] { return (served = Served()) == expected; }, qvtest::kWorkDeadline)) {
      return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "served:";
    for (const std::string& s : served) failure << " [" << s << "]";
    failure << "; on the bus:";
    for (const std::string& s : expected) failure << " [" << s << "]";
    return failure;
  }

  // The slot that lists the token of this serial; 0 for none.
  uint32_t SlotServing(int token) {
    const std::array<uint8_t, 8> serial = Serial(token);
    RawIpcClient::Message list;
    if (!client_.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &list)) return 0;
    for (size_t at = 0; at + sizeof(SLOT_LIST_ENTRY) <= list.data.size(); at += sizeof(SLOT_LIST_ENTRY)) {
      SLOT_LIST_ENTRY entry;
      std::memcpy(&entry, list.data.data() + at, sizeof entry);
      RawIpcClient::Message reply;
      if (entry.ucTokenPresent == 1 &&
          client_.Call(entry.ulSlotId, CMD_GET_PROPERTY, qvtest::U32(TSP_PROP_SERIAL), &reply) &&
          reply.data == std::vector<uint8_t>(serial.begin(), serial.end()))
        return entry.ulSlotId;
    }
    return 0;
  }

  bool inOwnNamespace_;
  TokenStack stack_;
  RawIpcClient client_;
};

// Each step pulls one of two tokens and plugs it in again: at once (the
// daemon sees it go and come in one look), once the daemon has seen it go,
// under a device number a token had before (the daemon has seen it go), or
// while a client holds the token's lock. The namespace has no room for a set
// more than the daemon held after the first plug. After every step both
// tokens are served, and the daemon holds what it held after the first plug.
TEST_F(Replugs, TheDaemonServesEveryTokenAndHoldsNoMoreAfterEachReplug) {
  const uint32_t seed = qvtest::PrintedSeed("QV_REPLUG_SEED");
  std::mt19937 random(seed);
  for (int token = 0; token < 2; ++token)
    stack_.CreateToken("token" + std::to_string(token), "1234", "87654321", Serial(token));
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  ASSERT_TRUE(EveryTokenOnTheBusIsServed());
  const pid_t daemon = stack_.Daemon().Pid();
  const Holdings afterFirstPlug = HoldingsOf(daemon);
  ASSERT_EQ(afterFirstPlug.sets, 7) << "instance, slot manager, 2 slots, the bus scan, 2 tokens";
  // No room for one set more (in this namespace): a token plugged in again
  // is served only when the set of its earlier number has gone.
  ASSERT_TRUE(qvtest::LimitSemaphoreSets(afterFirstPlug.sets));

  std::vector<uint16_t> numbersUsed;
  for (const vtoken::TokenListing& t : Tokens().list()) numbersUsed.push_back(t.usb.address);
  enum Replug { kAtOnce, kOnceSeenGone, kUnderANumberUsedBefore, kWhileAClientHoldsItsLock, kReplugs };
  const char* const kReplugNames[] = {"at once", "once seen gone", "under a number used before",
                                      "while a client holds its lock"};
  for (int step = 0; step < kSteps; ++step) {
    const int token = int(random() % 2);
    const std::string name = "token" + std::to_string(token);
    const Replug how = Replug(random() % kReplugs);
    SCOPED_TRACE("step " + std::to_string(step) + ": " + name + " plugged in again " + kReplugNames[how]);
    vtoken::TokenDirectory tokens = Tokens();
    uint32_t heldSlot = 0;
    if (how == kWhileAClientHoldsItsLock) {
      heldSlot = SlotServing(token);
      ASSERT_NE(heldSlot, 0u);
      RawIpcClient::Message reply;
      ASSERT_TRUE(client_.Call(heldSlot, CMD_LOCK_TOKEN, {}, &reply));
      ASSERT_EQ(reply.head.ulCode, CMDR_OK);
    }
    tokens.remove(name);
    if (how != kAtOnce) {
      ASSERT_TRUE(EveryTokenOnTheBusIsServed()) << "the token never went";
    }
    if (how == kUnderANumberUsedBefore) {
      const uint16_t other = tokens.read("token" + std::to_string(1 - token)).usb.address;
      std::vector<uint16_t> free;
      for (uint16_t number : numbersUsed)
        if (number != other) free.push_back(number);
      const uint16_t number = free[random() % free.size()];
      tokens.update(name, [number](vtoken::CardImage& image) { image.usb.address = number; });
      ASSERT_EQ(rename(tokens.removed_path(name).c_str(), tokens.image_path(name).c_str()), 0);
    } else {
      tokens.insert(name);
    }
    numbersUsed.push_back(tokens.read(name).usb.address);
    if (heldSlot != 0) {
      RawIpcClient::Message reply;
      ASSERT_TRUE(client_.Call(heldSlot, CMD_UNLOCK_TOKEN, {}, &reply));
    }
    ASSERT_TRUE(EveryTokenOnTheBusIsServed());
    Holdings now;
    ASSERT_TRUE(WaitUntil([&] { return (now = HoldingsOf(daemon)) == afterFirstPlug; }))
        << "the daemon holds " << now << "; after the first plug " << afterFirstPlug;
  }
}

// A daemon killed with a token bound leaves the token's set; the token is
// pulled before the next start. The start with -r removes that set and an
// idle one of the driver's own under another device name, and leaves the
// sets whose names match but whose mode or owner is another's as they were.
TEST_F(Replugs, AStartWithMinusRClearsTheDeviceSetsAKilledRunLeft) {
  stack_.CreateToken("token0", "1234", "87654321", Serial(0));
  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  ASSERT_TRUE(EveryTokenOnTheBusIsServed());
  const std::string leftByTheRun = DeviceSetName(Tokens().read("token0").usb);
  const int setOfTheRun = semget(CProcessMutex::KeyOf(leftByTheRun.c_str()), 0, 0);
  ASSERT_GE(setOfTheRun, 0) << "the token's set";
  ASSERT_EQ(stack_.Daemon().Stop(SIGKILL), -1);
  Tokens().remove("token0");

  struct Planted {
    const char* name;
    int mode;
    bool anotherOwner;
    bool removed;
  };
  const Planted planted[] = {
      {"090:001", 0600, false, true},   // as the driver leaves them
      {"091:001", 0666, false, false},  // another mode
      {"092:001", 0644, false, false},
      {"093:001", 0600, true, false},   // another owner
  };
  std::vector<int> ids;
  for (const Planted& p : planted) {
    CProcessMutex set;
    ASSERT_EQ(set.Create(p.name, p.mode), PMUTEX_OK) << p.name;
    set.Close();
    ids.push_back(semget(CProcessMutex::KeyOf(p.name), 0, 0));
    if (p.anotherOwner) {
      struct semid_ds status;
      ASSERT_EQ(semctl(ids.back(), 0, IPC_STAT, &status), 0);
      status.sem_perm.uid = 65534;
      ASSERT_EQ(semctl(ids.back(), 0, IPC_SET, &status), 0);
    }
  }
  ASSERT_EQ(semget(CProcessMutex::KeyOf(leftByTheRun.c_str()), 0, 0), setOfTheRun) << "the killed run left it";

  ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
  EXPECT_EQ(semget(CProcessMutex::KeyOf(leftByTheRun.c_str()), 0, 0), -1) << "the killed run's set stayed";
  for (size_t i = 0; i < std::size(planted); ++i) {
    const int now = semget(CProcessMutex::KeyOf(planted[i].name), 0, 0);
    if (planted[i].removed) {
      EXPECT_EQ(now, -1) << planted[i].name;
    } else {
      EXPECT_EQ(now, ids[i]) << planted[i].name << " changed";
    }
  }
}

}  // namespace
