// The real qvslotd, started from a temporary environment root with the fake
// driver and the test plug-in, driven by raw clients.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "runtime/process_mutex.h"
#include "tests/support/byte_builders.h"
#include "tests/support/child_process.h"
#include "tests/support/daemon_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"

namespace {

using qvtest::DaemonProcess;
using qvtest::RawIpcClient;
using qvtest::U32;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSlot0 = 0x4B585156;
constexpr uint32_t kSlot1 = kSlot0 + 1;
// The fake driver's token type: 00 3B 11 22 33 44, the last two bytes free.
const char kMatchingAtr[] = "003B11229999";
const char kForeignAtr[] = "003B11FF3344";

// Whether the bytes appear anywhere in the writable memory of a child process
// (read through /proc). Reserved regions far larger than a daemon's heap are
// left out; set *readable to false when the memory cannot be read at all.
bool ProcessMemoryContains(pid_t pid, const Bytes& needle, bool* readable) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  *readable = mem >= 0;
  if (mem < 0) return false;
  constexpr uintptr_t kLargestRegion = uintptr_t{64} << 20;
  std::ifstream maps(proc + "/maps");
  bool found = false;
  for (std::string line; !found && std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (perms.compare(0, 2, "rw") != 0 || end - start > kLargestRegion) continue;
    Bytes region(end - start);
    const ssize_t got = pread(mem, region.data(), region.size(), static_cast<off_t>(start));
    if (got <= 0) continue;
    found = std::search(region.begin(), region.begin() + got, needle.begin(), needle.end()) !=
            region.begin() + got;
  }
  close(mem);
  return found;
}

// An environment variable of the test process for the scope's life, as a
// caller's shell may have exported it.
class ExportedVariable {
 public:
  ExportedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = getenv(name)) previous_ = previous;
    setenv(name, value.c_str(), 1);
  }
  ~ExportedVariable() {
    if (previous_.empty()) {
      unsetenv(name_);
    } else {
      setenv(name_, previous_.c_str(), 1);
    }
  }
  ExportedVariable(const ExportedVariable&) = delete;
  ExportedVariable& operator=(const ExportedVariable&) = delete;

 private:
  const char* name_;
  std::string previous_;
};

// The open descriptors of a process, and how many of them are client FIFOs
// ("qvipc_" and eight hex digits, perhaps deleted).
struct Descriptors {
  size_t all = 0;
  size_t clientFifos = 0;
};

Descriptors DescriptorsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  Descriptors count;
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return count;
  const std::regex clientFifo("/" + std::string(IPC_NAME_PREFIX) + "[0-9A-F]{8}( \\(deleted\\))?$");
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const ssize_t length = readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (length < 0) continue;
    ++count.all;
    if (std::regex_search(std::string(target, static_cast<size_t>(length)), clientFifo)) ++count.clientFifos;
  }
  closedir(fds);
  return count;
}

struct Slot {
  uint32_t id;
  uint8_t present;
};

std::vector<Slot> SlotList(const RawIpcClient::Message& reply) {
  std::vector<Slot> slots;
  for (size_t at = 0; at + sizeof(SLOT_LIST_ENTRY) <= reply.data.size(); at += sizeof(SLOT_LIST_ENTRY)) {
    SLOT_LIST_ENTRY entry;
    std::memcpy(&entry, reply.data.data() + at, sizeof entry);
    slots.push_back({entry.ulSlotId, entry.ucTokenPresent});
  }
  return slots;
}

// Another local user (nobody).
constexpr uid_t kOtherUser = 65534;

// Runs body in a child process as kOtherUser; true when body succeeded there.
bool AsAnotherUser(const std::function<bool()>& body) {
  qvtest::ChildProcess child([&body] {
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      return 1;
    return body() ? 0 : 2;
  });
  return child.Wait() == 0;
}

class DaemonTest : public qvtest::IsolatedTest {
 protected:
  DaemonTest() {
    control_ = isolation_.Dir() + "/slotmon-control";
    mkfifo(control_.c_str(), 0600);
    // Open for reading too, so that commands can be written before the
    // plug-in opens its end.
    control_reader_ = open(control_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    control_writer_ = open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~DaemonTest() override {
    daemons_.clear();
    close(control_writer_);
    close(control_reader_);
  }

  DaemonProcess& NewDaemon(std::vector<std::string> plugins = {TEST_SLOTMON_PATH}) {
    daemons_.push_back(std::make_unique<DaemonProcess>(QVSLOTD_PATH));
    DaemonProcess& daemon = *daemons_.back();
    daemon.AddDriver("fake.so", FAKE_TSP_PATH);
    for (size_t i = 0; i < plugins.size(); ++i) daemon.AddPlugin("mon" + std::to_string(i) + ".so", plugins[i]);
    daemon.SetEnv("QV_TEST_SLOTMON_CONTROL", control_);
    daemon.SetEnv("FAKE_TSP_HOLD_DIR", isolation_.Dir());
    return daemon;
  }

  DaemonProcess& StartDaemon() {
    DaemonProcess& daemon = NewDaemon();
    daemon.Start();
    EXPECT_TRUE(daemon.WaitUntilAnswers()) << daemon.Output();
    return daemon;
  }

  void Control(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(control_writer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  static void Register(RawIpcClient& client) {
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0, &reply));
    ASSERT_EQ(reply.head.ulCode, CMDR_OK);
  }

  // The next message is a notification with this code and slot id.
  static void ExpectNotification(RawIpcClient& client, uint32_t code, uint32_t slot) {
    RawIpcClient::Message note;
    ASSERT_TRUE(client.RecvMessage(&note)) << std::hex << code;
    EXPECT_EQ(note.head.ulCode, code);
    EXPECT_EQ(note.head.ulSourceId, 0u);
    EXPECT_EQ(note.data, U32(slot));
  }

  // The next message this client gets is the reply to a new slot-list
  // request: nothing else was sent to it before.
  static void ExpectNothingBefore(RawIpcClient& client) {
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
    EXPECT_EQ(reply.head.ulCode, CMDR_OK);
    EXPECT_EQ(reply.head.ulTargetId, 1u);
  }

  std::string control_;
  int control_reader_ = -1;
  int control_writer_ = -1;
  std::vector<std::unique_ptr<DaemonProcess>> daemons_;
};

TEST_F(DaemonTest, OptionsAndExitStatuses) {
  const std::string banner = "Tokenvale Slot Daemon - version 1.0\n\n";
  const std::string usage_tail =
      " [-f] [-d output] [-v] [-h]\nOptions:\n  -f\trun in foreground (no daemon)\n"
      "  -d\tdisplay debug message on stdout\n    \tor save message into file(/tmp/Tokenvale.log)\n"
      "  -v\tdisplay the program version number\n  -h\tdisplay this usage information\n";
  const struct {
    std::vector<std::string> options;
    int status;
    bool usage;
  } cases[] = {{{"-v"}, 0, false}, {{"-h"}, 0, true}, {{"-x"}, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    DaemonProcess& daemon = NewDaemon();
    daemon.Start(c.options);
    EXPECT_EQ(daemon.Wait(), c.status);
    const std::string expected = banner + (c.usage ? "Usage: " + daemon.Root() + "/qvslotd" + usage_tail : "");
    // getopt's own complaint about -x goes to standard error first.
    const std::string output = daemon.Output();
    EXPECT_EQ(output.substr(output.size() - std::min(output.size(), expected.size())), expected);
  }

  // Under the start lock a pid file is a leftover, whatever its pid names
  // now: a live process calling itself qvslotd (of another user, where the
  // test may switch users), this test process, a process that ended and
  // nobody reaped, or nothing readable. The start removes it and serves, and
  // signals nobody.
  const auto calledQvslotd = [](bool bRuns) {
    return [bRuns] {
      if (geteuid() == 0 && (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                             setresuid(kOtherUser, kOtherUser, kOtherUser) != 0))
        return 1;
      prctl(PR_SET_NAME, "qvslotd");
      while (bRuns) pause();
      return 0;
    };
  };
  const auto isCalledQvslotd = [](pid_t pid) {
    return [pid] { return qvtest::ReadFile("/proc/" + std::to_string(pid) + "/comm") == "qvslotd\n"; };
  };
  qvtest::ChildProcess running(calledQvslotd(true));
  ASSERT_TRUE(qvtest::WaitUntil(isCalledQvslotd(running.Pid())));
  qvtest::ChildProcess ended(calledQvslotd(false));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return ended.Ended(); }));
  DaemonProcess& guarded = NewDaemon();
  for (const std::string& stale : {std::to_string(running.Pid()), std::to_string(getpid()),
                                   std::to_string(ended.Pid()), std::string("not a number"), std::string()}) {
    SCOPED_TRACE("a pid file holding '" + stale + "'");
    qvtest::WriteFile(guarded.PidFile(), stale + "\n");
    guarded.Start();
    EXPECT_TRUE(guarded.WaitUntilAnswers()) << guarded.Output();
    EXPECT_EQ(qvtest::ReadFile(guarded.PidFile()), std::to_string(guarded.Pid()) + "\n");
    EXPECT_EQ(guarded.Stop(SIGTERM), 1);
  }
  EXPECT_FALSE(running.Ended());
}

// Anything at the pid file's name but a regular file of the daemon's user
// refuses the start at once, with the reason on standard error and in the
// log, and stays as it was: a FIFO (which must not hold the start up), a
// link (to a file of the daemon's user, which keeps its content), a
// directory. Started in the background, as a service is, the start refuses
// the same way.
TEST_F(DaemonTest, AnEntryAtThePidFileThatIsNoFileOfOursRefusesTheStart) {
  const std::string target = isolation_.Dir() + "/target";
  qvtest::WriteFile(target, "12345\n");
  const struct {
    const char* kind;
    std::function<bool(const std::string& path)> make;
    const char* reason;
  } cases[] = {
      {"FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }, "it is a FIFO"},
      {"symbolic link", [&target](const std::string& path) { return symlink(target.c_str(), path.c_str()) == 0; },
       "it is a symbolic link"},
      {"directory", [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }, "it is a directory"},
  };
  const std::vector<std::string> foreground = {"-f", "-r"}, background = {"-r"};
  for (const auto& c : cases) {
    for (const std::vector<std::string>& options : {foreground, background}) {
      SCOPED_TRACE(std::string(c.kind) + (options == foreground ? " in the foreground" : " in the background"));
      DaemonProcess& daemon = NewDaemon();
      qvtest::WriteFile(daemon.Root() + "/conf/msglog.cfg", "LOG_TO_FILE\nSLOTD=error\n");
      ASSERT_TRUE(c.make(daemon.PidFile()));
      const std::string before = qvtest::DescribeEntry(daemon.PidFile()) + qvtest::DescribeEntry(target);
      const size_t logged = qvtest::ReadFile(isolation_.LogFile()).size();
      daemon.Start(options);
      EXPECT_EQ(daemon.Wait(), 255);
      const std::string reason = daemon.PidFile() + " is no pid file qvslotd may remove: " + c.reason;
      EXPECT_NE(daemon.Output().find(reason), std::string::npos) << daemon.Output();
      EXPECT_NE(qvtest::ReadFile(isolation_.LogFile()).find(reason, logged), std::string::npos);
      EXPECT_EQ(qvtest::DescribeEntry(daemon.PidFile()) + qvtest::DescribeEntry(target), before);
      EXPECT_EQ(qvtest::ProcessesHoldingOpen(daemon.PidFile() + ".lock"), std::vector<pid_t>{});
    }
  }
}

// A pid file of another user (who could write the pid of any process into
// it) is neither removed nor written: the start refuses.
TEST_F(DaemonTest, APidFileOfAnotherUserRefusesTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  DaemonProcess& daemon = NewDaemon();
  qvtest::WriteFile(daemon.PidFile(), "1\n");
  ASSERT_EQ(chown(daemon.PidFile().c_str(), kOtherUser, kOtherUser), 0);
  const std::string before = qvtest::DescribeEntry(daemon.PidFile());
  daemon.Start();
  EXPECT_EQ(daemon.Wait(), 255);
  EXPECT_NE(daemon.Output().find(daemon.PidFile() + " is no pid file qvslotd may remove: it is a file of another user"),
            std::string::npos)
      << daemon.Output();
  EXPECT_EQ(qvtest::DescribeEntry(daemon.PidFile()), before);
}

// A pid file exported by the caller (for a daemon of the user's own) never
// reaches a test's daemon in place of the test's.
TEST_F(DaemonTest, ATestsOwnPidFileWinsOverTheCallersExportedOne) {
  const std::string callers = isolation_.Dir() + "/callers.pid";
  const std::string live = std::to_string(getpid()) + "\n";
  qvtest::WriteFile(callers, live);
  ExportedVariable exported("QVSLOTD_PIDFILE", callers);
  DaemonProcess& daemon = StartDaemon();
  EXPECT_EQ(qvtest::ReadFile(daemon.PidFile()), std::to_string(daemon.Pid()) + "\n");
  EXPECT_EQ(qvtest::ReadFile(callers), live);
}

TEST_F(DaemonTest, ServesTheSlotListAndTheEnvironmentRoot) {
  DaemonProcess& daemon = StartDaemon();
  RawIpcClient client(0x1001);
  Register(client);
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
  // "KX 0" and "KX 1"; the plug-in's "Other reader" is no slot.
  const auto slots = SlotList(reply);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].id, kSlot0);
  EXPECT_EQ(slots[1].id, kSlot1);
  EXPECT_EQ(slots[0].present, 0);

  ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_ENV_ROOT, nullptr, 0, &reply));
  const std::string root = daemon.Root();
  EXPECT_EQ(reply.data, Bytes(root.c_str(), root.c_str() + root.size() + 1));

  ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_LOCK_TOKEN, nullptr, 0, &reply));
  EXPECT_EQ(reply.head.ulCode, CMDR_FUNCTION_FAILED);
  ASSERT_TRUE(client.Call(kSlot0, CMD_LOCK_TOKEN, nullptr, 0, &reply));
  EXPECT_EQ(reply.head.ulCode, CMDR_TOKEN_NOT_PRESENT);
}

TEST_F(DaemonTest, APinLeavesNoCopyInTheDaemonOnceAnswered) {
  DaemonProcess& daemon = StartDaemon();
  RawIpcClient client(0x1003);
  Bytes pin(24);
  std::random_device random;
  for (uint8_t& byte : pin) byte = static_cast<uint8_t>(random());
  Bytes request = U32(0);
  for (const Bytes& part : {U32(static_cast<uint32_t>(pin.size())), pin})
    request.insert(request.end(), part.begin(), part.end());
  // Without a token the PIN reaches no driver: only the daemon's request path
  // held it. A shorter request afterwards reuses whatever buffers it used.
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.Call(kSlot0, CMD_VERIFY_PIN, request.data(), static_cast<uint32_t>(request.size()), &reply));
  EXPECT_EQ(reply.head.ulCode, CMDR_TOKEN_NOT_PRESENT);
  ASSERT_TRUE(client.Call(kSlot0, CMD_GET_SLOT_INFO, nullptr, 0, &reply));

  bool readable = false;
  EXPECT_FALSE(ProcessMemoryContains(daemon.Pid(), pin, &readable));
  EXPECT_TRUE(readable) << "the test cannot read the daemon's memory";
}

TEST_F(DaemonTest, InsertionAndRemovalBindTheDriverAndAreBroadcast) {
  StartDaemon();
  RawIpcClient client(0x1002);
  Register(client);

  // A token no known type matches changes nothing; the next one binds.
  Control(std::string("insert 1 ") + kForeignAtr + " 004\\0001");
  Control(std::string("insert 0 ") + kMatchingAtr + " 005\\0001");
  ExpectNotification(client, NOTIFY_TOKEN_INSERTED, kSlot0);
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
  const auto slots = SlotList(reply);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].present, 1);
  EXPECT_EQ(slots[1].present, 0);

  // A removal waits for the request the slot runs, then is broadcast.
  const std::string hold = isolation_.Dir() + "/hold";
  qvtest::WriteFile(hold, "");
  ASSERT_TRUE(client.SendRequest(kSlot0, CMD_LOCK_TOKEN));
  const std::string held = isolation_.Dir() + "/held";
  EXPECT_TRUE(qvtest::WaitUntil([&] { return access(held.c_str(), F_OK) == 0; }))
      << "the request never reached the driver";
  Control("remove 0");
  unlink(hold.c_str());
  ASSERT_TRUE(client.RecvMessage(&reply));
  EXPECT_EQ(reply.head.ulCode, CMDR_OK);
  ExpectNotification(client, NOTIFY_TOKEN_REMOVED, kSlot0);
  ASSERT_TRUE(client.Call(kSlot0, CMD_LOCK_TOKEN, nullptr, 0, &reply));
  EXPECT_EQ(reply.head.ulCode, CMDR_TOKEN_NOT_PRESENT);

  // A failing extra-data fetch delays the insertion; it is not lost.
  Control("extrafail 0 2");
  Control(std::string("insert 0 ") + kMatchingAtr + " 005\\0002");
  ExpectNotification(client, NOTIFY_TOKEN_INSERTED, kSlot0);
}

TEST_F(DaemonTest, NotificationsAreRelayedToTheOtherClientsAndDeadOnesPruned) {
  StartDaemon();
  RawIpcClient sender(0x2001), other(0x2002), gone(0x2003);
  for (RawIpcClient* client : {&sender, &other, &gone}) Register(*client);
  Register(sender);  // registering twice lists a client once
  gone.RemoveFifo();

  const Bytes change = {0x56, 0x51, 0x58, 0x4B, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(sender.SendRequest(IPC_SLOT_MANAGER_ID, NOTIFY_OBJECT_CREATED, change.data(), 11));
  RawIpcClient::Message note;
  ASSERT_TRUE(other.RecvMessage(&note));
  EXPECT_EQ(note.head.ulCode, NOTIFY_OBJECT_CREATED);
  EXPECT_EQ(note.data, change);
  ExpectNothingBefore(sender);
  ExpectNothingBefore(other);

  // The dead client was dropped: with its FIFO back it hears nothing more.
  RawIpcClient back(0x2003);
  ASSERT_TRUE(sender.SendRequest(IPC_SLOT_MANAGER_ID, NOTIFY_USER_PIN_CHANGED, U32(kSlot0).data(), 4));
  ASSERT_TRUE(other.RecvMessage(&note));
  EXPECT_EQ(note.head.ulCode, NOTIFY_USER_PIN_CHANGED);
  ExpectNothingBefore(back);

  // The daemon's own notifications are not relayed.
  RawIpcClient::Message reply;
  ASSERT_TRUE(sender.Call(IPC_SLOT_MANAGER_ID, NOTIFY_DAEMON_SHUTDOWN, nullptr, 0, &reply));
  EXPECT_EQ(reply.head.ulCode, CMDR_FUNCTION_FAILED);
  ExpectNothingBefore(other);
}

// Clients never say goodbye; the daemon keeps their FIFOs open between
// messages, and closes each once its reader has gone.
TEST_F(DaemonTest, ClientsThatExitLeaveNoDescriptorBehind) {
  const pid_t daemon = StartDaemon().Pid();
  const Descriptors start = DescriptorsOf(daemon);
  const size_t before = start.all - start.clientFifos;
  {
    std::vector<std::unique_ptr<RawIpcClient>> clients;
    for (uint32_t id = 0x6101; id <= 0x6108; ++id) {
      clients.push_back(std::make_unique<RawIpcClient>(id));
      ASSERT_NO_FATAL_FAILURE(Register(*clients.back()));
    }
    EXPECT_GE(DescriptorsOf(daemon).clientFifos, clients.size());
  }
  EXPECT_TRUE(qvtest::WaitUntil([&] { return DescriptorsOf(daemon).all == before; }))
      << DescriptorsOf(daemon).all << " descriptors, " << before << " before the clients came";
  EXPECT_EQ(DescriptorsOf(daemon).clientFifos, 0u);
}

TEST_F(DaemonTest, EachShutdownSignalTellsTheClientsAndRemovesThePidFile) {
  for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    DaemonProcess& daemon = StartDaemon();
    RawIpcClient client(0x3001);
    ASSERT_NO_FATAL_FAILURE(Register(client));
    struct stat st;
    ASSERT_EQ(stat(daemon.PidFile().c_str(), &st), 0);
    EXPECT_EQ(daemon.Stop(signal), 1) << daemon.Output();
    IPC_PACKET_HEADER head;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(client.RecvPacket(&head, &payload)) << "no shutdown notice";
    EXPECT_EQ(head.ulCode, NOTIFY_DAEMON_SHUTDOWN);
    EXPECT_EQ(head.ulTotalLen, 0u);
    EXPECT_TRUE(payload.empty());
    EXPECT_NE(stat(daemon.PidFile().c_str(), &st), 0);
    EXPECT_NE(stat(RawIpcClient::DaemonFifoPath().c_str(), &st), 0);
  }
}

TEST_F(DaemonTest, ASecondInstanceIsRefusedAndACrashNeedsForceRun) {
  DaemonProcess& first = StartDaemon();
  // Same machine, another pid file: the running server refuses it.
  DaemonProcess& second = NewDaemon();
  second.Start({"-f", "-d"});
  EXPECT_EQ(second.Wait(), 255);
  EXPECT_NE(second.Output().find("Another server exists!"), std::string::npos);

  // After a crash the semaphore sets are left: only -r starts again.
  EXPECT_EQ(first.Stop(SIGKILL), -1);
  DaemonProcess& restart = NewDaemon();
  restart.Start({"-f", "-d"});
  EXPECT_EQ(restart.Wait(), 255);
  restart.Start({"-f", "-d", "-r"});
  EXPECT_TRUE(restart.WaitUntilAnswers()) << restart.Output();
}

// A start under way holds the lock beside the pid file. Every other start of
// that pid file, with -r or without, in the foreground or not, refuses at
// once, says why and leaves what an earlier run left (pid file, FIFO and
// semaphore sets) exactly as it was. Once the lock is free, -r starts.
TEST_F(DaemonTest, WhileAnotherStartHoldsTheLockEveryStartRefusesAndChangesNothing) {
  DaemonProcess& crashed = StartDaemon();
  const std::string pidFile = crashed.PidFile();
  const std::string fifo = RawIpcClient::DaemonFifoPath();
  EXPECT_EQ(crashed.Stop(SIGKILL), -1);
  const std::string lock = pidFile + ".lock";
  const int held = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string before = qvtest::DescribeEntry(pidFile) + qvtest::DescribeEntry(fifo) + qvtest::DaemonSemaphoreSets(2);

  // A start without -r meets the semaphores the crashed daemon left before
  // it looks at the lock.
  const std::string heldElsewhere = "Another qvslotd holds " + lock + ": a daemon runs or is starting.";
  const struct {
    std::vector<std::string> options;
    std::string reason;
  } startCases[] = {{{"-f", "-d", "-r"}, heldElsewhere}, {{"-f", "-d"}, "Another server exists!"}, {{"-r"}, heldElsewhere}};
  std::vector<DaemonProcess*> starts;
  for (const auto& c : startCases) {
    starts.push_back(&NewDaemon());
    starts.back()->SetEnv("QVSLOTD_PIDFILE", pidFile);
    starts.back()->Start(c.options);
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(starts[i]->Wait(), 255);
    EXPECT_NE(starts[i]->Output().find(startCases[i].reason), std::string::npos) << starts[i]->Output();
  }
  EXPECT_EQ(qvtest::DescribeEntry(pidFile) + qvtest::DescribeEntry(fifo) + qvtest::DaemonSemaphoreSets(2), before);

  close(held);
  starts[0]->Start({"-f", "-d", "-r"});
  ASSERT_TRUE(starts[0]->WaitUntilAnswers()) << starts[0]->Output();
  EXPECT_EQ(qvtest::ReadFile(pidFile), std::to_string(starts[0]->Pid()) + "\n");
}

// A refused start says why on standard error and, at error level, in the log
// file, also without -d: after a graceful stop without -r (every run leaves
// its instance semaphore), and beside a running daemon.
TEST_F(DaemonTest, ARefusedStartSaysWhyOnStandardErrorAndInTheLogFile) {
  DaemonProcess& earlier = StartDaemon();
  EXPECT_EQ(earlier.Stop(SIGTERM), 1);
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool daemonRuns;
    const char* reason;
  } cases[] = {
      {"after a graceful stop, without -r", {"-f"}, false, "Another server exists!"},
      {"beside a running daemon, with -r", {"-f", "-r"}, true, "Another qvslotd holds "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonProcess& refused = NewDaemon();
    qvtest::WriteFile(refused.Root() + "/conf/msglog.cfg", "LOG_TO_FILE\nSLOTD=error\n");
    if (c.daemonRuns) refused.SetEnv("QVSLOTD_PIDFILE", StartDaemon().PidFile());
    const size_t logged = qvtest::ReadFile(isolation_.LogFile()).size();
    refused.Start(c.options);
    EXPECT_EQ(refused.Wait(), 255);
    EXPECT_NE(refused.Output().find(c.reason), std::string::npos) << refused.Output();
    EXPECT_NE(qvtest::ReadFile(isolation_.LogFile()).find(c.reason, logged), std::string::npos);
  }
}

// Slot mutexes an earlier start left without its instance semaphore and
// manager mutex: a start without -r can make none of its slots and does not
// serve without them; -r clears them.
TEST_F(DaemonTest, AStartThatCanMakeNoSlotFails) {
  EXPECT_EQ(StartDaemon().Stop(SIGKILL), -1);
  using our_test_namespace::CProcessMutex;
  CProcessMutex::ReMove(IpcInstanceLockName(IPC_SERVER_NAME).c_str());
  CProcessMutex::ReMove(IpcSlotMutexName(IPC_SLOT_MANAGER_ID).c_str());
  DaemonProcess& next = NewDaemon();
  next.Start({"-f", "-d"});
  EXPECT_EQ(next.Wait(), 255);
  EXPECT_NE(next.Output().find("None of the 2 readers got a slot."), std::string::npos) << next.Output();
  next.Start({"-f", "-d", "-r"});
  EXPECT_TRUE(next.WaitUntilAnswers()) << next.Output();
}

// Another local user puts a FIFO, a regular file or a link where the daemon
// once made its staging FIFO (its FIFO's name and "~") and at a name of the
// form it uses now, while the daemon runs: every next start serves, and the
// entries stay exactly as they were.
TEST_F(DaemonTest, EntriesAnotherUserPutBesideTheDaemonFifoStayAndEveryStartServes) {
  ASSERT_EQ(chmod(isolation_.Dir().c_str(), 01777), 0);  // as /tmp
  const std::string name = IpcServerFifoName(IPC_SERVER_NAME);
  const std::string fifo = RawIpcClient::DaemonFifoPath();
  const std::string oldStaging = fifo + "~";
  const std::string target = isolation_.Dir() + "/target";
  qvtest::WriteFile(target, "a file a link points to");
  const std::string targetBefore = qvtest::DescribeEntry(target);
  const struct {
    const char* kind;
    const char* guessed;
    std::function<bool(const std::string& path)> plant;
  } cases[] = {
      {"FIFO", "~0000000000000000", [](const std::string& path) { return mkfifo(path.c_str(), 0666) == 0; }},
      {"regular file", "~0123456789abcdef",
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
         const bool written = fd >= 0 && write(fd, "planted", 7) == 7;
         return fd >= 0 && close(fd) == 0 && written;
       }},
      {"symbolic link", "~ffffffffffffffff",
       [&target](const std::string& path) { return symlink(target.c_str(), path.c_str()) == 0; }},
  };
  DaemonProcess* daemon = &StartDaemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string guessed = fifo + c.guessed;
    ASSERT_TRUE(AsAnotherUser([&] { return c.plant(oldStaging) && c.plant(guessed); }));
    const std::string planted = qvtest::DescribeEntry(oldStaging) + qvtest::DescribeEntry(guessed);
    EXPECT_EQ(daemon->Stop(SIGTERM), 1);
    daemon = &NewDaemon();
    daemon->Start();
    ASSERT_TRUE(daemon->WaitUntilAnswers()) << daemon->Output();
    EXPECT_EQ(qvtest::DescribeEntry(oldStaging) + qvtest::DescribeEntry(guessed), planted);
    EXPECT_EQ(qvtest::DescribeEntry(target), targetBefore);
    // The start left no staging FIFO of its own.
    EXPECT_EQ(qvtest::EntriesStartingWith(isolation_.Dir(), name + "~"),
              (std::vector<std::string>{name + "~", name + c.guessed}));
    ASSERT_EQ(unlink(guessed.c_str()), 0);
    ASSERT_EQ(unlink(oldStaging.c_str()), 0);
  }

  EXPECT_EQ(daemon->Stop(SIGTERM), 1);
}

// Another local user plants an entry at the daemon's FIFO name while no
// daemon runs: a regular file, a FIFO nobody reads, a FIFO a process reads, a
// link to a file of theirs elsewhere, a directory with a file in it. Every
// start serves and a client is answered: the file, FIFO or link is replaced
// (the link's target stays as it was), the directory is moved aside whole,
// and the log says whose entry it was.
TEST_F(DaemonTest, AnEntryAnotherUserPlantedAtTheDaemonFifoNameNeverStopsAStart) {
  if (geteuid() != 0) GTEST_SKIP() << "planting entries of another user needs root";
  ASSERT_EQ(chmod(isolation_.Dir().c_str(), 01777), 0);  // as /tmp
  const std::string name = IpcServerFifoName(IPC_SERVER_NAME);
  const std::string fifo = RawIpcClient::DaemonFifoPath();
  const auto makeFile = [](const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return fd >= 0 && close(fd) == 0 && written;
  };
  const std::string target = isolation_.Dir() + "/target";
  ASSERT_TRUE(AsAnotherUser([&] { return makeFile(target, "a file a link points to"); }));
  const std::string targetBefore = qvtest::DescribeEntry(target);
  const struct {
    const char* kind;
    std::function<bool()> plant;  // as the other user
    bool read;                    // a process of that user holds the planted FIFO open for reading
    const char* logged;
  } cases[] = {
      {"regular file", [&] { return makeFile(fifo, "planted"); }, false, "replaced the regular file of user 65534"},
      {"FIFO nobody reads", [&] { return mkfifo(fifo.c_str(), 0666) == 0; }, false,
       "replaced the FIFO of user 65534"},
      {"FIFO a process reads", [&] { return mkfifo(fifo.c_str(), 0666) == 0; }, true,
       "replaced the FIFO of user 65534"},
      {"symbolic link to a file elsewhere", [&] { return symlink(target.c_str(), fifo.c_str()) == 0; }, false,
       "replaced the symbolic link of user 65534"},
      {"directory with a file in it", [&] { return mkdir(fifo.c_str(), 0755) == 0 && makeFile(fifo + "/inside", "kept"); },
       false, "moved the directory of user 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(AsAnotherUser(c.plant));
    std::unique_ptr<qvtest::ChildProcess> reader;
    if (c.read) {
      qvtest::ProcessLatch opened;
      reader = std::make_unique<qvtest::ChildProcess>([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) < 0)
          return 1;
        opened.Release();
        for (;;) pause();
      });
      ASSERT_TRUE(opened.Await());
    }
    DaemonProcess& daemon = NewDaemon();
    daemon.Start();
    ASSERT_TRUE(daemon.WaitUntilAnswers()) << daemon.Output();
    RawIpcClient client(0x5001);
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
    EXPECT_EQ(SlotList(reply).size(), 2u);
    EXPECT_NE(daemon.Output().find(std::string("CIpcChannel::CreateFresh(), ") + c.logged), std::string::npos)
        << daemon.Output();
    EXPECT_EQ(qvtest::DescribeEntry(target), targetBefore);
    EXPECT_EQ(qvtest::EntriesStartingWith(isolation_.Dir(), name + "~"), std::vector<std::string>{});
    EXPECT_EQ(daemon.Stop(SIGTERM), 1);
  }
  const std::vector<std::string> aside = qvtest::EntriesStartingWith(isolation_.Dir(), name + ".aside-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(qvtest::ReadFile(isolation_.Dir() + "/" + aside[0] + "/inside"), "kept");
}

// A FIFO of the daemon's user that a process reads, at the daemon's FIFO
// name, is a daemon's that serves: a start beside it (with -r and a pid file
// of its own, which no start lock stops) leaves it, and the daemon there goes
// on answering.
TEST_F(DaemonTest, AStartLeavesTheFifoOfADaemonThatServes) {
  StartDaemon();
  const std::string fifo = RawIpcClient::DaemonFifoPath();
  const std::string before = qvtest::DescribeEntry(fifo);
  DaemonProcess& second = NewDaemon();
  second.Start();
  EXPECT_EQ(second.Wait(), 255);
  EXPECT_NE(second.Output().find(fifo + " is a FIFO of user " + std::to_string(geteuid())), std::string::npos)
      << second.Output();
  EXPECT_NE(second.Output().find("that a process reads: a server runs there"), std::string::npos);
  EXPECT_EQ(qvtest::DescribeEntry(fifo), before);
  RawIpcClient client(0x5002);
  RawIpcClient::Message reply;
  ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
  EXPECT_EQ(SlotList(reply).size(), 2u);
}

// A start that cannot serve says which step failed and why, as the log has
// it, with -f -d, without -d and in the background, whatever the log
// configuration sends to standard error (here nothing), and names no
// option; the log gets the lines too. Status 255, no pid file left, and
// what stood at the FIFO name stays. Cases: a daemon run as another user
// than root meeting root's file at its FIFO name (as root; first, while no
// semaphore set of root's is there), a FIFO of the daemon's user that a
// process reads, and slot semaphores an earlier run left (without -r).
TEST_F(DaemonTest, AStartThatCannotServeSaysWhichStepFailedAndWhy) {
  ASSERT_EQ(chmod(isolation_.Dir().c_str(), 01777), 0);  // as /tmp
  const std::string fifo = RawIpcClient::DaemonFifoPath();
  const auto newDaemon = [this] {
    DaemonProcess& daemon = NewDaemon();
    qvtest::WriteFile(daemon.Root() + "/conf/msglog.cfg", "LOG_TO_FILE\nSLOTD=error\nIPC_SERVER=error\nIPC_CHANNEL=error\n");
    return &daemon;
  };
  // Each expected line: its tag and its text.
  using Lines = std::vector<std::pair<std::string, std::string>>;
  const auto expectReport = [this](DaemonProcess& daemon, const std::vector<std::string>& options,
                                   const Lines& lines) {
    SCOPED_TRACE(::testing::PrintToString(options));
    const size_t logged = qvtest::ReadFile(isolation_.LogFile()).size();
    daemon.Start(options);
    EXPECT_EQ(daemon.Wait(), 255);
    const std::string output = daemon.Output();
    size_t at = output.find("qvslotd did not start.\n");
    EXPECT_NE(at, std::string::npos) << output;
    const std::string log = qvtest::ReadFile(isolation_.LogFile()).substr(logged);
    for (const auto& [tag, text] : lines) {
      at = output.find("\n  [" + tag + "] " + text, at);
      EXPECT_NE(at, std::string::npos) << tag << " " << text << " in\n" << output;
      EXPECT_NE(log.find(text), std::string::npos) << text << " in\n" << log;
    }
    EXPECT_EQ(output.find("-f -d"), std::string::npos) << output;
    EXPECT_EQ(qvtest::DescribeEntry(daemon.PidFile()), daemon.PidFile() + ": absent\n");
  };
  const std::pair<std::string, std::string> serverFailed = {"SLOTD", "Failed to start ipc server!"};

  if (geteuid() == 0) {
    SCOPED_TRACE("a daemon of another user meets root's file");
    qvtest::WriteFile(fifo, "root's");
    const std::string before = qvtest::DescribeEntry(fifo);
    DaemonProcess* daemon = newDaemon();
    daemon->RunAs(kOtherUser);
    expectReport(*daemon, {"-f", "-d", "-r"},
                 {{"IPC_CHANNEL", "CIpcChannel::CreateFresh(), " + fifo +
                                      " is a regular file of user 0 (root), which user 65534"},
                  serverFailed});
    EXPECT_EQ(qvtest::DescribeEntry(fifo), before);
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    unlink(isolation_.LogFile().c_str());  // the other user's: root appends to a log file of its own
  }

  {
    SCOPED_TRACE("a FIFO of the daemon's user that a process reads");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0622), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string before = qvtest::DescribeEntry(fifo);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-f", "-d", "-r"}, std::vector<std::string>{"-f", "-r"},
          std::vector<std::string>{"-r"}}) {
      DaemonProcess* daemon = newDaemon();
      expectReport(*daemon, options,
                   {{"IPC_CHANNEL", "CIpcChannel::CreateFresh(), " + fifo + " is a FIFO of user " +
                                        std::to_string(geteuid())},
                    serverFailed});
      EXPECT_NE(daemon->Output().find("that a process reads: a server runs there\n"), std::string::npos);
      EXPECT_EQ(qvtest::DescribeEntry(fifo), before);
    }
    close(reader);
  }

  {
    SCOPED_TRACE("slot semaphores an earlier run left");
    EXPECT_EQ(StartDaemon().Stop(SIGKILL), -1);
    using our_test_namespace::CProcessMutex;
    CProcessMutex::ReMove(IpcInstanceLockName(IPC_SERVER_NAME).c_str());
    CProcessMutex::ReMove(IpcSlotMutexName(IPC_SLOT_MANAGER_ID).c_str());
    expectReport(*newDaemon(), {"-f", "-d"},
                 {{"SLOTD", "None of the 2 readers got a slot."}, {"SLOTD", "Failed to initialize slot manager!"}});
  }
}

// A start killed while it made its FIFO leaves the staging FIFO behind
// (the FIFO's name, "~" and 16 hex digits). The next start removes every
// such FIFO of its user that nobody reads, and nothing else: not one a
// start is making (it reads it from its creation on), not one of another
// user, and no entry of another kind or name.
TEST_F(DaemonTest, AStartRemovesTheStagingFifosOfKilledStarts) {
  const std::string fifo = RawIpcClient::DaemonFifoPath();
  const auto makeFifo = [](const std::string& path) { return mkfifo(path.c_str(), 0622) == 0; };
  const struct {
    const char* name;
    std::string suffix;
    std::function<bool(const std::string& path)> make;
    bool removed;
  } cases[] = {
      {"a FIFO nobody reads", "~0123456789abcdef", makeFifo, true},
      {"another FIFO nobody reads", "~fedcba9876543210", makeFifo, true},
      {"a FIFO a start is making", "~00000000000000aa", makeFifo, false},
      {"a FIFO of another user", "~00000000000000bb", [&](const std::string& path) {
         return makeFifo(path) && (geteuid() != 0 || lchown(path.c_str(), kOtherUser, kOtherUser) == 0);
       }, geteuid() != 0},
      {"a regular file", "~00000000000000cc", [](const std::string& path) {
         qvtest::WriteFile(path, "");
         return true;
       }, false},
      {"a link to a FIFO nobody reads", "~00000000000000dd", [&](const std::string& path) {
         return makeFifo(path + "-target") && symlink((path + "-target").c_str(), path.c_str()) == 0;
       }, false},
      {"fifteen digits", "~0123456789abcde", makeFifo, false},
      {"upper-case digits", "~0123456789ABCDEF", makeFifo, false},
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    ASSERT_TRUE(c.make(fifo + c.suffix)) << c.name;
    if (!c.removed) kept.push_back(c.name + (": " + qvtest::DescribeEntry(fifo + c.suffix)));
  }
  const int reader = open((fifo + cases[2].suffix).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  StartDaemon();
  std::vector<std::string> after;
  for (const auto& c : cases) {
    const std::string entry = c.name + (": " + qvtest::DescribeEntry(fifo + c.suffix));
    if (c.removed) {
      EXPECT_EQ(entry, c.name + (": " + fifo + c.suffix + ": absent\n"));
    } else {
      after.push_back(entry);
    }
  }
  EXPECT_EQ(after, kept);
  close(reader);
}

// A start in the background whose daemon has neither served nor failed
// after 30 s (here a plug-in that does not return from its start) is ended
// by the starting process: status 255 with the reason, and no daemon of it
// remains. The next start serves.
TEST_F(DaemonTest, ABackgroundStartThatDoesNotServeWithin30SecondsIsEnded) {
  const std::string hold = isolation_.Dir() + "/hold-init";
  qvtest::WriteFile(hold, "");
  DaemonProcess& daemon = NewDaemon();
  daemon.SetEnv("QV_TEST_SLOTMON_HOLD_INIT", hold);
  daemon.Start({"-r"});
  EXPECT_EQ(daemon.Wait(std::chrono::seconds(45)), 255);
  EXPECT_NE(daemon.Output().find("qvslotd did not serve within 30 s: the daemon was ended."), std::string::npos)
      << daemon.Output();
  const std::vector<pid_t> left = qvtest::ProcessesHoldingOpen(daemon.PidFile() + ".lock");
  EXPECT_EQ(left, std::vector<pid_t>{});
  for (const pid_t pid : left) kill(pid, SIGKILL);

  ASSERT_EQ(unlink(hold.c_str()), 0);
  daemon.Start();
  EXPECT_TRUE(daemon.WaitUntilAnswers()) << daemon.Output();
}

TEST_F(DaemonTest, PluginsThatCannotServeAreDropped) {
  const struct {
    const char* name;
    std::vector<std::string> plugins;
    bool starts;
    size_t slots;
  } cases[] = {
      {"missing entry", {TEST_SLOTMON_MISSING_CANCEL_PATH}, false, 0},
      {"failing init beside a good one", {TEST_SLOTMON_FAILING_INIT_PATH, TEST_SLOTMON_PATH}, true, 2},
      {"twenty readers", {TEST_SLOTMON_MANY_READERS_PATH}, true, 16},
      {"two plug-ins", {TEST_SLOTMON_PATH, TEST_SLOTMON_MANY_READERS_PATH}, true, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonProcess& daemon = NewDaemon(c.plugins);
    daemon.Start();
    if (!c.starts) {
      EXPECT_EQ(daemon.Wait(), 255);
      EXPECT_NE(daemon.Output().find("Failed to Initialize Slot Modules!"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(daemon.WaitUntilAnswers()) << daemon.Output();
    RawIpcClient client(0x4001);
    RawIpcClient::Message reply;
    ASSERT_TRUE(client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply));
    const auto slots = SlotList(reply);
    ASSERT_EQ(slots.size(), c.slots);
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i].id, kSlot0 + i);
    EXPECT_EQ(daemon.Stop(SIGTERM), 1);
  }
}

}  // namespace
