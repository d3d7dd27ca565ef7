#include "slotd/daemon_end.h"

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "runtime/msg_log.h"
#include "slotd/pid_file.h"
#include "slotd/slot_daemon.h"

namespace {

const char kTag[] = "SLOTD";

void ShutDown() {
  qvCSlotDaemon* daemon = g_pDaemon;
  if (daemon == nullptr) return;
  daemon->StopDaemonThreads();
  daemon->Finalize();
  g_pDaemon = nullptr;
  delete daemon;
}

// Runs the shutdown on a thread of its own; true once it has finished, false
// when it is still running after kShutdownLimit (its thread is left to it).
bool ShutDownWithinLimit() {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  std::thread shutdown;
  try {
    shutdown = std::thread([finished] {
      ShutDown();
      finished->set_value();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the shutdown runs here, without a bound.
    ShutDown();
    return true;
  }
  if (done.wait_for(kShutdownLimit) != std::future_status::ready) {
    shutdown.detach();
    return false;
  }
  shutdown.join();
  return true;
}

}  // namespace

void EndDaemon(const PidFile& pidFile, int status) {
  const bool finished = ShutDownWithinLimit();
  if (!finished)
    MsgLogError(kTag, "The shutdown did not finish within %lld s (a driver call waits for a token that does not "
                "answer); qvslotd ends without it.",
                static_cast<long long>(kShutdownLimit.count()));
  pidFile.Remove();
  if (finished) std::exit(status);
  _exit(status);
}
