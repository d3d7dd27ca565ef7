// C_WrapKey's work: the value of a secret key encrypted under an RSA public
// key, with PKCS#1 v1.5 padding (CKM_RSA_PKCS) or raw (CKM_RSA_X_509). The
// wrap runs on its own: it neither uses nor leaves an encryption in the
// session, so a length query followed by the wrap is two independent calls.
#pragma once

#include <p11-kit/pkcs11.h>

class CSlot;

// Under the slot transaction and the token lock; the mechanism is one of the
// two. Checks in this order:
//   - the wrapping key: none, or a private object while the user is not
//     logged in, CKR_WRAPPING_KEY_HANDLE_INVALID; not an RSA public key
//     CKR_WRAPPING_KEY_TYPE_INCONSISTENT; CKA_WRAP false
//     CKR_KEY_FUNCTION_NOT_PERMITTED;
//   - the key to wrap: none (or private without login) CKR_KEY_HANDLE_INVALID;
//     not a secret key, or one without a value, CKR_KEY_NOT_WRAPPABLE;
//     CKA_EXTRACTABLE false CKR_KEY_UNEXTRACTABLE; a value too long for the
//     modulus (more than its length less 11 with padding, not shorter than it
//     raw) CKR_KEY_SIZE_RANGE.
// Then the length convention: a null pWrappedKey learns the wrapped length
// (the modulus length), a shorter *pulWrappedKeyLen gets it with
// CKR_BUFFER_TOO_SMALL; otherwise the wrapped key is written and its length
// set. CKR_FUNCTION_FAILED when OpenSSL fails; the slot's code when an
// attribute cannot be read. The key's value is wiped when the call ends.
CK_RV WrapSecretKey(CSlot& slot, CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hWrappingKey,
                    CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
