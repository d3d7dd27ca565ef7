// Reading an application's template before any object exists: C_CreateObject
// and the key functions look up the class, the key type and the value there
// to choose the object class.
#pragma once

#include <p11-kit/pkcs11.h>

// The first entry of that type; CKR_TEMPLATE_INCOMPLETE when there is none.
CK_RV FindAttrInTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type,
                         const CK_ATTRIBUTE** ppFound);

// The number a CK_ULONG-valued entry holds, given in 4 or 8 bytes;
// CKR_ATTRIBUTE_VALUE_INVALID for any other length or a non-zero high half.
CK_RV ULongOfAttribute(const CK_ATTRIBUTE& attribute, CK_ULONG* pValue);
