#include "runtime/ipc_channel.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/msg_log.h"
#include "tests/support/blocking_call.h"
#include "tests/support/child_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/printed_seed.h"
#include "tests/support/thread_state.h"

namespace {

using namespace okyra;
using Bytes = std::vector<unsigned char>;

// A message: the header carries tag in its first word and the payload
// length at offset 20; the payload bytes follow a pattern of the tag.
Bytes Message(uint32_t payload, uint32_t tag = 0) {
  Bytes message(CIpcChannel::kHeaderSize + payload);
  memcpy(message.data(), &tag, sizeof tag);
  memcpy(message.data() + CIpcChannel::kPayloadLengthOffset, &payload, sizeof payload);
  for (uint32_t i = 0; i < payload; ++i) message[CIpcChannel::kHeaderSize + i] = static_cast<unsigned char>(tag * 31 + i);
  return message;
}

void WriteRaw(int fd, const Bytes& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class IpcChannelTest : public qvtest::IsolatedTest {
 protected:
  std::string Path(const char* name) const { return isolation_.Dir() + "/" + name; }

  // The reading side of "qvipc_test", a writing side of it, and a raw
  // descriptor of the test's own for bytes no Send would write.
  void CreateReaderAndWriter() {
    ASSERT_EQ(reader_.Create("qvipc_test", IPCCH_READ), IPCCH_OK);
    ASSERT_EQ(writer_.Open("qvipc_test", IPCCH_WRITE), IPCCH_OK);
    raw_ = open(Path("qvipc_test").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(raw_, 0);
  }
  void TearDown() override {
    if (raw_ >= 0) close(raw_);
  }

  // Receives one message into a buffer of the given size. A Recv that is
  // still waiting at the deadline fails the test and is cancelled.
  int Receive(uint32_t size, Bytes* out, uint32_t* length) {
    out->assign(size, 0);
    *length = size;
    int result = -1;
    {
      qvtest::BlockingCall receive([&] { result = reader_.Recv(out->data(), length); },
                                   [this] { reader_.Cancel(); });
      EXPECT_TRUE(receive.Returned()) << "Recv waits for bytes that never come";
    }
    if (result == IPCCH_OK) out->resize(*length);
    return result;
  }
  // Writes a whole message without payload into the FIFO: wakes a receiver
  // whatever the channel's own wake-up does.
  void WakeReceiver(const char* name) {
    const int fd = open(Path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const Bytes wake = Message(0);
    if (fd >= 0) (void)!write(fd, wake.data(), wake.size());
    if (fd >= 0) close(fd);
  }

  CIpcChannel reader_, writer_;
  int raw_ = -1;
};

TEST_F(IpcChannelTest, CreateAndOpenResultCodes) {
  EXPECT_EQ(reader_.Create("qvipc_a", IPCCH_WRITE), IPCCH_WRONG_DIRECTION);
  EXPECT_EQ(writer_.Open("qvipc_a", IPCCH_READ), IPCCH_WRONG_DIRECTION);
  EXPECT_EQ(reader_.Create("", IPCCH_READ), IPCCH_BAD_SIZE);
  EXPECT_EQ(writer_.Open("", IPCCH_WRITE), IPCCH_BAD_SIZE);

  const mode_t mask = umask(077);
  ASSERT_EQ(reader_.Create("qvipc_a", IPCCH_READ), IPCCH_OK);
  EXPECT_EQ(umask(mask), 077u);  // the process's mask is left as it was
  EXPECT_EQ(ModeOf(Path("qvipc_a")), 0622u);
  EXPECT_EQ(reader_.GetMaxMsgSize(), static_cast<uint32_t>(PIPE_BUF));
  EXPECT_EQ(reader_.Create("qvipc_a", IPCCH_READ), IPCCH_IN_USE);

  EXPECT_EQ(writer_.Open("qvipc_missing", IPCCH_WRITE), IPCCH_NO_PEER);
  writer_.Close();
  ASSERT_EQ(writer_.Open("qvipc_a", IPCCH_WRITE), IPCCH_OK);
  EXPECT_EQ(writer_.GetMaxMsgSize(), static_cast<uint32_t>(PIPE_BUF));
  EXPECT_EQ(writer_.Open("qvipc_a", IPCCH_WRITE), IPCCH_IN_USE);
  writer_.Close();
  EXPECT_EQ(ModeOf(Path("qvipc_a")), 0622u);  // a writer leaves the FIFO

  reader_.Close();
  EXPECT_EQ(ModeOf(Path("qvipc_a")), 0u);  // the reader removes it
  EXPECT_EQ(reader_.Create("qvipc_a", IPCCH_READ, 0600), IPCCH_OK);
  EXPECT_EQ(ModeOf(Path("qvipc_a")), 0600u);
}

TEST_F(IpcChannelTest, CreateTakesOverOnlyAFifoOfItsOwn) {
  // Left over from an earlier run of the same user: taken over, mode reset.
  ASSERT_EQ(mkfifo(Path("qvipc_left").c_str(), 0666), 0);
  EXPECT_EQ(reader_.Create("qvipc_left", IPCCH_READ), IPCCH_OK);
  EXPECT_EQ(ModeOf(Path("qvipc_left")), 0622u);
  reader_.Close();

  // Anything else at the name is refused and left alone by Close.
  qvtest::WriteFile(Path("qvipc_file"), "data");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(Path("fifo").c_str(), Path("qvipc_link").c_str()), 0);
  for (const char* name : {"qvipc_file", "qvipc_link"}) {
    CIpcChannel channel;
    EXPECT_EQ(channel.Create(name, IPCCH_READ), IPCCH_SYSTEM) << name;
    channel.Close();
    EXPECT_NE(ModeOf(Path(name)), 0u) << name;
  }
  EXPECT_EQ(qvtest::ReadFile(Path("qvipc_file")), "data");
}

// A daemon's start: the FIFO left by the run before is replaced only once the
// new one is read, bytes written into the old one are never read by the new
// reader, and a writer still holding the old FIFO finds it without a reader.
// Whatever lies at a staging name (the name and "~", as it once was) is left
// alone, and no staging FIFO stays behind.
TEST_F(IpcChannelTest, CreateFreshReplacesTheOldFifoUnread) {
  CIpcChannel old;
  ASSERT_EQ(old.Create("qvipc_fresh", IPCCH_READ), IPCCH_OK);
  ASSERT_EQ(writer_.Open("qvipc_fresh", IPCCH_WRITE), IPCCH_OK);
  const Bytes leftover = Message(3, 7);
  ASSERT_EQ(writer_.Send(leftover.data(), leftover.size()), IPCCH_OK);
  ASSERT_EQ(mkfifo(Path("qvipc_fresh~").c_str(), 0600), 0);
  old.Abandon();  // the old run goes without removing the name

  ASSERT_EQ(reader_.CreateFresh("qvipc_fresh", 0620), IPCCH_OK);
  EXPECT_EQ(ModeOf(Path("qvipc_fresh")), 0620u);
  EXPECT_EQ(ModeOf(Path("qvipc_fresh~")), 0600u);
  EXPECT_EQ(qvtest::EntriesStartingWith(isolation_.Dir(), "qvipc_fresh~"), std::vector<std::string>{"qvipc_fresh~"});
  EXPECT_FALSE(writer_.HasReader());
  EXPECT_EQ(writer_.Send(leftover.data(), leftover.size()), IPCCH_NO_PEER);

  CIpcChannel next;
  ASSERT_EQ(next.Open("qvipc_fresh", IPCCH_WRITE), IPCCH_OK);
  const Bytes fresh = Message(2, 9);
  ASSERT_EQ(next.Send(fresh.data(), fresh.size()), IPCCH_OK);
  Bytes got;
  uint32_t length = 0;
  ASSERT_EQ(Receive(256, &got, &length), IPCCH_OK);
  EXPECT_EQ(got, fresh);
  size_t queued = 1;
  EXPECT_EQ(reader_.CountQueued(&queued), IPCCH_OK);
  EXPECT_EQ(queued, 0u);
}

// Whatever stands at the name is replaced without being followed, a
// directory moved aside whole, and the new FIFO is read; only a FIFO of our
// own that a process reads (a server that runs) keeps the name, and the
// call then fails with IPCCH_IN_USE. Nothing else in the directory changes,
// and no staging FIFO stays behind.
TEST_F(IpcChannelTest, CreateFreshTakesTheNameFromAnythingButARunningServer) {
  qvtest::WriteFile(Path("target"), "a file a link points to");
  ASSERT_EQ(mkfifo(Path("target-fifo").c_str(), 0600), 0);
  const std::string elsewhere = qvtest::DescribeEntry(Path("target")) + qvtest::DescribeEntry(Path("target-fifo"));
  const struct {
    const char* kind;
    std::function<bool(const std::string& path)> plant;
  } cases[] = {
      {"regular file", [](const std::string& path) { qvtest::WriteFile(path, "data"); return true; }},
      {"FIFO nobody reads", [](const std::string& path) { return mkfifo(path.c_str(), 0666) == 0; }},
      {"link to a file", [this](const std::string& path) { return symlink(Path("target").c_str(), path.c_str()) == 0; }},
      {"link to a FIFO", [this](const std::string& path) { return symlink(Path("target-fifo").c_str(), path.c_str()) == 0; }},
      {"directory with a file", [](const std::string& path) {
         if (mkdir(path.c_str(), 0755) != 0) return false;
         qvtest::WriteFile(path + "/inside", "kept");
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(c.plant(Path("qvipc_taken")));
    const bool directory = std::string(c.kind).find("directory") == 0;
    CIpcChannel taken;
    ASSERT_EQ(taken.CreateFresh("qvipc_taken", 0620), IPCCH_OK);
    EXPECT_EQ(ModeOf(Path("qvipc_taken")), 0620u);
    CIpcChannel writer;
    ASSERT_EQ(writer.Open("qvipc_taken", IPCCH_WRITE), IPCCH_OK);
    EXPECT_EQ(writer.Connect([](uid_t owner) { return owner == geteuid(); }), IPCCH_OK);
    const std::vector<std::string> aside = qvtest::EntriesStartingWith(isolation_.Dir(), "qvipc_taken.aside-");
    if (directory) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(std::regex_match(aside[0], std::regex("qvipc_taken\\.aside-[0-9a-f]{16}"))) << aside[0];
      EXPECT_EQ(qvtest::ReadFile(Path(aside[0].c_str()) + "/inside"), "kept");
    } else {
      EXPECT_EQ(aside, std::vector<std::string>{});
    }
    EXPECT_EQ(qvtest::DescribeEntry(Path("target")) + qvtest::DescribeEntry(Path("target-fifo")), elsewhere);
    EXPECT_EQ(qvtest::EntriesStartingWith(isolation_.Dir(), "qvipc_taken~"), std::vector<std::string>{});
    taken.Close();
    EXPECT_EQ(ModeOf(Path("qvipc_taken")), 0u);
  }

  ASSERT_EQ(mkfifo(Path("qvipc_served").c_str(), 0622), 0);
  const int reader = open(Path("qvipc_served").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string served = qvtest::DescribeEntry(Path("qvipc_served"));
  CIpcChannel second;
  EXPECT_EQ(second.CreateFresh("qvipc_served"), IPCCH_IN_USE);
  second.Close();
  EXPECT_EQ(qvtest::DescribeEntry(Path("qvipc_served")), served);
  EXPECT_EQ(qvtest::EntriesStartingWith(isolation_.Dir(), "qvipc_served~"), std::vector<std::string>{});
  close(reader);
}

// In a sticky directory, as /tmp is, a reading side of a user other than
// root cannot replace or move root's entries: it fails, logs the path, its
// kind and both users, and leaves every entry as it was; its own entries it
// replaces.
TEST_F(IpcChannelTest, CreateFreshOfAnotherUserThanRootLeavesRootsEntries) {
  if (geteuid() != 0) GTEST_SKIP() << "making entries of two users needs root";
  constexpr uid_t kOtherUser = 65534;
  ASSERT_EQ(chmod(isolation_.Dir().c_str(), 01777), 0);
  qvtest::WriteFile(Path("qvipc_file"), "root's");
  ASSERT_EQ(mkdir(Path("qvipc_dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("qvipc_fifo").c_str(), 0622), 0);
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {{"qvipc_file", "regular file"}, {"qvipc_dir", "directory"}, {"qvipc_fifo", "FIFO"}};
  const std::string before = qvtest::DescribeEntry(Path("qvipc_file")) + qvtest::DescribeEntry(Path("qvipc_dir")) +
                             qvtest::DescribeEntry(Path("qvipc_fifo"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = "[IPC_CHANNEL] CIpcChannel::CreateFresh(), " + Path(c.name) + " is a " + c.kind +
                                 " of user 0 (root), which user 65534";
    qvtest::ChildProcess child([&] {
      if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
        return 1;
      get_msg_logger()->KeepErrors(8);
      CIpcChannel channel;
      if (channel.CreateFresh(c.name) != IPCCH_SYSTEM) return 2;
      for (const std::string& line : get_msg_logger()->TakeKeptErrors())
        if (line.compare(0, expected.size(), expected) == 0) return 0;
      return 3;
    });
    EXPECT_EQ(child.Wait(), 0);
  }
  EXPECT_EQ(qvtest::DescribeEntry(Path("qvipc_file")) + qvtest::DescribeEntry(Path("qvipc_dir")) +
                qvtest::DescribeEntry(Path("qvipc_fifo")),
            before);
  EXPECT_EQ(qvtest::EntriesStartingWith(isolation_.Dir(), "qvipc_file~"), std::vector<std::string>{});

  ASSERT_EQ(lchown(Path("qvipc_file").c_str(), kOtherUser, kOtherUser), 0);
  qvtest::ChildProcess own([&] {
    if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      return 1;
    CIpcChannel channel;
    return channel.CreateFresh("qvipc_file") == IPCCH_OK && ModeOf(Path("qvipc_file")) == 0622 ? 0 : 2;
  });
  EXPECT_EQ(own.Wait(), 0);
}

// A user other than root keeps changing what stands at the name while
// starts make their FIFO there: it moves regular files, FIFOs, links and
// directories holding a file onto the name, after removing its own entry
// there or not (a seeded plan, QV_PLANT_SEED=... repeats it; the timing
// varies). Every CreateFresh either takes the name, which then holds its
// FIFO, or fails because the entry kept changing; no directory of the other
// user is ever lost, the links' target stays as it was, and no staging FIFO
// stays behind.
TEST_F(IpcChannelTest, CreateFreshBesideAnotherUserChangingTheName) {
  if (geteuid() != 0) GTEST_SKIP() << "entries of another user need root";
  constexpr uid_t kOtherUser = 65534;
  constexpr int kPlants = 400;
  ASSERT_EQ(chmod(isolation_.Dir().c_str(), 01777), 0);
  const std::string name = Path("qvipc_raced");
  const std::string target = Path("target");
  qvtest::WriteFile(target, "a file the links point to");
  const std::string targetBefore = qvtest::DescribeEntry(target);
  enum Kind { kFile, kFifo, kLink, kDirectory };
  struct Plant {
    Kind kind;
    bool removeFirst;
  };
  std::vector<Plant> plan;
  std::mt19937 random(qvtest::PrintedSeed("QV_PLANT_SEED"));
  for (int k = 0; k < kPlants; ++k) plan.push_back({static_cast<Kind>(random() % 4), random() % 2 == 0});

  qvtest::ChildProcess planter([&] {
    if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      return 1;
    for (int k = 0; k < kPlants; ++k) {
      const std::string plant = Path(("plant-" + std::to_string(k)).c_str());
      bool made = false;
      switch (plan[k].kind) {
        case kFile:
          made = close(open(plant.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) == 0;
          break;
        case kFifo:
          made = mkfifo(plant.c_str(), 0666) == 0;
          break;
        case kLink:
          made = symlink(target.c_str(), plant.c_str()) == 0;
          break;
        case kDirectory: {
          const std::string number = std::to_string(k);
          const int fd = mkdir(plant.c_str(), 0755) == 0
                             ? open((plant + "/inside").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                             : -1;
          made = fd >= 0 && write(fd, number.data(), number.size()) == static_cast<ssize_t>(number.size());
          if (fd >= 0) close(fd);
          break;
        }
      }
      if (!made) return 2;
      if (plan[k].removeFirst) unlink(name.c_str());  // its own entry alone, never a directory
      if (rename(plant.c_str(), name.c_str()) != 0 && plan[k].kind != kDirectory) unlink(plant.c_str());
    }
    return 0;
  });

  int taken = 0;
  int failed = 0;
  while (!planter.Ended() || taken + failed < 20) {
    get_msg_logger()->KeepErrors(1);
    CIpcChannel channel;
    const int result = channel.CreateFresh("qvipc_raced");
    const std::vector<std::string> logged = get_msg_logger()->TakeKeptErrors();
    if (result == IPCCH_OK) {
      ++taken;
      struct stat st;
      ASSERT_EQ(lstat(name.c_str(), &st), 0);
      ASSERT_TRUE(S_ISFIFO(st.st_mode) && st.st_uid == 0) << std::oct << st.st_mode << " of " << st.st_uid;
    } else {
      ++failed;
      ASSERT_EQ(result, IPCCH_SYSTEM);
      ASSERT_EQ(logged.size(), 1u);
      ASSERT_NE(logged[0].find("kept changing while it was looked at"), std::string::npos) << logged[0];
    }
  }
  EXPECT_EQ(planter.Wait(), 0);
  EXPECT_GT(taken, 0);

  // Every directory planted, where it stands now: "inside" names it.
  std::set<int> planted, found;
  for (int k = 0; k < kPlants; ++k)
    if (plan[k].kind == kDirectory) planted.insert(k);
  std::vector<std::string> places = qvtest::EntriesStartingWith(isolation_.Dir(), "plant-");
  for (const std::string& aside : qvtest::EntriesStartingWith(isolation_.Dir(), "qvipc_raced")) places.push_back(aside);
  for (const std::string& place : places) {
    struct stat st;
    if (lstat(Path(place.c_str()).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      found.insert(std::stoi(qvtest::ReadFile(Path(place.c_str()) + "/inside")));
  }
  EXPECT_EQ(found, planted);
  EXPECT_EQ(qvtest::DescribeEntry(target), targetBefore);
  EXPECT_EQ(qvtest::EntriesStartingWith(isolation_.Dir(), "qvipc_raced~"), std::vector<std::string>{});
}

// A writer that must know who reads: Connect opens at once and keeps the
// descriptor only for an accepted owner and never through a link; HasReader
// sees the reader go.
TEST_F(IpcChannelTest, ConnectChecksTheOwnerAndHasReaderSeesTheReaderGo) {
  CreateReaderAndWriter();
  EXPECT_EQ(writer_.Connect([](uid_t) { return false; }), IPCCH_UNTRUSTED);
  EXPECT_FALSE(writer_.HasReader());
  ASSERT_EQ(writer_.Connect([](uid_t owner) { return owner == geteuid(); }), IPCCH_OK);
  EXPECT_TRUE(writer_.HasReader());
  reader_.Close();
  EXPECT_FALSE(writer_.HasReader());
  ASSERT_EQ(reader_.Create("qvipc_test", IPCCH_READ), IPCCH_OK);

  ASSERT_EQ(symlink(Path("qvipc_test").c_str(), Path("qvipc_link").c_str()), 0);
  CIpcChannel linked;
  ASSERT_EQ(linked.Open("qvipc_link", IPCCH_WRITE), IPCCH_OK);
  EXPECT_EQ(linked.Connect([](uid_t) { return true; }), IPCCH_UNTRUSTED);
}

TEST_F(IpcChannelTest, MessagesUpToTheMaximumSize) {
  CreateReaderAndWriter();
  const uint32_t max = writer_.GetMaxMsgSize();
  const Bytes empty = Message(0, 1), largest = Message(max - CIpcChannel::kHeaderSize, 2);
  const Bytes tooLarge = Message(max - CIpcChannel::kHeaderSize + 1, 3), last = Message(10, 4);
  EXPECT_EQ(writer_.Send(empty.data(), empty.size()), IPCCH_OK);
  EXPECT_EQ(writer_.Send(largest.data(), largest.size()), IPCCH_OK);
  EXPECT_EQ(writer_.Send(tooLarge.data(), tooLarge.size()), IPCCH_BAD_SIZE);  // and writes nothing
  EXPECT_EQ(writer_.Send(last.data(), last.size()), IPCCH_OK);

  Bytes got;
  uint32_t length;
  for (const Bytes* expected : {&empty, &largest, &last}) {
    ASSERT_EQ(Receive(max, &got, &length), IPCCH_OK);
    EXPECT_EQ(length, expected->size());
    EXPECT_EQ(got, *expected);
  }
}

TEST_F(IpcChannelTest, ShortBufferRefusesOnlyThatMessage) {
  CreateReaderAndWriter();
  for (uint32_t tag = 1; tag <= 3; ++tag) {
    const Bytes message = Message(100, tag);
    ASSERT_EQ(writer_.Send(message.data(), message.size()), IPCCH_OK);
  }
  const Bytes header = Message(0, 4);
  ASSERT_EQ(writer_.Send(header.data(), header.size()), IPCCH_OK);

  Bytes got;
  uint32_t length;
  EXPECT_EQ(Receive(127, &got, &length), IPCCH_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(Receive(128, &got, &length), IPCCH_OK);  // the next message, whole
  EXPECT_EQ(got, Message(100, 2));
  EXPECT_EQ(Receive(27, &got, &length), IPCCH_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(Receive(28, &got, &length), IPCCH_OK);
  EXPECT_EQ(got, header);
}

// Lengths no sender could have written are refused, whatever their sum with
// the header would wrap to, and the bytes behind such a header are dropped
// so that the next message is framed again.
TEST_F(IpcChannelTest, HugePayloadLengthIsRefusedAndTheStreamResynchronises) {
  CreateReaderAndWriter();
  for (uint32_t payload : {0xFFFFFFE4u, 0xFFFFFFFFu, 0x80000000u, 5000u}) {
    Bytes hostile(CIpcChannel::kHeaderSize + 13, 0xAB);
    memcpy(hostile.data() + CIpcChannel::kPayloadLengthOffset, &payload, sizeof payload);
    WriteRaw(raw_, hostile);
    Bytes got;
    uint32_t length;
    EXPECT_EQ(Receive(4096, &got, &length), IPCCH_BUFFER_TOO_SMALL) << payload;
    EXPECT_EQ(length, std::min<uint64_t>(uint64_t{28} + payload, UINT32_MAX)) << payload;

    const Bytes next = Message(40, 7);
    ASSERT_EQ(writer_.Send(next.data(), next.size()), IPCCH_OK);
    ASSERT_EQ(Receive(4096, &got, &length), IPCCH_OK) << payload;
    EXPECT_EQ(got, next) << payload;
  }
}

TEST_F(IpcChannelTest, HeaderInPiecesAndASignalKeepTheFraming) {
  CreateReaderAndWriter();
  static std::atomic<int> interrupts{0};
  struct sigaction action = {}, previous;
  action.sa_handler = [](int) { ++interrupts; };  // no SA_RESTART
  sigaction(SIGUSR1, &action, &previous);

  std::atomic<int> result{-1};
  Bytes got(4096);
  uint32_t length = 4096;
  const Bytes message = Message(300, 9);
  {
    qvtest::BlockingCall receive([&] { result = reader_.Recv(got.data(), &length); },
                                 [this] { reader_.Cancel(); });
    const size_t cuts[] = {0, 5, 19, 28, 200, message.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
      ASSERT_TRUE(receive.Sleeps()) << "before byte " << cuts[i];
      if (i == 1) {
        receive.Signal(SIGUSR1);
        ASSERT_TRUE(qvtest::WaitUntil([] { return interrupts > 0; })) << "the signal never came";
        ASSERT_TRUE(receive.Sleeps()) << "after the signal";
      }
      WriteRaw(raw_, Bytes(message.begin() + cuts[i], message.begin() + cuts[i + 1]));
    }
    ASSERT_TRUE(receive.Returned()) << "the whole message did not end the Recv";
  }
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, IPCCH_OK);
  got.resize(length);
  EXPECT_EQ(got, message);
}

TEST_F(IpcChannelTest, SendWithoutAReaderFailsAtOnce) {
  const Bytes message = Message(4);
  // A FIFO left behind by a reader that is gone.
  ASSERT_EQ(mkfifo(Path("qvipc_dead").c_str(), 0622), 0);
  {
    CIpcChannel channel;
    ASSERT_EQ(channel.Open("qvipc_dead", IPCCH_WRITE), IPCCH_OK);
    EXPECT_EQ(channel.Send(message.data(), message.size()), IPCCH_NO_PEER);
  }

  // Never through a link, never into anything but a FIFO, even one that is
  // read.
  qvtest::WriteFile(Path("qvipc_file"), "");
  const int fifoReader = open(Path("qvipc_dead").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifoReader, 0);
  ASSERT_EQ(symlink(Path("qvipc_dead").c_str(), Path("qvipc_link").c_str()), 0);
  for (const char* name : {"qvipc_file", "qvipc_link"}) {
    CIpcChannel channel;
    ASSERT_EQ(channel.Open(name, IPCCH_WRITE), IPCCH_OK);
    EXPECT_EQ(channel.Send(message.data(), message.size()), IPCCH_NO_PEER) << name;
  }
  EXPECT_EQ(qvtest::ReadFile(Path("qvipc_file")), "");
  char byte;
  EXPECT_EQ(read(fifoReader, &byte, 1), 0);
  close(fifoReader);
}

TEST_F(IpcChannelTest, StalledReaderTimesOutAndVanishedReaderFails) {
  ASSERT_EQ(mkfifo(Path("qvipc_slow").c_str(), 0622), 0);
  int slowReader = open(Path("qvipc_slow").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(slowReader, 0);
  ASSERT_EQ(writer_.Open("qvipc_slow", IPCCH_WRITE), IPCCH_OK);
  writer_.SetSendTimeout(50);

  // The reader never reads: once the pipe is full, a send gives up.
  const Bytes message = Message(writer_.GetMaxMsgSize() - CIpcChannel::kHeaderSize);
  int result = IPCCH_OK, sent = 0;
  {
    // A reader that is gone ends a send that would wait for room for good.
    qvtest::BlockingCall fill(
        [&] {
          while (sent < 1000 && (result = writer_.Send(message.data(), message.size())) == IPCCH_OK) ++sent;
        },
        [&] {
          close(slowReader);
          slowReader = -1;
        });
    ASSERT_TRUE(fill.Returned()) << "a send into a full pipe waits past its time-out";
  }
  ASSERT_LT(sent, 1000) << "the pipe never filled";
  EXPECT_EQ(result, IPCCH_TIMED_OUT);
  // Room again: the same channel goes on.
  Bytes drain(message.size());
  ASSERT_EQ(read(slowReader, drain.data(), drain.size()), static_cast<ssize_t>(drain.size()));
  EXPECT_EQ(writer_.Send(message.data(), message.size()), IPCCH_OK);

  // The reader goes away: no peer, and no SIGPIPE left behind.
  close(slowReader);
  EXPECT_EQ(writer_.Send(message.data(), message.size()), IPCCH_NO_PEER);
  sigset_t pending, mask;
  sigpending(&pending);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}

// A thread that blocks SIGPIPE itself and has one pending keeps it: a send
// that finds no reader takes only the signal its own write raised.
TEST_F(IpcChannelTest, ASigpipePendingBeforeASendStaysPending) {
  ASSERT_EQ(mkfifo(Path("qvipc_gone").c_str(), 0622), 0);
  const int reader = open(Path("qvipc_gone").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(writer_.Open("qvipc_gone", IPCCH_WRITE), IPCCH_OK);
  const Bytes message = Message(4);
  ASSERT_EQ(writer_.Send(message.data(), message.size()), IPCCH_OK);
  close(reader);

  sigset_t pipe, saved, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &saved);
  pthread_kill(pthread_self(), SIGPIPE);
  EXPECT_EQ(writer_.Send(message.data(), message.size()), IPCCH_NO_PEER);
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGPIPE));
  const struct timespec zero = {0, 0};
  EXPECT_EQ(sigtimedwait(&pipe, nullptr, &zero), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST_F(IpcChannelTest, CancelWakesAReceiverWhereverItWaits) {
  for (bool writerCame : {false, true}) {
    CIpcChannel reader;
    ASSERT_EQ(reader.Create("qvipc_cancel", IPCCH_READ), IPCCH_OK);
    // Whether or not some process opened the FIFO to write, the receiver
    // waits in its read.
    const int writer = writerCame ? open(Path("qvipc_cancel").c_str(), O_WRONLY | O_CLOEXEC) : -1;
    std::atomic<int> result{-1};
    {
      qvtest::BlockingCall receive(
          [&] {
            unsigned char buffer[64];
            uint32_t length = sizeof buffer;
            result = reader.Recv(buffer, &length);
          },
          [this] { WakeReceiver("qvipc_cancel"); });
      ASSERT_TRUE(receive.Sleeps()) << writerCame;
      EXPECT_EQ(reader.Cancel(), IPCCH_OK);
      ASSERT_TRUE(receive.Returned()) << "Cancel did not wake the receiver; writer came: " << writerCame;
    }
    EXPECT_EQ(result, IPCCH_CANCELLED) << writerCame;

    unsigned char buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(reader.Recv(buffer, &length), IPCCH_CANCELLED);
    reader.Close();
    EXPECT_EQ(ModeOf(Path("qvipc_cancel")), 0u);
    if (writer >= 0) close(writer);
  }

  // A cancelled writer sends nothing.
  CreateReaderAndWriter();
  writer_.Cancel();
  const Bytes message = Message(1);
  EXPECT_EQ(writer_.Send(message.data(), message.size()), IPCCH_CANCELLED);
}

// Two processes send at once: every message arrives whole, and each
// sender's messages in the order sent.
TEST_F(IpcChannelTest, MessagesOfSeveralProcessesArriveWholeAndInOrder) {
  CreateReaderAndWriter();
  const uint32_t maxPayload = reader_.GetMaxMsgSize() - CIpcChannel::kHeaderSize;
  const int kCount = 300;
  auto payloadOf = [maxPayload](uint32_t sender, int seq) { return (seq * 97 + sender * 13) % (maxPayload + 1); };
  auto sendAll = [&](uint32_t sender) {
    return [&, sender] {
      CIpcChannel channel;
      if (channel.Open("qvipc_test", IPCCH_WRITE) != IPCCH_OK) return 1;
      for (int seq = 0; seq < kCount; ++seq) {
        Bytes message = Message(payloadOf(sender, seq), sender);
        memcpy(message.data() + 4, &seq, sizeof seq);
        if (channel.Send(message.data(), message.size()) != IPCCH_OK) return 2;
      }
      return 0;
    };
  };
  qvtest::ChildProcess first(sendAll(1)), second(sendAll(2));

  int next[3] = {0, 0, 0};
  for (int i = 0; i < 2 * kCount; ++i) {
    Bytes got;
    uint32_t length;
    ASSERT_EQ(Receive(reader_.GetMaxMsgSize(), &got, &length), IPCCH_OK);
    uint32_t sender;
    int seq;
    memcpy(&sender, got.data(), sizeof sender);
    memcpy(&seq, got.data() + 4, sizeof seq);
    ASSERT_TRUE(sender == 1 || sender == 2) << sender;
    ASSERT_EQ(seq, next[sender]++);
    Bytes expected = Message(payloadOf(sender, seq), sender);
    memcpy(expected.data() + 4, &seq, sizeof seq);
    ASSERT_EQ(got, expected);
  }
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
}

}  // namespace
