#pragma once

#include <p11-kit/pkcs11.h>

// One session an application opened on a slot of this process. Its slot
// owns it, keyed by its handle; every call on it runs inside that slot's
// transaction.
class CP11Session {
 public:
  CP11Session(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, bool bReadWrite)
      : m_SlotID(slotID), m_hSession(hSession), m_bReadWrite(bReadWrite) {}
  virtual ~CP11Session() = default;
  CP11Session(const CP11Session&) = delete;
  CP11Session& operator=(const CP11Session&) = delete;

  CK_SESSION_HANDLE GetHandle() const { return m_hSession; }
  CK_SLOT_ID GetSlotID() const { return m_SlotID; }
  bool IsReadWrite() const { return m_bReadWrite; }

 private:
  CK_SLOT_ID m_SlotID;
  CK_SESSION_HANDLE m_hSession;
  bool m_bReadWrite;
};
