// C_UnwrapKey's work: a wrapped key decrypted and made a new object of the
// slot in one step, with its value, so that a refusal leaves no object
// behind. Two ways:
//   - CKM_RSA_PKCS and CKM_RSA_X_509: an RSA private key decrypts a secret
//     key's value;
//   - CKM_DES3_CBC: a two-key or three-key triple-DES key decrypts (8-byte IV,
//     no padding removed) a DER PKCS#8 PrivateKeyInfo holding an RSA key,
//     which becomes a private RSA token key (in a key slot of a token that
//     keeps its RSA keys there). Bytes after the DER structure are ignored.
// The plaintext and every key component taken from it are wiped when the
// call ends.
//
// Both run in the session's slot transaction; they check the template and
// the session first, then take the token lock and the PKI application
// through the call's stages, and prove the login again (a user must be
// logged in for CKM_DES3_CBC). Codes besides the stages':
//   - the unwrapping key: none, or private while the user is not logged in,
//     CKR_UNWRAPPING_KEY_HANDLE_INVALID; not a key of the mechanism (an RSA
//     private key; a DES2 or DES3 key) CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
//     CKA_UNWRAP false CKR_KEY_FUNCTION_NOT_PERMITTED;
//   - wrapped bytes of a length the key cannot have decrypted (not the
//     modulus length; not whole 8-byte blocks) CKR_WRAPPED_KEY_LEN_RANGE;
//     bytes that do not decrypt to a key of the kind asked
//     CKR_WRAPPED_KEY_INVALID (CKR_DEVICE_ERROR when the card failed the
//     token's decryption); an IV that is not 8 bytes
//     CKR_MECHANISM_PARAM_INVALID;
//   - a token object from a read-only session CKR_SESSION_READ_ONLY, a
//     private one while no user is logged in CKR_USER_NOT_LOGGED_IN, both
//     before anything is decrypted;
//   - then the object's own codes (ModifyObject, the key-slot import) and
//     the slot's registration's (CSlot::AddNewObjToList).
#pragma once

#include <p11-kit/pkcs11.h>

class CCallStages;
class CP11Session;
class CSlot;

// The template must give CKA_CLASS CKO_SECRET_KEY (CKR_TEMPLATE_INCOMPLETE
// otherwise) and a CKA_KEY_TYPE (CKR_TEMPLATE_INCOMPLETE) that C_CreateObject
// takes (CKR_ATTRIBUTE_VALUE_INVALID otherwise). With padding the plaintext
// is the value; it must have the key type's length, and CKA_VALUE_LEN's when
// the template gives one. Raw, the value is the rightmost bytes of the
// decrypted block, as many as the key type's length or CKA_VALUE_LEN says
// (neither: CKR_TEMPLATE_INCOMPLETE). The key gets CKA_VALUE_LEN, and
// CKA_LOCAL, CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE false.
CK_RV UnwrapSecretKeyWithRsa(CSlot& slot, CP11Session& session, CCallStages& stages, CK_MECHANISM_TYPE mechanism,
                             CK_OBJECT_HANDLE hUnwrappingKey, const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen,
                             const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey);

// The template must give CKA_CLASS CKO_PRIVATE_KEY, CKA_KEY_TYPE CKK_RSA and
// CKA_TOKEN true (missing: CKR_TEMPLATE_INCOMPLETE; another value:
// CKR_TEMPLATE_INCONSISTENT). The new key's template holds the first entry of
// each of CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_KEY_TYPE, CKA_ID,
// CKA_LOCAL, CKA_SUBJECT, CKA_DECRYPT and CKA_SIGN the application gave, and
// the eight components of the decoded key; other entries (key components
// among them) are not used. The key is private whatever the template says.
CK_RV UnwrapRsaKeyWithDes3(CSlot& slot, CP11Session& session, CCallStages& stages, const CK_MECHANISM& mechanism,
                           CK_OBJECT_HANDLE hUnwrappingKey, const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen,
                           const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey);

// The unwrapping of the mechanism (CKR_MECHANISM_INVALID for another).
CK_RV UnwrapKey(CSlot& slot, CP11Session& session, CCallStages& stages, const CK_MECHANISM& mechanism,
                CK_OBJECT_HANDLE hUnwrappingKey, const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen,
                const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey);
