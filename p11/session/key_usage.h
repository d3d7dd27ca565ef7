// Whether a key may serve what an operation asks of it: the usage
// attribute PKCS#11 gives each use (CKA_SIGN for signing, CKA_VERIFY for
// verification ...), checked when the operation starts.
#pragma once

#include <p11-kit/pkcs11.h>

class CCryptToken;
class CSlot;

// The key of that handle in the slot's object table has the usage attribute
// true. Codes: CKR_KEY_HANDLE_INVALID for no such object;
// CKR_KEY_TYPE_INCONSISTENT for an object whose class has no such attribute
// (the public half of a key asked to sign, a data object);
// CKR_KEY_FUNCTION_NOT_PERMITTED when it is false. An attribute whose part
// is not loaded is read from the key's volume, mounted first on the token
// (the mount's code when it cannot be; CKR_GENERAL_ERROR when the part
// cannot be read or there is no token, CKR_DEVICE_ERROR when the card
// failed the read: CCryptToken::ReadFailure). The caller holds the slot
// transaction.
CK_RV CheckKeyUsage(CSlot& slot, CCryptToken* pToken, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage);
