// C_CreateObject's work: the object class the template names is built,
// checked by the rules of its class and registered with the session's slot,
// which saves a token object to its volume. RSA keys of a token that keeps
// RSA keys in key slots are imported into a key slot first.
//
// The classes and what each needs:
//   data object      a token one selects the PKI application first
//   certificate      X.509 only; the PKI application selected; a public token
//                    certificate is announced to the other processes
//   RSA public key   modulus and exponent; a session key of 512 to 2048 bits
//                    stays in memory; a token key is imported into a key slot
//                    (the user logged in where the token asks for it)
//   RSA private key  a private token object only, the user logged in
//   secret key       RC2, RC4, DES, two- and three-key triple DES, SSF33, SCB2
#pragma once

#include <p11-kit/pkcs11.h>

class CCallStages;
class CP11Session;
class CSlot;

// What the application's template asks for, read before anything is built.
struct ObjectRequest {
  CK_OBJECT_CLASS objectClass = 0;
  CK_KEY_TYPE keyType = 0;  // keys only
  bool bToken = false;      // CKA_TOKEN given and true
};

// The checks of the template, in the session's slot transaction before the
// token is locked; they touch nothing: CKA_CLASS missing, a class or type the
// module does not build, a private key without a logged-in user, a token
// object asked of a read-only session (CKR_SESSION_READ_ONLY), and a slot
// without a token object or its storage (CKR_GENERAL_ERROR).
CK_RV ReadObjectRequest(const CSlot& slot, const CP11Session& session, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                        ObjectRequest* pRequest);

// Builds, checks and registers the object of the request with the token
// locked, taking the PKI application and the login through the call's
// stages where its class needs them.
CK_RV CreateObject(CSlot& slot, CCallStages& stages, CK_SESSION_HANDLE hSession, const ObjectRequest& request,
                   const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phObject);
