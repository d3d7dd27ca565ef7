// C_DeriveKey's work for CKM_DH_PKCS_DERIVE: the Diffie-Hellman shared secret
// of a base key and the other party's public value (the mechanism parameter)
// becomes the value of a new secret key of the key type the template names.
#pragma once

#include <p11-kit/pkcs11.h>

class CCallStages;
class CP11Session;
class CSlot;

// In the session's slot transaction. Every derived key is named
// "generic secret key" in log lines. Checks and codes, in this order:
//   - the template's CKA_KEY_TYPE: none, or one that is not a generic
//     secret, RC2, RC4, DES, DES2 or DES3 key, CKR_TEMPLATE_INCOMPLETE; a
//     CKA_CLASS other than CKO_SECRET_KEY CKR_TEMPLATE_INCONSISTENT; its
//     CKA_VALUE_LEN as RequestedValueLength (new_secret_keys.h) checks it;
//   - the object built from the template (ModifyObject's code; a generic
//     secret refuses CKA_TOKEN true with CKR_TEMPLATE_INCONSISTENT, for it
//     is never read back from a token);
//   - a token object from a read-only session CKR_SESSION_READ_ONLY, a
//     private one while no user is logged in CKR_USER_NOT_LOGGED_IN;
//   - the base key: none CKR_KEY_HANDLE_INVALID, then CDHObject::DeriveKey's
//     codes (a Diffie-Hellman private key with CKA_DERIVE true);
//   - the value: the first bytes of the secret, as many as the key type's
//     length or CKA_VALUE_LEN says, else the whole secret;
//     CKR_TEMPLATE_INCONSISTENT when the secret is shorter than that, or
//     longer than an RC2 or RC4 key can be and no CKA_VALUE_LEN is given.
// The key takes CKA_VALUE and CKA_VALUE_LEN (the settings' codes are
// returned) and the provenance flags of a derived key. A token object is
// registered under the token lock with the PKI application selected, taken
// through the call's stages (their codes); then the registration's code
// (CSlot::AddNewObjToList). The secret is wiped when the call ends.
CK_RV DeriveDhSecretKey(CSlot& slot, CP11Session& session, CCallStages& stages, const CK_MECHANISM& mechanism,
                        CK_OBJECT_HANDLE hBaseKey, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                        CK_OBJECT_HANDLE* phKey);
