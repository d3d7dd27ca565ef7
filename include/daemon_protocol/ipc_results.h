// Results of the IPC endpoints of the daemon (its server and receivers) and of
// the module (its IPC client and command channels), 0 for success. A failure
// of the FIFO channel underneath is passed on as the channel's own code
// (runtime/ipc_channel.h), whose values these share where they mean the same.
#pragma once

#include <cstdint>

enum : uint32_t {
  IPC_OK = 0,
  IPC_SERVER_EXISTS = 1,     // a server of that name runs already
  IPC_SYSTEM_ERROR = 2,      // a thread, a semaphore or a lock cannot be made
  IPC_NO_SERVER = 3,         // the daemon's FIFO is missing or nobody reads it
  IPC_UNTRUSTED_SERVER = 4,  // the daemon's FIFO or instance lock is not the daemon's
  IPC_BAD_ARGUMENT = 6,      // a bad argument; a packet that does not fit its header or has no receiver
  IPC_LIMIT_TOO_SMALL = 7,   // the channel's limit holds no more than a header
  IPC_NO_MEMORY = 8,
  IPC_FAILED = 9,  // not running or not started in time; an id taken; a packet dropped
};
