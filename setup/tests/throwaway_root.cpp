/*
 * Sets up and tears down an isolated root for the installer's tests. The constructor runs three
 * steps in order, and a failing step records its reason in failure_ and skips the rest. First it
 * enters new mount, IPC and PID namespaces, then mounts a tmpfs with overlays over four system
 * directories, then forks the keeper, which becomes init of the new PID namespace and mounts
 * /proc. The keeper and the test process exchange single bytes over two pipes. Teardown kills the
 * namespace's processes through the keeper before unmounting. Stub tools append to logs on the
 * tmpfs, which ToolCalls and ToolEnvironment read back.
 */
#include "setup/tests/throwaway_root.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "tests/support/deadline.h"

namespace qvtest {

namespace {

constexpr long kOverlayMagic = 0x794c7630;  // OVERLAYFS_SUPER_MAGIC

struct Overlay {
  const char* directory;
  const char* layer;  // name of its layers on the tmpfs
  bool watched;       // listed by ChangedFiles
};

// Each entry's upper and work directories live under layers/<layer> on the tmpfs; /usr/sbin is
// overlaid only so that stubs can be put there, and ChangedFiles skips it.
const Overlay kOverlays[] = {
    {"/etc", "etc", true},
    {"/usr/local", "usr_local", true},
    {"/usr/lib", "usr_lib", true},
    {"/usr/sbin", "usr_sbin", false},
};

const char* const kReleaseFiles[] = {
    "/etc/redhat-release",     "/etc/neoshine-release", "/etc/redflag-release", "/etc/cocreate-release",
    "/etc/turbolinux-release", "/etc/mandrake-release", "/etc/fedora-release",  "/etc/SuSe-release",
    "/etc/SuSE-release",       "/etc/debian_version",   "/etc/lsb-release",     "/etc/slackware-version",
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

void WriteAllOrDie(int fd, char byte) {
  // Retries only when a signal interrupts the write; any other error is dropped, and the peer then
  // sees no byte.
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Reads one byte, waiting at most the deadline; 0 when none came.
char ReadByte(int fd) {
  struct pollfd ready = {fd, POLLIN, 0};
  // A timeout, an error or a hangup without data all yield 0, which no caller takes as a valid
  // answer.
  if (poll(&ready, 1, static_cast<int>(kWaitDeadline.count())) <= 0) return 0;
  char byte = 0;
  return read(fd, &byte, 1) == 1 ? byte : 0;
}

// The keeper: init of the PID namespace. It shows the namespace in /proc,
// reaps what is orphaned to it, kills everything else on request, and ends
// (taking the namespace along) when the test process closes its request
// pipe or dies.
[[noreturn]] void RunKeeper(int request, int reply) {
  // The kernel sends SIGKILL to the keeper when its parent dies, and the keeper's death as init
  // ends every process in the namespace.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The test process may have died before the line above: then nobody holds
  // the request pipe's write end any more.
  struct pollfd parent = {request, POLLIN, 0};
  if (poll(&parent, 1, 0) > 0 && (parent.revents & POLLHUP) != 0) _exit(1);
  // The keeper is the first process forked after unshare(CLONE_NEWPID), so it is pid 1 there; a
  // proc mounted from inside lists that namespace's pids.
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    WriteAllOrDie(reply, 'E');
    _exit(1);
  }
  WriteAllOrDie(reply, 'R');
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    struct pollfd ready = {request, POLLIN, 0};
    // The 50 ms wait keeps orphans that were reparented to the keeper reaped even when no request
    // arrives.
    if (poll(&ready, 1, 50) <= 0) continue;
    char byte = 0;
    // read gives 0 once the test process has closed the write end, and the keeper then exits,
    // which takes the namespace down.
    if (read(request, &byte, 1) != 1) _exit(0);
    // From init, kill(-1) reaches every other process of this namespace; the test process stays in
    // its original namespace and is not hit.
    kill(-1, SIGKILL);
    // Waits until ECHILD so that the 'K' reply comes only after every child of the keeper is gone.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    WriteAllOrDie(reply, 'K');
  }
}

void CollectNonDirectories(const std::string& layer, const std::string& shown, std::vector<std::string>* found) {
  DIR* dir = opendir(layer.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (lstat((layer + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CollectNonDirectories(layer + "/" + name, shown + "/" + name, found);
    } else {
      found->push_back(shown + "/" + name);
    }
  }
  closedir(dir);
}

// Logs a call as "$0" followed by each argument after one space; "/usr/sbin/ldconfig -v" appends
// the line "/usr/sbin/ldconfig -v". The sorted environment overwrites the previous one, so only
// the last call's environment is kept.
std::string StubScript(const std::string& calls, const std::string& environment, const std::string& body) {
  return "#!/bin/sh\n"
         "{ printf '%s' \"$0\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >>" +
         calls + "\nenv | LC_ALL=C sort >" + environment + "\n" + body + "\n";
}

}  // namespace

ThrowawayRoot::ThrowawayRoot(const RootOptions& options) {
  // Short-circuiting stops at the first failing step, and stubs are written only when the overlays
  // are in place, so they never land on the machine's /usr/sbin.
  if (EnterNamespaces() && MountOverlays(options.tmpfsBytes) && StartKeeper()) {
    StubTool("/usr/sbin/ldconfig");
    if (!options.realUpdateRcd) StubTool("/usr/sbin/update-rc.d");
    StubTool("/usr/sbin/chkconfig");
  }
}

ThrowawayRoot::~ThrowawayRoot() {
  StopProcesses();
  Unmount();
  // The constructor's unshare left new children in the private namespace; going back makes later
  // forks ordinary again.
  if (originalPidNamespace_ >= 0) {
    // Later children of the test process belong to its own PID namespace again.
    setns(originalPidNamespace_, CLONE_NEWPID);
    close(originalPidNamespace_);
  }
}

bool ThrowawayRoot::EnterNamespaces() {
  if (geteuid() != 0) {
    failure_ = "the installer's tests run as root (in namespaces of their own)";
    return false;
  }
  originalPidNamespace_ = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
  if (originalPidNamespace_ < 0) {
    failure_ = Errno("open /proc/self/ns/pid");
    return false;
  }
  // CLONE_NEWPID does not move the caller, only children forked afterwards, so the test process
  // keeps its pid.
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) != 0) {
    failure_ = Errno("unshare");
    return false;
  }
  // Nothing mounted from here on reaches the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    failure_ = Errno("make / private");
    return false;
  }
  return true;
}

bool ThrowawayRoot::MountOverlays(size_t tmpfsBytes) {
  // A tmpfsBytes value of 1048576 gives "size=1048576"; 0 passes no option string, so the size is
  // tmpfs's default.
  const std::string options = tmpfsBytes > 0 ? "size=" + std::to_string(tmpfsBytes) : "";
  if (mount("tmpfs", scratch_.Path().c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()) != 0) {
    failure_ = Errno("mount tmpfs on " + scratch_.Path());
    return false;
  }
  mounted_.push_back(scratch_.Path());
  mkdir(Scratch("layers").c_str(), 0755);
  for (const Overlay& overlay : kOverlays) {
    const std::string layers = Scratch(std::string("layers/") + overlay.layer);
    mkdir(layers.c_str(), 0755);
    mkdir((layers + "/upper").c_str(), 0755);
    mkdir((layers + "/work").c_str(), 0755);
    const std::string data =
        std::string("lowerdir=") + overlay.directory + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    if (mount("overlay", overlay.directory, "overlay", 0, data.c_str()) != 0) {
      failure_ = Errno(std::string("overlay on ") + overlay.directory);
      return false;
    }
    mounted_.push_back(overlay.directory);
    struct statfs fs;
    // Confirms that the directory now resolves to an overlay filesystem and not to the one
    // underneath.
    if (statfs(overlay.directory, &fs) != 0 || fs.f_type != kOverlayMagic) {
      failure_ = std::string(overlay.directory) + " is not the overlay just mounted";
      return false;
    }
  }
  return true;
}

bool ThrowawayRoot::StartKeeper() {
  int request[2];
  int reply[2];
  // O_CLOEXEC keeps programs that children exec later from holding pipe ends, which would hide the
  // test process's death from the keeper.
  if (pipe2(request, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
    failure_ = Errno("pipe");
    return false;
  }
  keeper_ = fork();
  if (keeper_ == 0) {
    close(request[1]);
    close(reply[0]);
    RunKeeper(request[0], reply[1]);
  }
  close(request[0]);
  close(reply[1]);
  keeperRequest_ = request[1];
  keeperReply_ = reply[0];
  // The closes above run even when fork failed; the keeper_ check comes after them.
  if (keeper_ < 0) {
    failure_ = Errno("fork the PID namespace's keeper");
    return false;
  }
  // Waits at most the deadline for 'R'; an 'E', silence or a closed pipe all count as failure.
  if (ReadByte(keeperReply_) != 'R') {
    failure_ = "the PID namespace's keeper did not mount /proc";
    return false;
  }
  procMounted_ = true;
  return true;
}

void ThrowawayRoot::StopProcesses() {
  // Does nothing when the keeper never started or was already stopped, so a second call is
  // harmless.
  if (keeper_ <= 0) return;
  WriteAllOrDie(keeperRequest_, 'K');
  if (ReadByte(keeperReply_) != 'K') ADD_FAILURE() << "the PID namespace's keeper did not end its processes";
  close(keeperRequest_);
  close(keeperReply_);
  // The keeper ends now, and with it whatever is left in the namespace; the
  // test process reaps its own children (killed too) and the keeper.
  const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  for (;;) {
    // __WALL also reaps children not started with SIGCHLD; the loop ends on ECHILD, once no child
    // is left.
    const pid_t reaped = waitpid(-1, nullptr, WNOHANG | __WALL);
    if (reaped < 0 && errno == ECHILD) break;
    if (reaped > 0) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "processes of the throwaway root did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  keeper_ = -1;
}

void ThrowawayRoot::Unmount() {
  if (procMounted_) umount2("/proc", MNT_DETACH);
  // Unmounts in reverse order, so the overlays go before the tmpfs that holds their layers;
  // MNT_DETACH lets busy mounts go lazily.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  mounted_.clear();
}

void ThrowawayRoot::StubTool(const std::string& path, int exitStatus) {
  LoggingScript(path, "exit " + std::to_string(exitStatus));
}

void ThrowawayRoot::LoggingScript(const std::string& path, const std::string& body, mode_t mode) {
  // Removing the entry first means a symlink or an existing file at the path is replaced by a new
  // file rather than reused.
  unlink(path.c_str());
  WriteFile(path, StubScript(Scratch("tool-calls.log"), Scratch("tool-environment.log"), body));
  chmod(path.c_str(), mode);
}

std::vector<std::string> ThrowawayRoot::ToolCalls() const {
  std::vector<std::string> calls;
  std::istringstream lines(ReadFile(Scratch("tool-calls.log")));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  return calls;
}

void ThrowawayRoot::ClearToolCalls() { unlink(Scratch("tool-calls.log").c_str()); }

std::string ThrowawayRoot::ToolEnvironment() const { return ReadFile(Scratch("tool-environment.log")); }

void ThrowawayRoot::SetReleaseFiles(const std::vector<std::string>& paths) {
  // Removes every known release file, including any written by an earlier call, so that only the
  // given paths remain.
  for (const char* path : kReleaseFiles) unlink(path);
  for (const std::string& path : paths) WriteFile(path, "");
}

std::vector<std::string> ThrowawayRoot::ChangedFiles() const {
  std::vector<std::string> found;
  for (const Overlay& overlay : kOverlays) {
    if (overlay.watched)
      CollectNonDirectories(Scratch(std::string("layers/") + overlay.layer + "/upper"), overlay.directory, &found);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<pid_t> ThrowawayRoot::Processes() const {
  std::vector<pid_t> processes;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return processes;
  while (const dirent* entry = readdir(proc)) {
    // atoi gives 0 for names like "self" or "sys", and pid 1 is the keeper, so both are left out.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid > 1) processes.push_back(pid);
  }
  closedir(proc);
  return processes;
}

}  // namespace qvtest
