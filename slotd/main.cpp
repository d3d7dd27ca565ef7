// qvslotd: the slot daemon's program entry, single-instance guard, service
// life and signal-driven shutdown.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/env_override.h"
#include "runtime/msg_log.h"
#include "slotd/env_op.h"
#include "slotd/slot_daemon.h"
#include "slotd/start_lock.h"
#include "slotd/start_report.h"

namespace {

const char kDefaultEnvRoot[] = "/usr/local/okyra_qv";
const char kTag[] = "SLOTD";
constexpr int kStartFailure = -1;  // exit status 255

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

// Ends a start that got past its checks and failed: the reason reaches the
// starter (StartReport) and, at error level, the log. Returns the exit status.
int FailStart(StartReport* pReport, const std::string& reason) {
  CMsgLog* logger = get_msg_logger();
  logger->SetCanOutput(true);
  logger->Write(kTag, MSGLOG_LEVEL_ERROR, "%s", reason.c_str());
  pReport->Failed(reason);
  return kStartFailure;
}

// Refuses a start without -r while a daemon's semaphores are there.
void RefuseBesideServerInstance(bool forceRun) {
  if (!forceRun && qvCSlotDaemon::FindsServerInstance())
    RefuseStart("Another server exists! Its semaphores are there: a daemon runs, or an earlier run left them "
                "(start with -r when none runs).");
}

// Whether pid is a qvslotd that runs: neither ended (a zombie nobody reaped
// after a kill) nor another program that took the pid over since. Where
// /proc does not tell, a live pid counts.
bool IsLiveDaemon(int pid) {
  if (kill(pid, 0) != 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::FILE* stat = std::fopen((proc + "/stat").c_str(), "re");
  std::FILE* comm = std::fopen((proc + "/comm").c_str(), "re");
  char state = '?';
  char name[32] = {};
  const bool bKnown = stat != nullptr && comm != nullptr && std::fscanf(stat, "%*d (%*[^)]) %c", &state) == 1 &&
                      std::fgets(name, sizeof name, comm) != nullptr;
  if (stat != nullptr) std::fclose(stat);
  if (comm != nullptr) std::fclose(comm);
  if (!bKnown) return true;
  return state != 'Z' && std::strcmp(name, "qvslotd\n") == 0;
}

// Stops a start when another daemon runs; removes a stale pid file. Under
// the start lock, which every daemon holds for its life, a pid file naming
// no running qvslotd is stale: its daemon was killed or crashed, and its
// pid may belong to another program by now.
void CheckPidFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "File %s already exists.\n", path.c_str());
    std::fprintf(stderr, "Maybe another qvslogd is running?\n");
    std::fprintf(stderr, "I can't read process pid from %s\n", path.c_str());
    std::fprintf(stderr, "Remove it if qvslotd is not running to clear this message.\n");
    std::exit(kStartFailure);
  }
  char text[11] = {};
  const ssize_t got = read(fd, text, 10);
  close(fd);
  const int pid = got > 0 ? std::atoi(text) : 0;
  if (pid > 0 && IsLiveDaemon(pid)) {
    std::fprintf(stderr, "File %s already exists.\n", path.c_str());
    std::fprintf(stderr, "Another qvslotd (pid: %d) seems to be running.\n", pid);
    std::exit(kStartFailure);
  }
  if (unlink(path.c_str()) != 0) {
    std::fprintf(stderr, "Can not clear temp file.\n");
    std::exit(kStartFailure);
  }
}

// Made afresh: under the start lock CheckPidFile has removed a stale one, so
// whatever is at the name now, someone else put there; it is neither
// followed nor truncated.
bool WritePidFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
  const bool written = write(fd, text, length) == length;
  return close(fd) == 0 && written;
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
  const std::string pidFile = PidFilePath();
  RefuseBesideServerInstance(forceRun);
  StartLock startLock;
  TakeStartLock(&startLock, pidFile);
  RefuseBesideServerInstance(forceRun);
  CheckPidFile(pidFile);

  StartReport report;
  if (foreground) {
    report.KeepTerminal();
  } else {
    if (!report.Detach()) RefuseStart("Can not start the daemon's process, errno :%d", errno);
    if (chdir("/") != 0) return FailStart(&report, "qvslotd can not change to /.");
  }
  if (!debug) DetachStandardStreams();

  // The shutdown signals are taken by this thread alone, in sigwait below;
  // every thread started from here on inherits the mask.
  sigset_t shutdownSignals;
  sigemptyset(&shutdownSignals);
  for (int signal : {SIGQUIT, SIGTERM, SIGHUP, SIGINT}) sigaddset(&shutdownSignals, signal);
  pthread_sigmask(SIG_BLOCK, &shutdownSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (!WritePidFile(pidFile)) return FailStart(&report, "qvslotd can not write its pid file " + pidFile + ".");

  g_pDaemon = new qvCSlotDaemon();
  if (forceRun) g_pDaemon->SetForceRun();
  if (!g_pDaemon->Initialize()) {
    // The monitor threads may run already: they stop before the slots go.
    g_pDaemon->StopDaemonThreads();
    g_pDaemon->Finalize();
    delete g_pDaemon;
    g_pDaemon = nullptr;
    unlink(pidFile.c_str());
    return FailStart(&report,
                     "qvslotd did not start: its FIFO, its slot-monitor plug-ins or its slots could not be set up "
                     "(qvslotd -f -d shows which).");
  }
  report.Serving();

  int received = 0;
  while (sigwait(&shutdownSignals, &received) != 0) {
  }
  g_pDaemon->StopDaemonThreads();
  g_pDaemon->Finalize();
  qvCSlotDaemon* daemon = g_pDaemon;
  g_pDaemon = nullptr;
  delete daemon;
  unlink(pidFile.c_str());
  return 1;
}
