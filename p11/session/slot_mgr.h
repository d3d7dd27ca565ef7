#pragma once

#include <map>
#include <memory>

#include <p11-kit/pkcs11.h>

#include "p11/client/commander.h"
#include "p11/client/slot_registry.h"
#include "p11/session/slot.h"

// The one slot registry of a module process: one CSlot for every slot the
// daemon reports, owned here and created or deleted nowhere else. The client
// layer looks the slots up through CSlotRegistry.
class CSlotMgr : public CSlotRegistry {
 public:
  // The process's slot manager, created on first use.
  static CSlotMgr* GetInstance();

  // Connects the manager's channel and takes the daemon's slot list; nothing
  // happens when the manager is initialised already. A daemon that cannot be
  // asked leaves the table as it was.
  CK_RV Initialize();
  // Disconnects the channel and deletes every slot.
  CK_RV Finalize();

  // The slot with that daemon slot id, null when the manager holds none.
  CSlot* GetSlot(CK_SLOT_ID slotID) const;
  CTokenOwner* FindSlot(uint32_t ulSlotID) override { return GetSlot(ulSlotID); }

 private:
  CSlotMgr() = default;

  // Brings the table in line with the daemon's slot list: slots the daemon no
  // longer reports go, new ones come; slots that stay keep their state.
  bool _UpdateSlotList();
  void _DeleteAllSlots();

  qvCCommander m_Commander;  // the manager's own channel, for the slot list
  std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> m_Slots;
  bool m_bInitialized = false;
};
