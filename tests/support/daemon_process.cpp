#include "tests/support/daemon_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "runtime/process_mutex.h"
#include "tests/support/raw_ipc_client.h"

extern char** environ;

namespace qvtest {

namespace {
using Clock = std::chrono::steady_clock;

// Every daemon tag at error level, to the daemon's standard error.
const char kMsgLogConfig[] =
    "LOG_TO_STDOUT\nSLOTD=error\nIPC_SERVER=error\nQVTSP=error\nAGENTSERVER=error\nIPC_CHANNEL=error\n";
// The first slot's id, and how many the test daemons can assign (a few
// plug-ins' worth of readers).
constexpr uint32_t kFirstSlotId = 0x4B585156;
constexpr uint32_t kSlotIdsToClean = 64;

// The environment of a child: the test process's own, where `own` replaces
// every variable it names. getenv takes the first entry of a name, so an
// inherited one left in front would win.
std::vector<std::string> ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& own) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& variable : own) replaced = replaced || variable.first == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : own) env.push_back(name + "=" + value);
  return env;
}
}  // namespace

DaemonProcess::DaemonProcess(const std::string& daemon_binary) {
  mkdir(root_.File("conf").c_str(), 0755);
  mkdir(root_.File("tsp").c_str(), 0755);
  mkdir(root_.File("slotmon").c_str(), 0755);
  WriteFile(root_.File("conf/msglog.cfg"), kMsgLogConfig);
  symlink(daemon_binary.c_str(), root_.File("qvslotd").c_str());
  SetEnv("QVSLOTD_PIDFILE", PidFile());
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  using our_test_namespace::CProcessMutex;
  CProcessMutex::ReMove(IpcInstanceLockName(IPC_SERVER_NAME).c_str());
  CProcessMutex::ReMove(IpcSlotMutexName(IPC_SLOT_MANAGER_ID).c_str());
  for (uint32_t n = 0; n < kSlotIdsToClean; ++n)
    CProcessMutex::ReMove(IpcSlotMutexName(kFirstSlotId + n).c_str());
}

void DaemonProcess::AddDriver(const std::string& name, const std::string& library) {
  symlink(library.c_str(), root_.File("tsp/" + name).c_str());
}

void DaemonProcess::AddPlugin(const std::string& name, const std::string& library) {
  symlink(library.c_str(), root_.File("slotmon/" + name).c_str());
}

void DaemonProcess::SetEnv(const std::string& name, const std::string& value) {
  for (auto& variable : env_) {
    if (variable.first == name) {
      variable.second = value;
      return;
    }
  }
  env_.emplace_back(name, value);
}

void DaemonProcess::RunAs(uid_t user) {
  user_ = user;
  if (chown(root_.Path().c_str(), user, user) != 0) ADD_FAILURE() << "cannot give the environment root to " << user;
}

void DaemonProcess::Start(const std::vector<std::string>& options) {
  const std::string program = root_.File("qvslotd");
  std::vector<std::string> args = {program};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<std::string> env = ChildEnvironment(env_);
  // Built before the fork: the child only calls async-signal-safe functions.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string output = root_.File("output.log");
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = getpid();
  const uid_t user = user_;
  pid_ = fork();
  if (pid_ == 0) {
    if (user != static_cast<uid_t>(-1) &&
        (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0))
      _exit(127);
    // A test process that dies (a crash, CTest's time-out) takes its daemon
    // along; it may have died before this line. (Set after the change of
    // user, which would clear it.)
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    dup2(out, 1);
    dup2(out, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out);
}

bool DaemonProcess::WaitUntilAnswers() {
  const auto deadline = Clock::now() + kTimeout;
  while (Clock::now() < deadline) {
    // Ended? (Looked at without reaping it, so Wait still gets its status.)
    siginfo_t info{};
    if (pid_ <= 0 || waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0)
      return false;
    // Each try opens the FIFO at the daemon's name afresh: what stood there
    // before the daemon put its own in place may have been a FIFO too.
    RawIpcClient probe(0x7E000000u | static_cast<uint32_t>(getpid() & 0xFFFFFF));
    RawIpcClient::Message reply;
    if (probe.SendRequest(IPC_SLOT_MANAGER_ID, CMD_GET_SLOT_LIST) &&
        probe.RecvMessage(&reply, std::chrono::milliseconds(500)))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int DaemonProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (pid_ > 0 && Clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (pid_ > 0) ADD_FAILURE() << "qvslotd (pid " << pid_ << ") did not end within " << timeout.count() << " ms";
  return -1;
}

int DaemonProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  return Wait();
}

std::string DaemonProcess::Output() const { return ReadFile(root_.File("output.log")); }

std::string DaemonSemaphoreSets(uint32_t slots) {
  std::vector<std::string> names = {IpcInstanceLockName(IPC_SERVER_NAME), IpcSlotMutexName(IPC_SLOT_MANAGER_ID)};
  for (uint32_t n = 0; n < slots; ++n) names.push_back(IpcSlotMutexName(kFirstSlotId + n));
  std::string text;
  for (const std::string& name : names) {
    const int set = semget(our_test_namespace::CProcessMutex::KeyOf(name.c_str()), 0, 0);
    text += name + ": " + (set >= 0 ? std::to_string(set) : std::string("absent")) + "\n";
  }
  return text;
}

}  // namespace qvtest
