// C_GenerateKeyPair with CKM_RSA_PKCS_KEY_PAIR_GEN. The front end builds the
// two RSA key objects from the application's templates and runs this inside
// its slot transaction, with the token locked and its PKI application
// selected. A token that lists CKM_RSA_PKCS_KEY_PAIR_GEN generates the pair
// in one of its key slots (the private half never leaves the token);
// otherwise the module generates it with OpenSSL and keeps every number of
// the pair in the objects' part files. Either way both objects get the same
// container name and enter the slot's object table, saved on the token.
#pragma once

#include <functional>
#include <memory>

#include <p11-kit/pkcs11.h>

class CCallStages;
class CCryptToken;
class CObjectBase;
class CRSAKeyObj;

// The slot's registration of a new token object: it takes the object
// whatever happens, and either puts it in the slot's table, mounts the
// object's volume, saves it there as a new object, unmounts and announces
// it to the other processes, writing its handle to *phObject (CKR_OK), or
// frees it and returns why. A private object needs the user logged in.
using NewObjectAdder = std::function<CK_RV(std::unique_ptr<CObjectBase> pObject, CK_OBJECT_HANDLE* phObject)>;

// Generates an RSA key pair into the public and private key objects, which
// the caller has attached to the token's object storage, initialised and
// filled from the application's templates, and registers both with
// addNewObject: the private one first, so that an interruption never leaves
// a public key without its private key. The caller holds the slot transaction
// and the token lock, with the PKI application selected; the generation
// takes the token lock once more through the call's stages (a nested lock,
// CInnerTokenLock) and releases it before it returns.
//
// What the templates must say, checked before anything is sent:
//   - the public key becomes a public token object whatever its template
//     said of CKA_TOKEN and CKA_PRIVATE;
//   - a private key whose CKA_TOKEN or CKA_PRIVATE is false:
//     CKR_TEMPLATE_INCONSISTENT (the module keeps no session key pairs);
//   - no CKA_MODULUS_BITS in the public template: CKR_TEMPLATE_INCOMPLETE;
//   - a size the module does not generate (CRSAKeyObj::IsModulusBitsInRange
//     on the token, the software mechanism table's 512 to 2048 bits on the
//     host): CKR_MECHANISM_PARAM_INVALID.
// The user must be logged in before any key is made, and the cached user
// PIN is verified again before anything is registered (on the token before
// the key is made): CKR_USER_NOT_LOGGED_IN otherwise.
// On the token, the pair goes to the lowest key slot free on both volumes
// (none: CKR_DEVICE_MEMORY); the slot's public half is read back into both
// objects. On the host, CKA_PUBLIC_EXPONENT of the public template (65537
// when empty) is the exponent: an even one or 1 is CKR_TEMPLATE_INCONSISTENT,
// and so is a generation on volumes whose private keys keep no numbers;
// the private object takes every number, the public one the modulus and
// the exponent. Both are marked generated (CKA_LOCAL and the others,
// CKeyObject::SetKeyOrigin). When either object names no container, both
// take the name derived from the modulus (container_name.h), replacing the
// other's.
//
// On the token, the private volume takes a mark before the token makes the
// key (CPendingPrivateHalf: its failure ends the call first, with its code),
// and loses it once the private object is registered. A failure after the
// token may have made the key (the generation command's own included)
// overwrites the slot's private half at once while the token is there and
// the private volume's index leaves the slot free, so that no private key
// stays that no object names; otherwise the next login does.
//
// Ownership: both objects are taken. Each one given to addNewObject is the
// adder's from then on; every other one is freed before the return.
//
// Handles: *phPublic and *phPrivate are 0 on entry and take each object's
// handle once it is registered. Nothing registered is undone: when the
// public object's registration fails, the private object stays in the table
// and on the token with its handle in *phPrivate, and the adder's code is
// returned. Other codes: CKR_ARGUMENTS_BAD for a null argument, or objects
// that are not a public and a private key attached to this token's storage;
// the token's or the storage's own code when a command, the lock or a
// volume fails (CKR_TOKEN_NOT_RECOGNIZED when the PKI application cannot be
// selected on the host way); CKR_DEVICE_ERROR when the key slot gives back
// no public key; on the host CKR_FUNCTION_FAILED when OpenSSL generates
// nothing, CKR_HOST_MEMORY when a generated number cannot be had and
// CKR_FUNCTION_FAILED when an object cannot hold it; CKR_GENERAL_ERROR when
// an object cannot take a value of the module's own.
CK_RV GenerateRSAKeyPair(CCallStages& stages, CCryptToken* pToken, std::unique_ptr<CRSAKeyObj> pPublic,
                         std::unique_ptr<CRSAKeyObj> pPrivate, const NewObjectAdder& addNewObject,
                         CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate);
