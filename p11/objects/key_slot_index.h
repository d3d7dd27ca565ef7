// The key-slot index of one volume of a token that keeps RSA keys in its
// own key slots (key_slot_records.h): which record file, if any, names the
// key this volume holds in each key slot. And the volume switching the key
// slots need, since a slot's two halves are indexed on two volumes.
//
// The caller holds the slot transaction and the token lock.
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "p11/token_records/key_slot_records.h"

class CCryptToken;
class CObjectStorage;

class CKeySlotIndex {
 public:
  // Reads the index file of the current volume. CKR_GENERAL_ERROR (logged)
  // when it cannot be read or is shorter than KEY_SLOT_INDEX_SIZE bytes.
  CK_RV Read(CObjectStorage* pStorage);
  // Writes the index back over the file of the current volume.
  CK_RV Write(CObjectStorage* pStorage) const;

  // The entry of key slot k (0 to 8) as it stands.
  uint8_t Entry(uint8_t ucSlot) const { return m_Bytes[KEY_SLOT_INDEX_ENTRIES + ucSlot]; }
  void SetEntry(uint8_t ucSlot, uint8_t ucFileId) { m_Bytes[KEY_SLOT_INDEX_ENTRIES + ucSlot] = ucFileId; }
  // No key of this volume is in the slot: its entry is 0. Any other entry
  // keeps the slot taken, a malformed one too.
  bool IsFree(uint8_t ucSlot) const { return Entry(ucSlot) == 0; }
  // The record file the slot's entry names: 0 when the slot is free, and 0,
  // with a log line, when the entry is no file id an object can have (1, the
  // index itself). Such a slot stays taken but loads nothing.
  uint8_t RecordOf(uint8_t ucSlot) const;

 private:
  uint8_t m_Bytes[KEY_SLOT_INDEX_SIZE] = {};
};

// The volume current now (mounted or none), to come back to after work on
// another one.
class CVolumeBookmark {
 public:
  explicit CVolumeBookmark(CCryptToken* pToken);
  // Makes that volume current and mounted again, or none; the mount's code.
  CK_RV Restore();

 private:
  CCryptToken* m_pToken;
  bool m_bMounted;
  bool m_bPrivate;
};
