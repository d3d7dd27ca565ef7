// Names of the daemon's FIFOs and System V semaphore sets. FIFOs live in the
// IPC directory (/tmp unless overridden); semaphore sets are keyed by name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr const char* IPC_NAME_PREFIX = "qvipc_";
constexpr const char* IPC_SERVER_NAME = "qvslotd";
constexpr uint32_t IPC_SLOT_MANAGER_ID = 0;

// "qvipc_" + the id as eight upper-case hex digits: a client's FIFO.
inline std::string IpcClientFifoName(uint32_t client_id) {
  char name[32];
  std::snprintf(name, sizeof name, "qvipc_%08lX", static_cast<unsigned long>(client_id));
  return name;
}

// "qvipc_" + server name: the daemon's FIFO.
inline std::string IpcServerFifoName(const std::string& server) { return IPC_NAME_PREFIX + server; }

// The semaphore set whose existence marks a running server.
inline std::string IpcInstanceLockName(const std::string& server) {
  return IPC_NAME_PREFIX + server + "_ServerInstance";
}

// The per-receiver slot mutex clients hold around each command.
inline std::string IpcSlotMutexName(uint32_t receiver_id) {
  return IpcClientFifoName(receiver_id) + "_SlotMutex";
}
