#pragma once

#include <cstdint>

#include "daemon_protocol/ipc_packet.h"

// A party inside the module that takes the packets the daemon addresses to one
// receiver key of this process: a command channel waiting for its reply, or
// (key 0) the notification receiver.
class CIpcReceiver {
 public:
  virtual ~CIpcReceiver() = default;

  // One packet for this receiver, on the IPC receive thread while the client
  // holds its receiver map: copy what is needed and return without blocking.
  // `payload` holds header.ulDataLen bytes (checked against the packet size).
  virtual void OnPacket(const IPC_PACKET_HEADER& header, const uint8_t* payload) = 0;

  // The client stops: no further packet comes, a waiter must give up.
  virtual void OnClientStop() = 0;

  // On a thread of the IPC client, while it holds its receiver map, without
  // blocking as OnPacket: the daemon run `run` (ipc_client.h) has ended, and
  // nothing more comes from it; a waiter for its reply gives up.
  virtual void OnServerLost(uint64_t run) = 0;
  // On the IPC client's receive thread, after the packets that came before
  // it: the client is connected to a new run of the daemon.
  virtual void OnServerJoined() = 0;
};
