/*
 * Reads one attribute of an object through the slot into a wiped buffer, and builds the boolean
 * and CK_ULONG reads on top of that. Each read makes two GetAttributeValue calls, the first for
 * the length and the second for the value.
 */
#include "p11/session/module_attribute_reads.h"

#include <cstring>

#include "p11/objects/object_base.h"
#include "p11/session/slot.h"
#include "runtime/wiped_buffer.h"

CK_RV ReadAttribute(CSlot& slot, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                    WipedBuffer& out) {
  CK_ATTRIBUTE entry = {type, nullptr, 0};
  // The null pValue asks only for the length, which sizes the buffer; the second call fills it.
  CK_RV rv = slot.GetAttributeValue(hSession, hObject, &entry, 1, false);
  if (rv != CKR_OK) return rv;
  if (!out.Allocate(entry.ulValueLen)) return CKR_HOST_MEMORY;
  entry.pValue = out.Data();
  if ((rv = slot.GetAttributeValue(hSession, hObject, &entry, 1, false)) != CKR_OK) return rv;
  // The buffer is trimmed to the length the second call reports.
  return out.Resize(entry.ulValueLen) ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV ReadBoolAttribute(CSlot& slot, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                        bool* pbValue) {
  WipedBuffer value;
  const CK_RV rv = ReadAttribute(slot, hSession, hObject, type, value);
  if (rv != CKR_OK) return rv;
  *pbValue = !value.Empty() && value[0] != 0;
  return CKR_OK;
}

CK_RV ReadULongAttribute(CSlot& slot, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                         CK_ULONG* pulValue) {
  WipedBuffer value;
  const CK_RV rv = ReadAttribute(slot, hSession, hObject, type, value);
  if (rv != CKR_OK) return rv;
  if (value.Size() != sizeof(CK_ULONG)) return CKR_GENERAL_ERROR;
  std::memcpy(pulValue, value.Data(), sizeof(CK_ULONG));
  return CKR_OK;
}
