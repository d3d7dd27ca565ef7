/*
 * Builds a token's mechanism lists from its raw records and answers PKCS#11 queries on them. Load
 * decodes the records into the token map, then Merge derives the merged map from the software
 * table, the token map and two fixed tables: one admits token-only mechanisms, the other removes
 * raw RSA operations the token lacks. Both maps are swapped in only once both are complete.
 * Lookups go through Matches, and the list and info calls read only the merged map.
 */
#include "p11/token/mechanism_table.h"

#include <cstring>

#include "library_interfaces/tsp_interface.h"
#include "p11/token/software_mech_table.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

// The flags that name an operation. The others (CKF_HW, CKF_EXTENSION)
// describe the mechanism and pass from the token's record unchanged.
constexpr uint32_t kOperationFlags = CKF_ENCRYPT | CKF_DECRYPT | CKF_DIGEST | CKF_SIGN | CKF_SIGN_RECOVER |
                                     CKF_VERIFY | CKF_VERIFY_RECOVER | CKF_GENERATE | CKF_GENERATE_KEY_PAIR |
                                     CKF_WRAP | CKF_UNWRAP | CKF_DERIVE;

// A mechanism the module runs on the token alone: the operations it runs
// with it, once the token lists the mechanism it runs through.
struct TokenOnlyMechanism {
  uint32_t ulMechanism;
  // The mechanism the token must list, with any flag, before this row is merged. The CBC_PAD rows
  // name their cipher's CBC mode here.
  uint32_t ulRunsThrough;
  uint32_t ulOperations;
};
constexpr TokenOnlyMechanism kTokenOnlyMechanisms[] = {
    {CKM_SSF33_ECB, CKM_SSF33_ECB, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SSF33_CBC, CKM_SSF33_CBC, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SSF33_CBC_PAD, CKM_SSF33_CBC, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SCB2_ECB, CKM_SCB2_ECB, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SCB2_CBC, CKM_SCB2_CBC, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SCB2_CBC_PAD, CKM_SCB2_CBC, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SSF33_KEY_GEN, CKM_SSF33_KEY_GEN, CKF_GENERATE},
    {CKM_SCB2_KEY_GEN, CKM_SCB2_KEY_GEN, CKF_GENERATE},
};

// Operations of a software mechanism that the module refuses where the
// token lists the mechanism without the token's flag.
struct TokenGate {
  uint32_t ulMechanism;
  uint32_t ulTokenFlag;
  uint32_t ulOperations;
};
constexpr TokenGate kTokenGates[] = {
    {CKM_RSA_X_509, CKF_SIGN, CKF_SIGN | CKF_SIGN_RECOVER},
    {CKM_RSA_X_509, CKF_DECRYPT, CKF_DECRYPT},
};

const TokenOnlyMechanism* FindTokenOnly(uint32_t ulMechanism) {
  for (const TokenOnlyMechanism& row : kTokenOnlyMechanisms)
    if (row.ulMechanism == ulMechanism) return &row;
  return nullptr;
}

}  // namespace

bool CMechanismTable::Load(const uint8_t* pRecords, uint32_t ulLength) {
  if (ulLength % sizeof(TOKEN_MECH_INFO) != 0 || (ulLength != 0 && pRecords == nullptr)) return false;
  Map token;
  for (uint32_t offset = 0; offset < ulLength; offset += sizeof(TOKEN_MECH_INFO)) {
    TOKEN_MECH_INFO record;
    std::memcpy(&record, pRecords + offset, sizeof record);
    // A mechanism repeated in the records keeps its last record.
    token[record.ulMechanism] = Limits{record.ulMinKeySize, record.ulMaxKeySize, record.ulFlags};
  }
  Map all = Merge(token);
  // Swapping only after Merge has produced the merged map keeps the two maps consistent with each
  // other.
  m_TokenMechs.swap(token);
  m_AllMechs.swap(all);
  return true;
}

CMechanismTable::Map CMechanismTable::Merge(const Map& token) {
  Map all;
  for (const TOKEN_MECH_INFO& row : g_SoftwareMechTable)
    all[row.ulMechanism] = Limits{row.ulMinKeySize, row.ulMaxKeySize, row.ulFlags};
  for (const auto& [ulMechanism, limits] : token) {
    auto found = all.find(ulMechanism);
    if (found != all.end()) {
      found->second.ulMinKeySize = limits.ulMinKeySize;
      found->second.ulMaxKeySize = limits.ulMaxKeySize;
      // Key sizes come from the token, but only the token's non-operation flags are added, so the
      // token cannot grant an operation the software row lacks.
      found->second.ulFlags |= limits.ulFlags & ~kOperationFlags;
    } else if (const TokenOnlyMechanism* pRow = FindTokenOnly(ulMechanism);
               pRow != nullptr && Matches(token, pRow->ulRunsThrough, ANY_FLAG)) {
      // The mask keeps every non-operation flag and only the row's operations. A CKM_SCB2_CBC_PAD
      // record with encrypt, decrypt, sign and CKF_HW, where CKM_SCB2_CBC is listed too, is merged
      // with encrypt, decrypt and CKF_HW.
      all[ulMechanism] = Limits{limits.ulMinKeySize, limits.ulMaxKeySize,
                                limits.ulFlags & (~kOperationFlags | pRow->ulOperations)};
    }
  }
  for (const TokenGate& gate : kTokenGates) {
    auto found = all.find(gate.ulMechanism);
    // A gate applies only where the token lists the mechanism at all. A token silent on
    // CKM_RSA_X_509 leaves the software flags whole.
    if (found != all.end() && Matches(token, gate.ulMechanism, ANY_FLAG) &&
        !Matches(token, gate.ulMechanism, gate.ulTokenFlag))
      found->second.ulFlags &= ~gate.ulOperations;
  }
  // Runs after the gates, so a mechanism stripped of every operation there is dropped too.
  for (auto it = all.begin(); it != all.end();) {
    if ((it->second.ulFlags & kOperationFlags) == 0)
      it = all.erase(it);
    else
      ++it;
  }
  return all;
}

void CMechanismTable::Clear() {
  m_TokenMechs.clear();
  m_AllMechs.clear();
}

bool CMechanismTable::Matches(const Map& map, CK_MECHANISM_TYPE type, CK_FLAGS mask) {
  // Map keys are 32-bit, so a larger type is rejected rather than truncated into an unrelated key.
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
  // A null buffer only reports the count. A buffer that is too small gets the needed count and
  // CKR_BUFFER_TOO_SMALL, with nothing written.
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
