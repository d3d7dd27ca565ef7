/*
 * Key-object helpers: one reads a boolean attribute with a fallback, one sets the origin flags
 * CKA_LOCAL, CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE, one checks a key size against the
 * software mechanism table, and one spots a template that asks for CKA_TOKEN true.
 */
#include "p11/objects/key_object.h"

#include "p11/token/software_mech_table.h"

bool CKeyObject::BoolOr(CK_ATTRIBUTE_TYPE type, bool bAbsent) {
  CObjAttr* pAttr = nullptr;
  return GetObjAttrByType(type, &pAttr) ? pAttr->GetBoolValue() : bAbsent;
}

// CKA_SENSITIVE and CKA_EXTRACTABLE are read as they stand, so this runs after the key's template
// is applied; an absent or unreadable flag counts as not sensitive and as extractable.
bool CKeyObject::SetKeyOrigin(KeyOrigin origin, CKeyObject* pBase) {
  const bool bSensitive = BoolOr(CKA_SENSITIVE, false);
  const bool bExtractable = BoolOr(CKA_EXTRACTABLE, true);
  bool bLocal = false;
  bool bAlwaysSensitive = false;
  bool bNeverExtractable = false;
  switch (origin) {
    case KeyOrigin::kGenerated:
      bLocal = true;
      bAlwaysSensitive = bSensitive;
      bNeverExtractable = !bExtractable;
      break;
    case KeyOrigin::kDerived:
      // Without a base key both flags stay false; with one, each holds only when it holds for both
      // keys, so a sensitive key derived from a base that was never always-sensitive is not always
      // sensitive.
      if (pBase != nullptr) {
        bAlwaysSensitive = bSensitive && pBase->BoolOr(CKA_ALWAYS_SENSITIVE, false);
        bNeverExtractable = !bExtractable && pBase->BoolOr(CKA_NEVER_EXTRACTABLE, false);
      }
      break;
    case KeyOrigin::kImported: break;
  }
  auto set = [this](CK_ATTRIBUTE_TYPE type, bool bValue) {
    CK_BBOOL value = bValue ? CK_TRUE : CK_FALSE;
    return ModifyAttribute(CK_ATTRIBUTE{type, &value, sizeof value});
  };
  // The three writes stop at the first failure; those before it stay written.
  return set(CKA_LOCAL, bLocal) && set(CKA_ALWAYS_SENSITIVE, bAlwaysSensitive) &&
         set(CKA_NEVER_EXTRACTABLE, bNeverExtractable);
}

bool CKeyObject::Tq_IsKeylengthRange(CK_MECHANISM_TYPE mechanism, CK_ULONG ulKeySize) {
  // The first row for the mechanism decides; a row of 8 to 32 accepts 16 and refuses 40, and a
  // mechanism with no row is refused.
  for (const TOKEN_MECH_INFO& row : g_SoftwareMechTable)
    if (row.ulMechanism == mechanism) return row.ulMinKeySize <= ulKeySize && ulKeySize <= row.ulMaxKeySize;
  return false;
}

bool CKeyObject::AsksForTokenObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  for (CK_ULONG i = 0; pTemplate != nullptr && i < ulCount; ++i)
    if (pTemplate[i].type == CKA_TOKEN && pTemplate[i].pValue != nullptr && pTemplate[i].ulValueLen != 0 &&
        *static_cast<const uint8_t*>(pTemplate[i].pValue) != 0)
      return true;
  return false;
}
