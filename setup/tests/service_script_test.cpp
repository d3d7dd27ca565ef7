// The package's service script on a throwaway root, over the daemon at
// /usr/local/qvsrv/ with the test plug-in and the fake driver: start,
// status, stop and restart, also after the daemon was killed with SIGKILL
// and its pid file then names a live process of another user that calls
// itself qvslotd. A daemon runs only where the pid file's process holds the
// start lock file open; that process is never taken for it and never
// signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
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
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  ProgramRequest decoy;
  decoy.argv = {"/bin/sh", "-c", std::string(kDecoyDir) + "/qvslotd </dev/null >/dev/null 2>&1 &"};
  decoy.user = kOtherUser;
  ASSERT_EQ(RunProgram(decoy).status, 0);
  const std::string decoyPid = std::string(kDecoyDir) + "/pid";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(decoyPid).find('\n') != std::string::npos; }));
  const std::string decoyComm = "/proc/" + ReadFile(decoyPid).substr(0, ReadFile(decoyPid).find('\n')) + "/comm";
  ASSERT_EQ(ReadFile(decoyComm), "qvslotd\n");
  WriteFile(PidFile(), ReadFile(decoyPid));

  run = Service("status");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "qvslotd is not running (its pid file " + PidFile() + " is left from an earlier run)\n");
  run = Service("stop");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "qvslotd is not running\n");
  run = Service("start");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "qvslotd started\n");
  EXPECT_NE(DaemonPid() + "\n", ReadFile(decoyPid));
  EXPECT_TRUE(Serves());
  run = Service("status");
  EXPECT_EQ(run.output, "qvslotd is running (pid " + DaemonPid() + ")\n");

  // The same after a restart: the killed daemon's pid file names the decoy.
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  WriteFile(PidFile(), ReadFile(decoyPid));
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

}  // namespace
}  // namespace qvtest
