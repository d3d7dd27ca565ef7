// The package's service script on a throwaway root, over the daemon at
// /usr/local/qvsrv/ with the test plug-in and the fake driver: start,
// status, stop and restart, also after the daemon was killed with SIGKILL
// and its pid file then names a live process of another user that calls
// itself qvslotd. A daemon runs only where the pid file's process holds the
// start lock file open; that process is never taken for it and never
// signalled. Another user, who cannot see that, gets a status that is true
// or says that it is unknown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "setup/tests/installer_test.h"
#include "setup/tests/program_run.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"

namespace qvtest {
namespace {

const char kInstalled[] = "/usr/local/qvsrv";
const char kScript[] = "/etc/init.d/qvslotd";
constexpr uid_t kOtherUser = 65534;
constexpr uid_t kThirdUser = 65533;

// A process of another user calling itself qvslotd (its script's name), as
// one that took the pid of a killed daemon would: it writes its pid (in the
// throwaway root's PID namespace) to kDecoyDir/pid and the name of every
// signal it gets to kDecoyDir/signals.
const char kDecoyDir[] = "/usr/local/decoy";
const char kDecoyScript[] =
    "#!/bin/sh\n"
    "for signal in HUP INT QUIT ILL TRAP ABRT BUS FPE USR1 SEGV USR2 PIPE ALRM TERM CONT TSTP TTIN TTOU URG "
    "XCPU XFSZ VTALRM PROF WINCH IO PWR SYS; do\n"
    "  trap \"echo $signal >>/usr/local/decoy/signals\" $signal\n"
    "done\n"
    "echo $$ >/usr/local/decoy/pid\n"
    "while :; do sleep 0.1; done\n";

class ServiceScript : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    const std::string root = kInstalled;
    for (const char* directory : {"", "/conf", "/tsp", "/slotmon"}) mkdir((root + directory).c_str(), 0755);
    ASSERT_EQ(symlink(QVSLOTD_PATH, (root + "/qvslotd").c_str()), 0);
    ASSERT_EQ(symlink(FAKE_TSP_PATH, (root + "/tsp/fake.so").c_str()), 0);
    ASSERT_EQ(symlink(TEST_SLOTMON_PATH, (root + "/slotmon/mon.so").c_str()), 0);
    WriteFile(root + "/conf/msglog.cfg", "LOG_TO_FILE\nSLOTD=error\n");
    ASSERT_EQ(RunProgram({"/usr/bin/install", "-m", "0755", SERVICE_SCRIPT, kScript}).status, 0);
    ASSERT_EQ(mkdir(kDecoyDir, 0755), 0);
    ASSERT_EQ(chown(kDecoyDir, kOtherUser, kOtherUser), 0);
    WriteFile(std::string(kDecoyDir) + "/qvslotd", kDecoyScript);
    ASSERT_EQ(chmod((std::string(kDecoyDir) + "/qvslotd").c_str(), 0755), 0);
    // The test's directory, the FIFO directory and the pid file's, is open
    // to every user, as /tmp is.
    ASSERT_EQ(chmod(isolation_.Dir().c_str(), 01777), 0);
  }

  // The script with the test's pid file (and, inherited unless given, its
  // FIFO directory and log file), run by root or by another user.
  ProgramResult Service(const std::string& verb, uid_t user = 0,
                        std::vector<std::pair<std::string, std::string>> environment = {}) {
    ProgramRequest request;
    request.argv = {kScript, verb};
    request.user = user;
    request.environment = std::move(environment);
    request.environment.emplace_back("QVSLOTD_PIDFILE", PidFile());
    return RunProgram(request);
  }

  std::string PidFile() const { return isolation_.Dir() + "/qvslotd.pid"; }
  std::string DaemonPid() const { return ReadFile(PidFile()).substr(0, ReadFile(PidFile()).find('\n')); }

  // Kills the daemon the pid file names with SIGKILL, from inside the root
  // (whose processes have pids of their own), and waits until it is gone.
  void KillDaemon() {
    const std::string pid = DaemonPid();
    ASSERT_EQ(RunProgram({"/bin/kill", "-KILL", pid}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return !Exists("/proc/" + pid + "/fd"); })) << "the daemon did not go";
  }

  // Starts the process of another user calling itself qvslotd; its pid, or
  // nothing when it did not start so.
  static std::string StartDecoy() {
    ProgramRequest decoy;
    decoy.argv = {"/bin/sh", "-c", std::string(kDecoyDir) + "/qvslotd </dev/null >/dev/null 2>&1 &"};
    decoy.user = kOtherUser;
    const std::string pidFile = std::string(kDecoyDir) + "/pid";
    if (RunProgram(decoy).status != 0 ||
        !WaitUntil([&] { return ReadFile(pidFile).find('\n') != std::string::npos; }))
      return "";
    const std::string pid = ReadFile(pidFile).substr(0, ReadFile(pidFile).find('\n'));
    return ReadFile("/proc/" + pid + "/comm") == "qvslotd\n" ? pid : "";
  }

  // A directory holding a FIFO named as the daemon's, of the owner and mode
  // given; its path.
  std::string FifoDirectory(const std::string& name, uid_t owner, mode_t mode) {
    const std::string directory = isolation_.Dir() + "/" + name;
    const std::string fifo = directory + "/qvipc_qvslotd";
    EXPECT_EQ(mkdir(directory.c_str(), 0755), 0);
    EXPECT_EQ(mkfifo(fifo.c_str(), mode), 0);
    EXPECT_EQ(chown(fifo.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(fifo.c_str(), mode), 0);
    return directory;
  }

  // The FIFO directory with a process of the user holding its FIFO open for
  // reading.
  static std::string ReadBy(uid_t user, const std::string& directory) {
    const std::string fifo = directory + "/qvipc_qvslotd";
    ProgramRequest reader;
    reader.argv = {"/bin/sh", "-c", "sleep 600 3<>" + fifo + " </dev/null >/dev/null 2>&1 &"};
    reader.user = user;
    EXPECT_EQ(RunProgram(reader).status, 0);
    EXPECT_TRUE(WaitUntil([&] { return IsRead(fifo); })) << fifo << " is not read";
    return directory;
  }

  // Whether some process has the FIFO at path open for reading.
  static bool IsRead(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }

  static bool Serves() {
    RawIpcClient client(0x3201);
    RawIpcClient::Message reply;
    return client.Call(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST, nullptr, 0, &reply) && reply.head.ulCode == CMDR_OK;
  }
};

TEST_F(ServiceScript, StartsReportsAndStopsOnlyTheDaemonWhateverItsPidFileNames) {
  ProgramResult run = Service("status");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.output, "qvslotd is not running\n");
  run = Service("start");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "qvslotd started\n");
  EXPECT_TRUE(Serves());
  run = Service("status");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "qvslotd is running (pid " + DaemonPid() + ")\n");

  // The daemon killed, its pid now held by a process of another user that
  // calls itself qvslotd.
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  const std::string decoy = StartDecoy();
  ASSERT_NE(decoy, "");
  const std::string decoyComm = "/proc/" + decoy + "/comm";
  WriteFile(PidFile(), decoy + "\n");

  run = Service("status");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "qvslotd is not running (its pid file " + PidFile() + " is left from an earlier run)\n");
  run = Service("stop");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "qvslotd is not running\n");
  run = Service("start");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "qvslotd started\n");
  EXPECT_NE(DaemonPid(), decoy);
  EXPECT_TRUE(Serves());
  run = Service("status");
  EXPECT_EQ(run.output, "qvslotd is running (pid " + DaemonPid() + ")\n");

  // The same after a restart: the killed daemon's pid file names the decoy.
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  WriteFile(PidFile(), decoy + "\n");
  run = Service("restart");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "qvslotd is not running\nqvslotd started\n");
  EXPECT_TRUE(Serves());
  const std::string restarted = DaemonPid();
  run = Service("restart");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "qvslotd stopped\nqvslotd started\n");
  EXPECT_NE(DaemonPid(), restarted);
  EXPECT_TRUE(Serves());
  run = Service("stop");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "qvslotd stopped\n");
  EXPECT_FALSE(Exists(PidFile()));
  run = Service("status");
  EXPECT_EQ(run.status, 3);

  EXPECT_EQ(ReadFile(decoyComm), "qvslotd\n") << "the process calling itself qvslotd is gone";
  EXPECT_EQ(ReadFile(std::string(kDecoyDir) + "/signals"), "") << "the process calling itself qvslotd was signalled";
}

// Another user sees neither the start lock nor the descriptors of the pid
// file's process. Beside a serving daemon its status is "running" where it
// sees a FIFO of root's that only root can read being read in its FIFO
// directory, and unknown (4) everywhere else, never "not running"; beside a
// killed daemon it is "not running" with the pid file left (1). A pid file
// naming a process of another user is left over for that user, who sees the
// process's descriptors, and unknown for a third, whatever FIFO it finds.
TEST_F(ServiceScript, StatusByAnotherUserIsTrueOrUnknown) {
  ProgramResult run = Service("start");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string pid = DaemonPid();
  const std::string running = "qvslotd is running (pid " + pid + ")\n";
  const std::string unknown = "qvslotd's status is unknown: only root can tell whether process " + pid + " is qvslotd\n";
  ASSERT_TRUE(IsRead(isolation_.Dir() + "/qvipc_qvslotd"));
  const std::string empty = isolation_.Dir() + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);

  struct Row {
    const char* fifoDirectory;
    std::string path;
    int status;
    std::string output;
  };
  for (const Row& row : {
           Row{"the daemon's", isolation_.Dir(), 0, running},
           Row{"one without a FIFO", empty, 4, unknown},
           Row{"one with a FIFO of root's that nobody reads", FifoDirectory("unread", 0, 0622), 4, unknown},
           Row{"one with a FIFO of another user that it reads",
               ReadBy(kThirdUser, FifoDirectory("others", kThirdUser, 0622)), 4, unknown},
           Row{"one with a FIFO of root's that others may read, read by another user",
               ReadBy(kThirdUser, FifoDirectory("shared", 0, 0666)), 4, unknown},
       }) {
    SCOPED_TRACE(std::string("FIFO directory: ") + row.fifoDirectory);
    run = Service("status", kOtherUser, {{"QV_IPC_DIR", row.path}});
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.output, row.output);
  }

  ASSERT_EQ(chmod(isolation_.Dir().c_str(), 0700), 0);
  run = Service("status", kOtherUser);
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.output, "qvslotd's status is unknown: its pid file " + PidFile() + " cannot be read\n");
  ASSERT_EQ(chmod(isolation_.Dir().c_str(), 01777), 0);

  const std::string leftOver = "qvslotd is not running (its pid file " + PidFile() + " is left from an earlier run)\n";
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  run = Service("status", kOtherUser);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, leftOver);

  const std::string decoy = StartDecoy();
  ASSERT_NE(decoy, "");
  WriteFile(PidFile(), decoy + "\n");
  run = Service("status", kOtherUser);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, leftOver);
  // Even where a daemon of root's serves (here: root reads a FIFO of its
  // own), a process of another user is not taken for it.
  run = Service("status", kThirdUser, {{"QV_IPC_DIR", ReadBy(0, FifoDirectory("served", 0, 0622))}});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.output, "qvslotd's status is unknown: only root can tell whether process " + decoy + " is qvslotd\n");
  EXPECT_EQ(ReadFile(std::string(kDecoyDir) + "/signals"), "");
}

}  // namespace
}  // namespace qvtest
