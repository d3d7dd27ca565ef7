// The module's slots by daemon slot id, as the daemon client and the token
// access object look them up. The session layer's CSlotMgr implements it and
// hands it down to each slot it makes. A command below the session layer
// finds its slot here at every call, so it fails cleanly, sending nothing,
// once the slot is gone.
#pragma once

#include <cstdint>

class CTokenOwner;

class CSlotRegistry {
 public:
  // The slot with that daemon slot id; null when there is none (any more).
  virtual CTokenOwner* FindSlot(uint32_t ulSlotID) = 0;
  // The daemon is going away: every slot takes its token as absent and
  // raises its slot event, each under its own transaction. The slots stay
  // until the module is finalised.
  virtual void OnDaemonShutdown() = 0;
  // The module is connected to a new run of the daemon (one started after
  // the last went): the process registers with it for its notifications,
  // and the slots take their tokens as its slot list reports them, raising
  // the slot event for each token that came or went meanwhile. Nothing
  // happens while the slots are not set up.
  virtual void OnDaemonJoined() = 0;

 protected:
  ~CSlotRegistry() = default;
};
