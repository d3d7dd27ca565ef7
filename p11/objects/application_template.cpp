/*
 * Looks up and decodes entries of a caller's PKCS#11 template. It finds the first entry of a type
 * by a linear search, and it decodes a CK_ULONG given in 4 bytes, or in 8 bytes whose high half is
 * zero.
 */
#include "p11/objects/application_template.h"

#include <cstdint>
#include <cstring>

CK_RV FindAttrInTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type,
                         const CK_ATTRIBUTE** ppFound) {
  if (pTemplate == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (pTemplate[i].type == type) {
      *ppFound = &pTemplate[i];
      return CKR_OK;
    }
  }
  return CKR_TEMPLATE_INCOMPLETE;
}

CK_RV ULongOfAttribute(const CK_ATTRIBUTE& attribute, CK_ULONG* pValue) {
  if (attribute.pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (attribute.ulValueLen == 4) {
    // memcpy reads the value in host byte order without needing pValue to be aligned.
    uint32_t ulValue;
    std::memcpy(&ulValue, attribute.pValue, sizeof ulValue);
    *pValue = ulValue;
    return CKR_OK;
  }
  if (attribute.ulValueLen != 8) return CKR_ATTRIBUTE_VALUE_INVALID;
  uint64_t ullValue;
  std::memcpy(&ullValue, attribute.pValue, sizeof ullValue);
  if (ullValue >> 32 != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  *pValue = static_cast<CK_ULONG>(ullValue);
  return CKR_OK;
}
