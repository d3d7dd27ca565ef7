/*
 * Wraps module-made bytes in a CK_ATTRIBUTE and passes it to the object's ModifyAttribute; the
 * WipedBuffer overload passes that buffer's data and size.
 */
#include "p11/objects/attribute_bytes.h"

#include "p11/objects/object_base.h"
#include "runtime/wiped_buffer.h"

bool SetBytes(CObjectBase& object, CK_ATTRIBUTE_TYPE type, const uint8_t* pValue, size_t length) {
  CK_ATTRIBUTE attribute = {type, const_cast<uint8_t*>(pValue), length};
  return object.ModifyAttribute(attribute);
}

bool SetBytes(CObjectBase& object, CK_ATTRIBUTE_TYPE type, const WipedBuffer& value) {
  return SetBytes(object, type, value.Data(), value.Size());
}
