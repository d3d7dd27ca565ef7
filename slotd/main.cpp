// qvslotd: the slot daemon's program entry, single-instance guard, service
// life and signal-driven shutdown.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/env_override.h"
#include "runtime/msg_log.h"
#include "slotd/daemon_end.h"
#include "slotd/env_op.h"
#include "slotd/pid_file.h"
#include "slotd/slot_daemon.h"
#include "slotd/start_lock.h"
#include "slotd/start_report.h"

namespace {

const char kDefaultEnvRoot[] = "/usr/local/okyra_qv";
const char kTag[] = "SLOTD";
constexpr int kStartFailure = -1;  // exit status 255
// How many error lines of a failed start its report carries, the last ones:
// the step that failed is logged last, and why before it.
constexpr size_t kReportedErrorLines = 8;

std::string PidFilePath() {
  return our_test_namespace::GetEnvOverride("QVSLOTD_PIDFILE", "/var/run/qvslotd.pid");
}

void PrintBanner() { std::printf("Tokenvale Slot Daemon - version 1.0\n\n"); }

void PrintUsage(const char* program) {
  std::printf("Usage: %s [-f] [-d output] [-v] [-h]\n", program);
  std::printf("Options:\n");
  std::printf("  -f\trun in foreground (no daemon)\n");
  std::printf("  -d\tdisplay debug message on stdout\n");
  std::printf("    \tor save message into file(/tmp/Tokenvale.log)\n");
  std::printf("  -v\tdisplay the program version number\n");
  std::printf("  -h\tdisplay this usage information\n");
}

// argv[0] up to its last "/" (all of it without one); the default root
// without an argument vector.
std::string EnvRootFromProgram(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return kDefaultEnvRoot;
  const std::string program = argv[0];
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(0, slash);
}

// Ends a start that must not go on: the reason goes to standard error and,
// at error level, to the log file the configuration names, with or without
// -d (a service started without a terminal leaves only the log to say why).
// Standard error has the line already, so the log does not repeat it there.
[[noreturn]] __attribute__((format(printf, 1, 2))) void RefuseStart(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list logArgs;
  va_copy(logArgs, args);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  CMsgLog* logger = get_msg_logger();
  logger->SetStdStreamsAbsent();
  logger->SetCanOutput(true);
  logger->VWrite(kTag, MSGLOG_LEVEL_ERROR, format, logArgs);
  va_end(logArgs);
  std::exit(kStartFailure);
}

// The lock beside the pid file, taken before anything else is looked at or
// changed; refuses the start when another start or a daemon holds it.
void TakeStartLock(StartLock* pLock, const std::string& pidFile) {
  const std::string path = StartLock::PathBeside(pidFile);
  switch (pLock->Take(path)) {
    case StartLock::Result::kTaken:
      return;
    case StartLock::Result::kHeldElsewhere:
      RefuseStart("Another qvslotd holds %s: a daemon runs or is starting.", path.c_str());
    case StartLock::Result::kNotOurs:
      RefuseStart("%s is not a lock file of ours: a link, or not a regular file of this user.", path.c_str());
    case StartLock::Result::kFailed:
      break;
  }
  RefuseStart("Can not lock %s, errno :%d", path.c_str(), errno);
}

// Tells of a start that got past its checks and failed: the reason, and the
// error lines the failed step logged (CMsgLog::KeepErrors) one below the
// other, reach the starter (StartReport); the reason reaches the log at
// error level, and so do those lines where the log was off (without -d).
void FailStart(StartReport* pReport, const std::string& reason, const std::vector<std::string>& logged = {}) {
  CMsgLog* logger = get_msg_logger();
  const bool bLoggedAlready = logger->CanOutput();
  logger->SetCanOutput(true);
  std::string report = reason;
  for (const std::string& line : logged) {
    if (!bLoggedAlready) logger->Write(kTag, MSGLOG_LEVEL_ERROR, "%s", line.c_str());
    report += "\n  " + line;
  }
  logger->Write(kTag, MSGLOG_LEVEL_ERROR, "%s", reason.c_str());
  pReport->Failed(report);
}

// Refuses a start without -r while a daemon's semaphores are there.
void RefuseBesideServerInstance(bool forceRun) {
  if (!forceRun && qvCSlotDaemon::FindsServerInstance())
    RefuseStart("Another server exists! Its semaphores are there: a daemon runs, or an earlier run left them "
                "(start with -r when none runs).");
}

// Clears the pid file's name under the start lock: a pid file there is a
// leftover (PidFile); anything but a regular file of ours refuses the start.
void RemoveLeftoverPidFile(const PidFile& pidFile) {
  const std::string reason = pidFile.RemoveLeftover();
  if (!reason.empty())
    RefuseStart("%s is no pid file qvslotd may remove: %s. Remove it by hand to start qvslotd.",
                pidFile.Path().c_str(), reason.c_str());
}

// Descriptors 0 to 2 point at /dev/null from here on, so that nothing a
// library writes there can land in a FIFO or file opened later.
void DetachStandardStreams() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  if (null > 2) close(null);
  get_msg_logger()->SetStdStreamsAbsent();
}

}  // namespace

int main(int argc, char** argv) {
  CqvEnvOp* env = CqvEnvOp::GetInstance();
  if (!env->SetEnvRoot(EnvRootFromProgram(argc, argv).c_str())) return kStartFailure;
  CMsgLog* logger = get_msg_logger();
  logger->SetEnvRoot(env->GetEnvRoot());

  bool foreground = false;
  bool debug = false;
  bool forceRun = false;
  logger->SetCanOutput(false);
  for (int option; (option = getopt(argc, argv, "frdvh")) != -1;) {
    switch (option) {
      case 'f': foreground = true; break;
      case 'r': forceRun = true; break;
      case 'd': debug = true; break;
      case 'v':
        PrintBanner();
        return 0;
      case 'h':
        PrintBanner();
        PrintUsage(argv[0]);
        return 0;
      default:
        PrintBanner();
        PrintUsage(argc > 0 ? argv[0] : "qvslotd");
        return 1;
    }
  }
  if (debug) logger->SetCanOutput(true);

  // Of several starts at once only the one holding the lock goes on; it
  // holds the lock until the daemon exits, and only it removes and writes
  // the pid file or removes semaphore sets (-r). A start refused here, in
  // the foreground or not, has changed nothing.
  // A start without -r that meets a daemon's semaphores refuses before it
  // takes the lock, so that a start with -r beside it is not refused for a
  // lock held only to refuse; under the lock it looks once more.
  const PidFile pidFile(PidFilePath());
  RefuseBesideServerInstance(forceRun);
  StartLock startLock;
  TakeStartLock(&startLock, pidFile.Path());
  RefuseBesideServerInstance(forceRun);
  RemoveLeftoverPidFile(pidFile);

  StartReport report;
  if (foreground) {
    report.KeepTerminal();
  } else {
    if (!report.Detach()) RefuseStart("Can not start the daemon's process, errno :%d", errno);
    if (chdir("/") != 0) {
      FailStart(&report, "qvslotd can not change to /.");
      return kStartFailure;
    }
  }
  if (!debug) DetachStandardStreams();

  // The shutdown signals are taken by this thread alone, in sigwait below;
  // every thread started from here on inherits the mask.
  sigset_t shutdownSignals;
  sigemptyset(&shutdownSignals);
  for (int signal : {SIGQUIT, SIGTERM, SIGHUP, SIGINT}) sigaddset(&shutdownSignals, signal);
  pthread_sigmask(SIG_BLOCK, &shutdownSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (!pidFile.Write()) {
    const int writeErrno = errno;
    FailStart(&report,
              "qvslotd can not write its pid file " + pidFile.Path() + ", errno :" + std::to_string(writeErrno));
    return kStartFailure;
  }

  g_pDaemon = new qvCSlotDaemon();
  if (forceRun) g_pDaemon->SetForceRun();
  // A step that fails logs why and which it is: those lines are kept,
  // whatever -d and the log configuration say, for the report.
  logger->KeepErrors(kReportedErrorLines);
  if (!g_pDaemon->Initialize()) {
    // Told first: the shutdown (its monitor threads may run already) takes
    // at most kShutdownLimit, and a starter waits for the process to end.
    const std::vector<std::string> logged = logger->TakeKeptErrors();
    FailStart(&report, "qvslotd did not start.", logged);
    EndDaemon(pidFile, kStartFailure);
  }
  logger->TakeKeptErrors();
  report.Serving();

  int received = 0;
  while (sigwait(&shutdownSignals, &received) != 0) {
  }
  EndDaemon(pidFile, 1);
}
