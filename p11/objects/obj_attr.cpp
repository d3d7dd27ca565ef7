/*
 * Holds and converts one attribute value. SetAttrVal checks the value with CheckAttributeValue and
 * stores a 32-bit-valued type as four little-endian bytes. The getters read those bytes back, and
 * CopyToApi widens them to a host CK_ULONG. MatchAttr compares a stored value with a search value
 * by rules that depend on the type.
 */
#include "p11/objects/obj_attr.h"

#include <openssl/asn1.h>

#include <cstring>

#include "p11/objects/attribute_rules.h"
#include "p11/token_records/token_object_records.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

bool IsULong(uint32_t ulType) { return AttributeKindOf(ulType) == AttrKind::kULong; }

// The content octets of a DER value: the whole value when its header does not
// decode within it.
void DerContent(const uint8_t* pValue, uint32_t ulLength, const uint8_t** ppContent, long* plLength) {
  *ppContent = pValue;
  *plLength = static_cast<long>(ulLength);
  if (pValue == nullptr) return;
  const unsigned char* p = pValue;
  long lContent = 0;
  int tag = 0;
  int xclass = 0;
  // Bit 0x80 of ASN1_get_object's result marks a header that does not decode; the whole value is
  // then compared.
  if ((ASN1_get_object(&p, &lContent, &tag, &xclass, static_cast<long>(ulLength)) & 0x80) != 0) return;
  const long lHeader = static_cast<long>(p - pValue);
  // A content length that runs past the stored bytes also falls back to the whole value.
  if (lContent < 0 || lContent > static_cast<long>(ulLength) - lHeader) return;
  *ppContent = p;
  *plLength = lContent;
}

}  // namespace

CK_RV CObjAttr::SetAttrVal(const void* pValue, CK_ULONG ulLength) {
  const CK_RV rv = CheckAttributeValue(m_ulType, pValue, ulLength);
  if (rv != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The new value is built aside and moved in only at the end, so every failure leaves the old
  // value.
  WipedBuffer value;
  bool bHeld = true;
  if (ulLength != 0 && IsULong(m_ulType)) {
    uint8_t bytes[OBJ_FILE_ULONG_SIZE];
    // An 8-byte CK_ULONG keeps its low 32 bits, so 0x100000003 is stored as 3.
    if (ulLength == 8) {
      uint64_t ullValue;
      std::memcpy(&ullValue, pValue, sizeof ullValue);
      PutU32LE(bytes, static_cast<uint32_t>(ullValue));
    } else {
      uint32_t ulValue;
      std::memcpy(&ulValue, pValue, sizeof ulValue);
      PutU32LE(bytes, ulValue);
    }
    bHeld = value.Assign(bytes, sizeof bytes);
  } else if (ulLength != 0) {
    bHeld = value.Assign(pValue, ulLength);
  }
  if (!bHeld) {
    MsgLogError(kTag, "Err:CObjAttr::SetAttrVal---Tq---m_pValue == NULL!");
    return CKR_HOST_MEMORY;
  }
  m_Value = std::move(value);
  return CKR_OK;
}

CK_RV CObjAttr::SetFromCKAttribute(const CK_ATTRIBUTE& attribute) {
  // A type wider than 32 bits cannot be held in m_ulType.
  if (attribute.type > 0xFFFFFFFFu) return CKR_ATTRIBUTE_TYPE_INVALID;
  m_ulType = static_cast<uint32_t>(attribute.type);
  return SetAttrVal(attribute.pValue, attribute.ulValueLen);
}

uint32_t CObjAttr::GetULongValue() const { return m_Value.Size() < 4 ? 0 : GetU32LE(m_Value.Data()); }

bool CObjAttr::GetBoolValue() const { return !m_Value.Empty() && m_Value[0] != 0; }

bool CObjAttr::SetByteValue(uint8_t ucValue) {
  if (m_Value.Empty() && !m_Value.Allocate(1)) return false;
  m_Value[0] = ucValue;
  return true;
}

CK_ULONG CObjAttr::GetApiLength() const { return IsULong(m_ulType) ? sizeof(CK_ULONG) : m_Value.Size(); }

void CObjAttr::CopyToApi(void* pDest) const {
  if (IsULong(m_ulType)) {
    const CK_ULONG ulValue = GetULongValue();
    std::memcpy(pDest, &ulValue, sizeof ulValue);
  } else if (!m_Value.Empty()) {
    std::memcpy(pDest, m_Value.Data(), m_Value.Size());
  }
}

bool CObjAttr::MatchAttr(const CObjAttr& search) const {
  if (search.m_ulType != m_ulType) return false;
  const uint32_t ulStored = GetValueLen();
  const uint32_t ulSearched = search.GetValueLen();
  if (IsULong(m_ulType)) {
    // An empty value matches only another empty one; otherwise the numbers are compared.
    if (ulStored == 0 || ulSearched == 0) return ulStored == ulSearched;
    return GetULongValue() == search.GetULongValue();
  }
  if (m_ulType == CKA_SERIAL_NUMBER) {
    const uint8_t* pContent = nullptr;
    long lContent = 0;
    DerContent(GetValuePtr(), ulStored, &pContent, &lContent);
    // A stored 02 01 05 has one content byte, 05, and matches a search value of exactly 05.
    return static_cast<long>(ulSearched) == lContent &&
           (lContent == 0 || std::memcmp(pContent, search.GetValuePtr(), ulSearched) == 0);
  }
  if (m_ulType == CKA_ID) {
    if (ulStored < ulSearched) return false;
    if (ulSearched != 0 && std::memcmp(GetValuePtr(), search.GetValuePtr(), ulSearched) != 0) return false;
    // Stored ID bytes 41 42 00 match a search of 41 42, but 41 42 43 do not.
    return ulStored == ulSearched || m_Value[ulSearched] == 0;
  }
  return ulStored == ulSearched && (ulStored == 0 || std::memcmp(GetValuePtr(), search.GetValuePtr(), ulStored) == 0);
}
