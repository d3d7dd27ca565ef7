// One attribute of a PKCS#11 object: its type and its value. The value lives
// in a WipedBuffer, so whatever it held (key material among it) is wiped when
// it is replaced or the attribute goes away. A 32-bit-valued type (CKA_CLASS,
// CKA_KEY_TYPE, ...) is held as 4 bytes little-endian, as the token stores
// it, whichever width it was given in; it leaves toward an application as a
// CK_ULONG (CopyToApi).
#pragma once

#include <cstdint>
#include <utility>

#include <p11-kit/pkcs11.h>

#include "runtime/wiped_buffer.h"

class CObjAttr {
 public:
  static constexpr uint32_t TYPE_UNSET = 0xFFFFFFFF;

  CObjAttr() = default;
  explicit CObjAttr(uint32_t ulType) : m_ulType(ulType) {}
  CObjAttr(CObjAttr&&) noexcept = default;
  CObjAttr& operator=(CObjAttr&&) noexcept = default;
  CObjAttr(const CObjAttr&) = delete;
  CObjAttr& operator=(const CObjAttr&) = delete;

  // Replaces the value after CheckAttributeValue (attribute_rules.h) has
  // accepted it for the attribute's type; an empty value (null or not)
  // empties the attribute. CKR_ATTRIBUTE_VALUE_INVALID for a value of the
  // wrong shape, CKR_HOST_MEMORY (logged) when the copy cannot be had; the
  // value is unchanged on both.
  CK_RV SetAttrVal(const void* pValue, CK_ULONG ulLength);
  // The type and value of an attribute from an application or a template.
  // CKR_ATTRIBUTE_TYPE_INVALID for a type above 32 bits, else as SetAttrVal.
  CK_RV SetFromCKAttribute(const CK_ATTRIBUTE& attribute);
  // Takes the other's value (its type is not looked at); nothing can fail.
  void TakeValue(CObjAttr& other) noexcept { std::swap(m_Value, other.m_Value); }

  void SetType(uint32_t ulType) { m_ulType = ulType; }
  uint32_t GetType() const { return m_ulType; }
  // Null while empty.
  const uint8_t* GetValuePtr() const { return m_Value.Empty() ? nullptr : m_Value.Data(); }
  uint32_t GetValueLen() const { return static_cast<uint32_t>(m_Value.Size()); }

  // The value as a number: the first 4 bytes little-endian; 0 when shorter.
  uint32_t GetULongValue() const;
  // The value as a boolean: its first byte; false when empty.
  bool GetBoolValue() const;
  // Overwrites the first value byte, giving an empty attribute one byte
  // first. False when that byte cannot be had.
  bool SetByteValue(uint8_t ucValue);

  // The length an application is given: sizeof(CK_ULONG) for a 32-bit-valued
  // type, else the value's length.
  CK_ULONG GetApiLength() const;
  // Writes GetApiLength() bytes to pDest: a 32-bit-valued type as a CK_ULONG
  // in host order, anything else as it is held.
  void CopyToApi(void* pDest) const;

  // Whether this attribute satisfies a search attribute of C_FindObjects
  // (one held the same way): the types are equal and then by type:
  // 32-bit-valued types by number (both empty also matches);
  // CKA_SERIAL_NUMBER by the content octets of the stored DER value (the
  // whole value when its header does not decode); CKA_ID when the stored ID
  // begins with the searched one and ends there or continues with a NUL;
  // everything else byte for byte.
  bool MatchAttr(const CObjAttr& search) const;

 private:
  uint32_t m_ulType = TYPE_UNSET;
  WipedBuffer m_Value;
};
