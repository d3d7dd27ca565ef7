#pragma once

#include <sys/types.h>

// Who may own the daemon's FIFO and instance semaphore: root, or the user the
// daemon runs as when it is not root, named by QV_DAEMON_USER (a user name or
// a numeric uid, read with secure_getenv). A process of any other user could
// plant them while the daemon is down and would receive every PIN sent.
bool IsDaemonOwner(uid_t uid);
