// CObjectBase: the attributes that tell an object from another made in its
// place on the token.
#include <cstdint>
#include <vector>

#include "p11/objects/object_base.h"

namespace {

bool IsKeyClass(CK_OBJECT_CLASS objectClass) {
  return objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
}

bool AppendWord(WipedBuffer* pBytes, uint32_t ulWord) { return pBytes->Append(&ulWord, sizeof ulWord); }

}  // namespace

// Serializes the identifying attributes into pBytes as records of type word, length word and
// value, with the words in native byte order. A type the object has no part for is skipped. An
// attribute that has a part but cannot be read fails the whole read.
bool CObjectBase::ReadIdentity(WipedBuffer* pBytes) {
  pBytes->Reset();
  CK_OBJECT_CLASS objectClass = 0;
  if (!GetObjClass(&objectClass)) return false;
  std::vector<CK_ATTRIBUTE_TYPE> types = {CKA_CLASS, CKA_KEY_TYPE, CKA_CERTIFICATE_TYPE};
  if (objectClass == CKO_CERTIFICATE) types.push_back(CKA_VALUE);
  // A key's material: the modulus of an RSA key, the value of any other.
  if (IsKeyClass(objectClass)) types.push_back(GetAttrPart(CKA_MODULUS) != NO_PART ? CKA_MODULUS : CKA_VALUE);
  for (const CK_ATTRIBUTE_TYPE type : types) {
    if (GetAttrPart(type) == NO_PART) continue;
    CObjAttr* pAttr = nullptr;
    if (!GetObjAttrByType(type, &pAttr)) return false;
    const uint32_t ulLength = pAttr->GetValueLen();
    if (!AppendWord(pBytes, static_cast<uint32_t>(type)) || !AppendWord(pBytes, ulLength) ||
        !pBytes->Append(pAttr->GetValuePtr(), ulLength))
      return false;
  }
  return true;
}

// Keeps the identity for later comparison. The flag records whether the identity was taken during
// a card change or for a private place.
bool CObjectBase::TakeIdentity() {
  m_bIdentityKept = ReadIdentity(&m_Identity);
  m_bIdentityFromCard = CardChangeNumber() != 0 || (m_Place.has_value() && m_Place->bPrivate);
  return m_bIdentityKept;
}

// Returns kSame when no identity was kept, so such an object is never told apart from another.
// Otherwise the other object's identity bytes are compared whole.
ObjectSameness CObjectBase::CompareIdentityWith(CObjectBase& other) {
  if (!m_bIdentityKept) return ObjectSameness::kSame;
  WipedBuffer now;
  if (!other.ReadIdentity(&now)) return ObjectSameness::kUnread;
  return now == m_Identity ? ObjectSameness::kSame : ObjectSameness::kOther;
}
