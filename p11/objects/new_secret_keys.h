// The secret-key classes that key unwrapping and key derivation make, chosen
// by the key type an application's template names, and the length of value a
// new key of each takes.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>

class CSecretKeyObj;

struct SecretKeyKind {
  CK_KEY_TYPE keyType;
  CK_ULONG ulFixedLength;  // the value's length in bytes; 0 for a key type of variable length
  CK_ULONG ulMaxLength;    // the longest value of a variable length; 0 for no bound
};

// The kinds an unwrapped secret key may be: those C_CreateObject makes (RC2,
// RC4, DES, two-key and three-key triple DES, SSF33, SCB2); null for any
// other key type.
const SecretKeyKind* UnwrappableSecretKeyKind(CK_KEY_TYPE keyType);
// The kinds a derived key may be: a generic secret, RC2, RC4, DES, two-key
// and three-key triple DES; null for any other key type.
const SecretKeyKind* DerivableSecretKeyKind(CK_KEY_TYPE keyType);

// A new key of the kind, named, before InitObject: the object kinds' secret
// key of its type (object_kinds.h), or a generic secret.
std::unique_ptr<CSecretKeyObj> NewKeyOf(const SecretKeyKind& kind);

// The value length the template asks of a new key of that kind: the kind's
// fixed length, else the template's CKA_VALUE_LEN, else 0 (none asked).
// CKR_ATTRIBUTE_VALUE_INVALID for a CKA_VALUE_LEN that is not a CK_ULONG;
// CKR_TEMPLATE_INCONSISTENT for one that differs from the fixed length, or
// that is 0 or above the kind's longest value.
CK_RV RequestedValueLength(const SecretKeyKind& kind, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                           CK_ULONG* pulLength);
