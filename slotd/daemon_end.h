// How the daemon's process ends, at a shutdown signal or after a start that
// failed past its checks: within kShutdownLimit, whatever its tokens do.
#pragma once

#include <chrono>

class PidFile;

// The longest the orderly shutdown may take. It stops the IPC server, tells
// the clients, stops the monitor threads and the slot workers and finalizes
// the drivers; a monitor thread or a slot worker inside a driver call waits
// for the card, and a card that never answers keeps that call for the
// driver's whole busy time-out (minutes).
constexpr std::chrono::seconds kShutdownLimit{5};

// Ends the process with `status`. The daemon g_pDaemon (if any) is stopped,
// finalized and deleted on a thread of its own, waited for at most
// kShutdownLimit; then the pid file goes (PidFile::Remove). A shutdown that
// has not finished by then is logged and left to the end of the process,
// which comes at once (_exit): the threads still inside it use objects that
// must not be destroyed under them. The IPC server stops first, so the
// daemon FIFO is gone either way.
[[noreturn]] void EndDaemon(const PidFile& pidFile, int status);
