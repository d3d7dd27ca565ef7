// The package's service script on a throwaway root, over the daemon at
// /usr/local/qvsrv/ with the test plug-in and the fake driver: start,
// status, stop and restart, also after the daemon was killed with SIGKILL
// and its pid file then names a live process of another user that calls
// itself qvslotd. A daemon runs only where the pid file's process holds the
// start lock file open; that process is never taken for it and never
// signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "setup/tests/installer_test.h"
#include "setup/tests/program_run.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_ipc_client.h"
#include "tests/support/thread_state.h"

namespace qvtest {
namespace {

const char kInstalled[] = "/usr/local/qvsrv";
const char kScript[] = "/etc/init.d/qvslotd";
constexpr uid_t kOtherUser = 65534;

// Where the decoy below notes the signals it gets, and its pid.
int g_decoySignals = -1;
int g_decoyPid = -1;

void NoteSignal(int signal) {
  const char line[] = {static_cast<char>('0' + signal / 10), static_cast<char>('0' + signal % 10), '\n'};
  if (write(g_decoySignals, line, sizeof line) < 0) _exit(3);
}

// A process of another user calling itself qvslotd, as one that took the
// pid of a killed daemon would. It writes its pid (in the throwaway root's
// PID namespace) to pidPath and the number of every signal it gets to
// signalPath.
int RunDecoy(const std::string& pidPath, const std::string& signalPath) {
  g_decoySignals = open(signalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  g_decoyPid = open(pidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (g_decoySignals < 0 || g_decoyPid < 0) return 1;
  struct sigaction note = {};
  note.sa_handler = NoteSignal;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &note, nullptr);
  }
  if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
    return 2;
  prctl(PR_SET_NAME, "qvslotd");
  // Opened by the test process's user, written once the name is set.
  const std::string pid = std::to_string(getpid());
  if (write(g_decoyPid, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 3;
  close(g_decoyPid);
  for (;;) pause();
}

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
  }

  // The script with the test's pid file (and, inherited, its FIFO
  // directory and log file).
  ProgramResult Service(const std::string& verb) {
    ProgramRequest request;
    request.argv = {kScript, verb};
    request.environment = {{"QVSLOTD_PIDFILE", PidFile()}};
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
  const std::string decoyPid = isolation_.Dir() + "/decoy.pid";
  const std::string decoySignals = isolation_.Dir() + "/decoy.signals";
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  ChildProcess decoy([&] { return RunDecoy(decoyPid, decoySignals); });
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(decoyPid).empty(); }));
  const std::string decoyComm = "/proc/" + ReadFile(decoyPid) + "/comm";
  ASSERT_EQ(ReadFile(decoyComm), "qvslotd\n");
  WriteFile(PidFile(), ReadFile(decoyPid) + "\n");

  run = Service("status");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "qvslotd is not running (its pid file " + PidFile() + " is left from an earlier run)\n");
  run = Service("stop");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "qvslotd is not running\n");
  run = Service("start");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "qvslotd started\n");
  EXPECT_NE(DaemonPid(), ReadFile(decoyPid));
  EXPECT_TRUE(Serves());
  run = Service("status");
  EXPECT_EQ(run.output, "qvslotd is running (pid " + DaemonPid() + ")\n");

  // The same after a restart: the killed daemon's pid file names the decoy.
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  WriteFile(PidFile(), ReadFile(decoyPid) + "\n");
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
  EXPECT_EQ(ReadFile(decoySignals), "") << "the process calling itself qvslotd was signalled";
}

}  // namespace
}  // namespace qvtest
