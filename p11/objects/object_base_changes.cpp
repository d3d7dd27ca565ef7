// CObjectBase: the changes of an object's attributes. A creation template
// (ModifyObject), the module's own writes (ModifyAttribute) and
// C_SetAttributeValue (SetObjectAttrs) with its rules.
#include <new>
#include <utility>
#include <vector>

#include "p11/objects/attribute_rules.h"
#include "p11/objects/container_name.h"
#include "p11/objects/object_base.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"

namespace {

// Log tags passed to MsgLogError to mark a message as coming from the input side or the output
// side.
const char* const kTagIn = "P11_IN";
const char* const kTagOut = "P11_OUT";

}  // namespace

// All entries are validated first and only then applied in template order, so a bad type or value
// in any entry leaves the object untouched; host-memory failures while applying are turned into
// CKR_HOST_MEMORY.
CK_RV CObjectBase::ModifyObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
  // Every entry is checked before the first is applied.
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& entry = pTemplate[i];
    // FindAttr takes a 32-bit type, so a wider CK_ULONG is rejected here rather than truncated;
    // otherwise 0x100000001 would match attribute 0x1.
    if (entry.type > 0xFFFFFFFFu || FindAttr(static_cast<uint32_t>(entry.type)) == nullptr) {
      MsgLogError(kTagOut, "Can not find the attribute for %s!", m_strName.c_str());
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // The stripped copy only proves that the prefix can be removed; ApplyCreationEntry strips the
    // entry again when it applies it.
    CK_ATTRIBUTE stripped;
    if (entry.type == CKA_CONTAINER_NAME && !StripContainerPrefix(entry, &stripped))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    const CK_RV rv = CheckAttributeValue(entry.type, entry.pValue, entry.ulValueLen);
    if (rv != CKR_OK) return rv;
  }
  try {
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_RV rv = ApplyCreationEntry(pTemplate[i]);
      if (rv != CKR_OK) return rv;
    }
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

// The value is stored and its part is marked loaded and dirty, so SaveObject writes that part. A
// non-empty modulus, or a certificate's value, can then fill an empty container name.
CK_RV CObjectBase::ApplyCreationEntry(const CK_ATTRIBUTE& entry) {
  CK_ATTRIBUTE value = entry;
  if (entry.type == CKA_CONTAINER_NAME) StripContainerPrefix(entry, &value);
  CObjAttr* pAttr = FindAttr(static_cast<uint32_t>(value.type));
  const CK_RV rv = pAttr->SetAttrVal(value.pValue, value.ulValueLen);
  if (rv != CKR_OK) return rv;
  const uint8_t ucPart = GetAttrPart(value.type);
  SetPartLoaded(ucPart, true);
  SetPartDirty(ucPart, true);

  // A name is derived only when this value is non-empty and the object has a container name that
  // is still empty. A later CKA_CONTAINER_NAME entry in the same template still overwrites the
  // derived name.
  if (pAttr->GetValueLen() == 0) return CKR_OK;
  const CObjAttr* pName = FindAttr(static_cast<uint32_t>(CKA_CONTAINER_NAME));
  if (pName == nullptr || pName->GetValueLen() != 0) return CKR_OK;
  if (value.type == CKA_MODULUS) return DeriveContainerNameFrom(pAttr->GetValuePtr(), pAttr->GetValueLen());
  if (value.type != CKA_VALUE) return CKR_OK;
  CK_OBJECT_CLASS objectClass = 0;
  if (!GetObjClass(&objectClass)) return CKR_GENERAL_ERROR;
  // Only certificates derive a name from CKA_VALUE; other classes keep the value and leave the
  // name empty.
  if (objectClass != CKO_CERTIFICATE) return CKR_OK;
  std::vector<uint8_t> keyBytes;
  switch (CertificateKeyBytes(pAttr->GetValuePtr(), pAttr->GetValueLen(), &keyBytes)) {
    case CertificateKey::kRead: return DeriveContainerNameFrom(keyBytes.data(), keyBytes.size());
    // A value that does not parse as a certificate is accepted without a name. A certificate whose
    // public key cannot be read rejects the entry.
    case CertificateKey::kNotCertificate:
      MsgLogError(kTagIn, "Can not parse the value for X.509 certificate");
      return CKR_OK;
    default: MsgLogError(kTagIn, "Can not get the public key of the X.509 certificate"); return CKR_ATTRIBUTE_VALUE_INVALID;
  }
}

// The whole fixed buffer of CONTAINER_NAME_DERIVED_LEN bytes is stored as the name. Its part is
// marked loaded and dirty, the same way ApplyCreationEntry marks a template value.
CK_RV CObjectBase::DeriveContainerNameFrom(const uint8_t* pKeyBytes, size_t length) {
  char name[CONTAINER_NAME_DERIVED_LEN];
  if (!ContainerNameOfModulus(pKeyBytes, length, name)) return CKR_GENERAL_ERROR;
  const CK_RV rv = FindAttr(static_cast<uint32_t>(CKA_CONTAINER_NAME))->SetAttrVal(name, sizeof name);
  if (rv != CKR_OK) return rv;
  const uint8_t ucPart = GetAttrPart(CKA_CONTAINER_NAME);
  SetPartLoaded(ucPart, true);
  SetPartDirty(ucPart, true);
  return CKR_OK;
}

// Attributes with no part, and place flags, are skipped and still report success. For a token
// object, an unloaded part is read in first, so that saving the dirty part keeps its other rows. A
// failed load returns false and leaves the attribute unchanged.
bool CObjectBase::ModifyAttribute(const CK_ATTRIBUTE& attribute) {
  const uint8_t ucPart = GetAttrPart(attribute.type);
  if (ucPart == NO_PART || IsPlaceFlag(attribute.type)) return true;
  if (!IsPartLoaded(ucPart) && IsTokenObj() && !i_LoadWithCache(ucPart)) return false;
  CObjAttr* pAttr = FindAttr(static_cast<uint32_t>(attribute.type));
  if (pAttr == nullptr) {
    MsgLogError(kTagOut, "CObjectBase::ModifyAttribute() invalid attribute type!");
    return false;
  }
  if (pAttr->SetAttrVal(attribute.pValue, attribute.ulValueLen) != CKR_OK) return false;
  SetPartDirty(ucPart, true);
  return true;
}

// The one-byte value lives on the stack only for this call; ModifyAttribute must copy it through
// SetAttrVal.
bool CObjectBase::SetBoolAttribute(CK_ATTRIBUTE_TYPE type, uint8_t ucValue) {
  CK_ATTRIBUTE attribute = {type, &ucValue, 1};
  return ModifyAttribute(attribute);
}

CK_RV CObjectBase::SetObjectAttrs(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  return ChangeAttributes(pTemplate, ulCount, true);
}

CK_RV CObjectBase::SetObjectAttrsInternal(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  return ChangeAttributes(pTemplate, ulCount, false);
}

// With kOnlyToTrue, an attribute that is currently true cannot be set to false, while a false one
// may take either value. With kOnlyToFalse it is the reverse: once false, it cannot be set to
// true.
CK_RV CObjectBase::CheckChange(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE& entry) {
  switch (ChangeRuleOf(objectClass, entry.type)) {
    case AttrChange::kFree: return CKR_OK;
    case AttrChange::kNever: return CKR_ATTRIBUTE_READ_ONLY;
    case AttrChange::kOnlyToTrue:
    case AttrChange::kOnlyToFalse: {
      // An empty value reads as false.
      const bool bWanted = entry.ulValueLen != 0 && *static_cast<const uint8_t*>(entry.pValue) != 0;
      const bool bProtective = ChangeRuleOf(objectClass, entry.type) == AttrChange::kOnlyToTrue;
      CObjAttr* pCurrent = nullptr;
      if (!GetObjAttrByType(entry.type, &pCurrent)) return CKR_GENERAL_ERROR;
      return pCurrent->GetBoolValue() == bProtective && bWanted != bProtective ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
    }
  }
  return CKR_OK;
}

// The application path enforces CKA_MODIFIABLE and the per-class change rules. The internal path
// skips both and ignores unknown types and place flags.
CK_RV CObjectBase::ChangeAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bApplicationRules) {
  if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS objectClass = 0;
  if (!GetObjClass(&objectClass)) {
    MsgLogError(kTagIn, "SetObjectAttrs::GetObjAttrByType() failed!");
    return CKR_GENERAL_ERROR;
  }
  if (bApplicationRules && ulCount != 0 && objectClass != CKO_DATA) {
    // Certificates and keys that say so cannot change at all; data objects
    // are stored unmodifiable by default and are not held to it.
    CObjAttr* pModifiable = nullptr;
    if (!GetObjAttrByType(CKA_MODIFIABLE, &pModifiable)) return CKR_GENERAL_ERROR;
    if (!pModifiable->GetBoolValue()) return CKR_ATTRIBUTE_READ_ONLY;
  }

  // Every entry is checked and its value staged before anything changes.
  std::vector<Staged> staged;
  const CK_RV rv = StageChanges(pTemplate, ulCount, bApplicationRules, objectClass, &staged);
  if (rv != CKR_OK) return rv;
  // Nothing below can fail.
  for (Staged& change : staged) {
    FindAttr(change.value.GetType())->TakeValue(change.value);
    SetPartDirty(change.ucPart, true);
  }
  return CKR_OK;
}

// A function-try-block turns an allocation failure from SetFromCKAttribute or push_back into
// CKR_HOST_MEMORY. Whatever was staged by then is discarded, because the caller returns without
// committing.
CK_RV CObjectBase::StageChanges(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool bApplicationRules,
                                CK_OBJECT_CLASS objectClass, std::vector<Staged>* pStaged) try {
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& entry = pTemplate[i];
    const uint8_t ucPart = GetAttrPart(entry.type);
    if (ucPart == NO_PART) {
      // The application path rejects a type with no part. The module's own path skips it silently.
      if (bApplicationRules) return CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    // The module's own changes leave a placed object's flags as its place
    // has them; an application's are refused below.
    if (!bApplicationRules && IsPlaceFlag(entry.type)) continue;
    CObjAttr value;
    // The value is converted before the change rule is checked, so a malformed value reports its
    // own error code even on a read-only attribute.
    CK_RV rv = value.SetFromCKAttribute(entry);
    if (rv != CKR_OK) return rv;
    if (bApplicationRules) {
      rv = CheckChange(objectClass, entry);
      if (rv != CKR_OK) return rv;
    }
    CObjAttr* pCurrent = nullptr;
    // The object must already hold the attribute; if it does not, the whole call fails with
    // CKR_GENERAL_ERROR.
    if (!GetObjAttrByType(entry.type, &pCurrent)) return CKR_GENERAL_ERROR;
    pStaged->push_back(Staged{ucPart, std::move(value)});
  }
  return CKR_OK;
} catch (const std::bad_alloc&) {
  return CKR_HOST_MEMORY;
}
