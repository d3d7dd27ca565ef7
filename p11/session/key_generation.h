// Key generation: secret keys whose value comes from the token's random
// number generator, and RSA, DSA and Diffie-Hellman key pairs. Every new key
// is built from its class's template and the application's, marked as
// generated (CKA_LOCAL), and registered with the slot, which saves it on
// the token when it is a token object.
//
// Both run in the session's slot transaction with the token locked, from
// before the mechanism is looked at to their end; the PKI application is
// selected through the call's stages once the key is made, before it is
// registered. What the slot would refuse at registration (a token object
// from a read-only session, a private object without a logged-in user) is
// refused before anything is generated, so a refusal never leaves half a key
// pair behind.
#pragma once

#include <p11-kit/pkcs11.h>

class CCallStages;
class CP11Session;
class CSlot;

// C_GenerateKey's work: RC2, RC4, DES, two- and three-key triple DES, SSF33
// and SCB2 keys (the last two where the token lists the mechanism);
// CKR_MECHANISM_INVALID for any other. *phKey is 0 until the key is
// registered.
CK_RV GenerateSecretKey(CSlot& slot, CP11Session& session, CCallStages& stages, CK_MECHANISM_TYPE type,
                        const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey);

// C_GenerateKeyPair's work: RSA (GenerateRSAKeyPair, which takes a token
// lock nested in the call's), DSA and Diffie-Hellman pairs;
// CKR_MECHANISM_INVALID for any other mechanism. The handles are 0 until
// their objects are registered; on a failure the objects registered so far
// are destroyed again and their handles are 0, except after a write that may
// have landed: the public half may then be on the token, and its private
// half stays with it.
CK_RV GenerateKeyPair(CSlot& slot, CP11Session& session, CCallStages& stages, CK_MECHANISM_TYPE type,
                      const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount, const CK_ATTRIBUTE* pPrivateTemplate,
                      CK_ULONG ulPrivateCount, CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate);
