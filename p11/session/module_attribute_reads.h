// The module's own reads of an object's attributes for the key functions:
// through the slot (CSlot::GetAttributeValue without the application's
// restrictions), so that a part of a token object that is not loaded yet is
// read from its volume, and a sensitive key's value can be encrypted under
// another key. The caller holds the slot transaction and the token lock.
#pragma once

#include <p11-kit/pkcs11.h>

class CObjectBase;
class CSlot;
class WipedBuffer;

// The attribute's value into out (wiped when it goes). The slot's code when
// the object lacks the type or a part cannot be read.
CK_RV ReadAttribute(CSlot& slot, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                    WipedBuffer& out);
// A boolean attribute: an empty value reads false.
CK_RV ReadBoolAttribute(CSlot& slot, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                        bool* pbValue);
// A CK_ULONG-valued attribute; CKR_GENERAL_ERROR for a value of another size.
CK_RV ReadULongAttribute(CSlot& slot, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                         CK_ULONG* pulValue);
