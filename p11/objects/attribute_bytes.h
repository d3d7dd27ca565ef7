// An attribute of an object the module makes set to bytes of its own (a
// generated key's numbers, a derived container name), as the object's rules
// take a change (CObjectBase::ModifyAttribute).
#pragma once

#include <cstddef>
#include <cstdint>

#include <p11-kit/pkcs11.h>

class CObjectBase;
class WipedBuffer;

// False when the object refuses the value.
bool SetBytes(CObjectBase& object, CK_ATTRIBUTE_TYPE type, const uint8_t* pValue, size_t length);
bool SetBytes(CObjectBase& object, CK_ATTRIBUTE_TYPE type, const WipedBuffer& value);
