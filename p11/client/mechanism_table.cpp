/*
 * Keeps two maps from mechanism type to key-size limits and flags: one of the token's records
 * alone, and one that merges those records into the built-in software table. Load rebuilds both
 * maps from raw records, the two Is methods test flags through Matches, and GetMechanismList and
 * GetMechanismInfo answer from the merged map.
 */
#include "p11/client/mechanism_table.h"

#include <cstring>

#include "p11/client/software_mech_table.h"
#include "tsp_interface.h"

bool CMechanismTable::Load(const uint8_t* pRecords, uint32_t ulLength) {
  // Only whole records are accepted. A zero length with a null pointer is valid and leaves only
  // the software rows in the merged map.
  if (ulLength % sizeof(TOKEN_MECH_INFO) != 0 || (ulLength != 0 && pRecords == nullptr)) return false;
  Map token;
  Map all;
  for (const TOKEN_MECH_INFO& row : g_SoftwareMechTable)
    all[row.ulMechanism] = Limits{row.ulMinKeySize, row.ulMaxKeySize, row.ulFlags};
  for (uint32_t offset = 0; offset < ulLength; offset += sizeof(TOKEN_MECH_INFO)) {
    TOKEN_MECH_INFO record;
    // Records are copied out one at a time, because the input bytes need not be aligned for
    // TOKEN_MECH_INFO.
    std::memcpy(&record, pRecords + offset, sizeof record);
    token[record.ulMechanism] = Limits{record.ulMinKeySize, record.ulMaxKeySize, record.ulFlags};
    auto found = all.find(record.ulMechanism);
    if (found == all.end()) {
      all[record.ulMechanism] = token[record.ulMechanism];
    } else {
      // A token record replaces the key sizes of a software row, but its flags are ORed in:
      // software 0x1 with token 0x2 gives 0x3.
      found->second.ulMinKeySize = record.ulMinKeySize;
      found->second.ulMaxKeySize = record.ulMaxKeySize;
      found->second.ulFlags |= record.ulFlags;
    }
  }
  // Both maps are replaced together, only after every record has been parsed.
  m_TokenMechs.swap(token);
  m_AllMechs.swap(all);
  return true;
}

void CMechanismTable::Clear() {
  m_TokenMechs.clear();
  m_AllMechs.clear();
}

bool CMechanismTable::Matches(const Map& map, CK_MECHANISM_TYPE type, CK_FLAGS mask) {
  // Keys are 32-bit, so a wider type cannot be in the map; a cast would wrap it to another type.
  if (type > UINT32_MAX) return false;
  const auto found = map.find(static_cast<uint32_t>(type));
  return found != map.end() && (found->second.ulFlags & mask) != 0;
}

bool CMechanismTable::IsTokenMechanism(CK_MECHANISM_TYPE type, CK_FLAGS mask) const {
  return Matches(m_TokenMechs, type, mask);
}

bool CMechanismTable::IsMechanismSupported(CK_MECHANISM_TYPE type, CK_FLAGS mask) const {
  return Matches(m_AllMechs, type, mask);
}

CK_RV CMechanismTable::GetMechanismList(CK_MECHANISM_TYPE_PTR pTypes, CK_ULONG_PTR pulCount) const {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulCount = m_AllMechs.size();
  // With pTypes null, only the count is returned. If the given buffer is too small, the needed
  // count is still written back.
  if (pTypes != nullptr) {
    if (*pulCount < ulCount) {
      *pulCount = ulCount;
      return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG i = 0;
    for (const auto& entry : m_AllMechs) pTypes[i++] = entry.first;
  }
  *pulCount = ulCount;
  return CKR_OK;
}

CK_RV CMechanismTable::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) const {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  if (type > UINT32_MAX) return CKR_MECHANISM_INVALID;
  const auto found = m_AllMechs.find(static_cast<uint32_t>(type));
  if (found == m_AllMechs.end()) return CKR_MECHANISM_INVALID;
  pInfo->ulMinKeySize = found->second.ulMinKeySize;
  pInfo->ulMaxKeySize = found->second.ulMaxKeySize;
  pInfo->flags = found->second.ulFlags;
  return CKR_OK;
}
