// The module's exported functions: the 68 PKCS#11 version 2.11 entry points
// and the extension table's E_GetAuxFunctionList, nothing else (the version
// script qvp11v211.map keeps every other symbol inside). Each passes its
// arguments to its twin (twins.h) through Exported (entry_call.h). The
// codes a function gives in normal use (CKR_NO_EVENT of C_WaitForSlotEvent,
// CKR_FUNCTION_NOT_PARALLEL) are not logged.
#include <unistd.h>

#include "p11/api/api_frame.h"
#include "p11/api/entry_call.h"
#include "p11/api/twins.h"

// Sets default ELF visibility on the function it precedes, so a loader can find it by name; the
// functions placed in g_FunctionList are also reached by address through that table.
#define QV_EXPORT __attribute__((visibility("default")))

namespace {

// Marks a result that the twin must still produce.
constexpr CK_RV kCallTwin = ~CK_RV{0};
// How long C_CreateObject and C_GenerateKeyPair pause before they return.
constexpr useconds_t kObjectCreationPause = 50000;

// C_FindObjects answers a call that can find nothing without its twin: no
// room for a handle is no search (CKR_OK, count 0); missing pointers are
// refused once the library is initialised.
CK_RV CheckFindObjectsArguments(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                CK_ULONG_PTR pulObjectCount) {
  // When both pointers are present but there is room for no handle, the call ends here: the count
  // is set to 0 and CKR_OK returned without a session lookup, an initialisation check, a log line,
  // the call count or the observer. Since hSession is never passed in, even hSession 0 with
  // ulMaxObjectCount 0 answers CKR_OK.
  if (phObject != nullptr && pulObjectCount != nullptr && ulMaxObjectCount == 0) {
    *pulObjectCount = 0;
    return CKR_OK;
  }
  // kCallTwin (all bits set) can only come from this line. Every other path returns either CKR_OK
  // or a result of Exported, and Exported turns any code at or above CKR_VENDOR_DEFINED into
  // CKR_FUNCTION_FAILED, so the caller's comparison cannot mistake a real answer for it.
  if (phObject != nullptr && pulObjectCount != nullptr) return kCallTwin;
  // A null pointer takes this path whatever ulMaxObjectCount is, e.g. phObject null with
  // ulMaxObjectCount 0. It runs through Exported under the C_FindObjects name, so the refusal is
  // logged, counted and seen by the observer like a twin's answer. C_FindObjects then returns it
  // without calling Exported a second time.
  return Exported("C_FindObjects", [] {
    // The initialisation check comes first, so an uninitialised library answers with the code
    // Initialized() gives rather than CKR_ARGUMENTS_BAD; the session handle is not looked at on
    // this path.
    const CK_RV rv = CApiFrame::Initialized();
    return rv != CKR_OK ? rv : CK_RV{CKR_ARGUMENTS_BAD};
  });
}

// 50000 µs is a 50 ms sleep. It runs after Exported has returned, so it is outside the call's
// CallScope and after the observer has seen the answer. It runs for every result, failures
// included; a signal that interrupts usleep can cut it short, and usleep's own result is ignored.
void PauseAfterObjectCreation() { usleep(kObjectCreationPause); }

}  // namespace

// The lambda captures the arguments by reference and is called within Exported before it returns,
// so nothing it refers to outlives the call; the entry points below that call Exported use the
// same shape.
extern "C" QV_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return Exported("C_Initialize", [&] { return I_C_Initialize(pInitArgs); });
}

extern "C" QV_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return Exported("C_Finalize", [&] { return I_C_Finalize(pReserved); });
}

extern "C" QV_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return Exported("C_GetInfo", [&] { return I_C_GetInfo(pInfo); });
}

// Runs through Exported like the others, so a null ppFunctionList is answered and logged as
// CKR_ARGUMENTS_BAD.
extern "C" QV_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return Exported("C_GetFunctionList", [&] { return I_C_GetFunctionList(ppFunctionList); });
}

extern "C" QV_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return Exported("C_GetSlotList", [&] { return I_C_GetSlotList(tokenPresent, pSlotList, pulCount); });
}

extern "C" QV_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return Exported("C_GetSlotInfo", [&] { return I_C_GetSlotInfo(slotID, pInfo); });
}

extern "C" QV_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return Exported("C_GetTokenInfo", [&] { return I_C_GetTokenInfo(slotID, pInfo); });
}

extern "C" QV_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  return Exported("C_GetMechanismList", [&] { return I_C_GetMechanismList(slotID, pMechanismList, pulCount); });
}

extern "C" QV_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return Exported("C_GetMechanismInfo", [&] { return I_C_GetMechanismInfo(slotID, type, pInfo); });
}

extern "C" QV_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  return Exported("C_InitToken", [&] { return I_C_InitToken(slotID, pPin, ulPinLen, pLabel); });
}

extern "C" QV_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return Exported("C_InitPIN", [&] { return I_C_InitPIN(hSession, pPin, ulPinLen); });
}

extern "C" QV_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return Exported("C_SetPIN", [&] { return I_C_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

extern "C" QV_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
  return Exported("C_OpenSession", [&] { return I_C_OpenSession(slotID, flags, pApplication, Notify, phSession); });
}

extern "C" QV_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return Exported("C_CloseSession", [&] { return I_C_CloseSession(hSession); });
}

extern "C" QV_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return Exported("C_CloseAllSessions", [&] { return I_C_CloseAllSessions(slotID); });
}

extern "C" QV_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return Exported("C_GetSessionInfo", [&] { return I_C_GetSessionInfo(hSession, pInfo); });
}

extern "C" QV_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen) {
  return Exported("C_GetOperationState", [&] { return I_C_GetOperationState(hSession, pOperationState, pulOperationStateLen); });
}

extern "C" QV_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey) {
  return Exported("C_SetOperationState", [&] { return I_C_SetOperationState(hSession, pOperationState, ulOperationStateLen, hEncryptionKey, hAuthenticationKey); });
}

// The log line Exported writes holds only the function name and the result code, so the PIN passed
// here does not reach the log from this layer.
extern "C" QV_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return Exported("C_Login", [&] { return I_C_Login(hSession, userType, pPin, ulPinLen); });
}

extern "C" QV_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return Exported("C_Logout", [&] { return I_C_Logout(hSession); });
}

// The pause comes after Exported, so its 50 ms is added to every C_CreateObject whatever result
// the twin gave. Moving it into the lambda would put it inside the CallScope and before the
// observer call.
extern "C" QV_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  const CK_RV rv = Exported("C_CreateObject", [&] { return I_C_CreateObject(hSession, pTemplate, ulCount, phObject); });
  PauseAfterObjectCreation();
  return rv;
}

extern "C" QV_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  return Exported("C_CopyObject", [&] { return I_C_CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject); });
}

extern "C" QV_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return Exported("C_DestroyObject", [&] { return I_C_DestroyObject(hSession, hObject); });
}

extern "C" QV_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return Exported("C_GetObjectSize", [&] { return I_C_GetObjectSize(hSession, hObject, pulSize); });
}

extern "C" QV_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Exported("C_GetAttributeValue", [&] { return I_C_GetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

extern "C" QV_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Exported("C_SetAttributeValue", [&] { return I_C_SetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

extern "C" QV_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Exported("C_FindObjectsInit", [&] { return I_C_FindObjectsInit(hSession, pTemplate, ulCount); });
}

// Arguments are checked before any Exported call here. Either the check answers the whole call or
// the twin runs, so one call yields at most one log line and one observer call.
extern "C" QV_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  const CK_RV checked = CheckFindObjectsArguments(phObject, ulMaxObjectCount, pulObjectCount);
  if (checked != kCallTwin) return checked;
  // Reached only with both pointers present and ulMaxObjectCount of at least 1.
  return Exported("C_FindObjects", [&] { return I_C_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount); });
}

extern "C" QV_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return Exported("C_FindObjectsFinal", [&] { return I_C_FindObjectsFinal(hSession); });
}

extern "C" QV_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Exported("C_EncryptInit", [&] { return I_C_EncryptInit(hSession, pMechanism, hKey); });
}

// Only CKR_OK is quiet here, so any non-zero answer, such as CKR_BUFFER_TOO_SMALL from a length
// query, is written as an error line. The same holds for every entry point that passes no third
// argument to Exported.
extern "C" QV_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  return Exported("C_Encrypt", [&] { return I_C_Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen); });
}

extern "C" QV_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return Exported("C_EncryptUpdate", [&] { return I_C_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen); });
}

extern "C" QV_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen) {
  return Exported("C_EncryptFinal", [&] { return I_C_EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen); });
}

// Exported takes no token lock itself; which lock a call takes is chosen inside its twin
// (InSessionOnToken for this one), so a change to the wrapper here leaves the locking unchanged.
extern "C" QV_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Exported("C_DecryptInit", [&] { return I_C_DecryptInit(hSession, pMechanism, hKey); });
}

extern "C" QV_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return Exported("C_Decrypt", [&] { return I_C_Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen); });
}

extern "C" QV_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return Exported("C_DecryptUpdate", [&] { return I_C_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen); });
}

extern "C" QV_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return Exported("C_DecryptFinal", [&] { return I_C_DecryptFinal(hSession, pLastPart, pulLastPartLen); });
}

extern "C" QV_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return Exported("C_DigestInit", [&] { return I_C_DigestInit(hSession, pMechanism); });
}

extern "C" QV_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return Exported("C_Digest", [&] { return I_C_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen); });
}

extern "C" QV_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Exported("C_DigestUpdate", [&] { return I_C_DigestUpdate(hSession, pPart, ulPartLen); });
}

extern "C" QV_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  return Exported("C_DigestKey", [&] { return I_C_DigestKey(hSession, hKey); });
}

extern "C" QV_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return Exported("C_DigestFinal", [&] { return I_C_DigestFinal(hSession, pDigest, pulDigestLen); });
}

extern "C" QV_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Exported("C_SignInit", [&] { return I_C_SignInit(hSession, pMechanism, hKey); });
}

extern "C" QV_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return Exported("C_Sign", [&] { return I_C_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

extern "C" QV_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Exported("C_SignUpdate", [&] { return I_C_SignUpdate(hSession, pPart, ulPartLen); });
}

extern "C" QV_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return Exported("C_SignFinal", [&] { return I_C_SignFinal(hSession, pSignature, pulSignatureLen); });
}

extern "C" QV_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Exported("C_SignRecoverInit", [&] { return I_C_SignRecoverInit(hSession, pMechanism, hKey); });
}

extern "C" QV_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return Exported("C_SignRecover", [&] { return I_C_SignRecover(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

extern "C" QV_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Exported("C_VerifyInit", [&] { return I_C_VerifyInit(hSession, pMechanism, hKey); });
}

extern "C" QV_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return Exported("C_Verify", [&] { return I_C_Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen); });
}

extern "C" QV_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Exported("C_VerifyUpdate", [&] { return I_C_VerifyUpdate(hSession, pPart, ulPartLen); });
}

extern "C" QV_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return Exported("C_VerifyFinal", [&] { return I_C_VerifyFinal(hSession, pSignature, ulSignatureLen); });
}

extern "C" QV_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Exported("C_VerifyRecoverInit", [&] { return I_C_VerifyRecoverInit(hSession, pMechanism, hKey); });
}

extern "C" QV_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return Exported("C_VerifyRecover", [&] { return I_C_VerifyRecover(hSession, pSignature, ulSignatureLen, pData, pulDataLen); });
}

// The four dual-function entries answer CKR_FUNCTION_NOT_SUPPORTED directly, without Exported.
// There is no CallScope, no log line and no observer call, and the answer is the same whether or
// not the library is initialised or the handle is valid.
extern "C" QV_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

extern "C" QV_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

extern "C" QV_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

extern "C" QV_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

extern "C" QV_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  return Exported("C_GenerateKey", [&] { return I_C_GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey); });
}

// As with C_CreateObject, the pause follows every outcome, so a call refused with
// CKR_ARGUMENTS_BAD still returns 50 ms later.
extern "C" QV_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  const CK_RV rv = Exported("C_GenerateKeyPair", [&] { return I_C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey); });
  PauseAfterObjectCreation();
  return rv;
}

extern "C" QV_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  return Exported("C_WrapKey", [&] { return I_C_WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen); });
}

extern "C" QV_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return Exported("C_UnwrapKey", [&] { return I_C_UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey); });
}

extern "C" QV_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return Exported("C_DeriveKey", [&] { return I_C_DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey); });
}

extern "C" QV_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return Exported("C_SeedRandom", [&] { return I_C_SeedRandom(hSession, pSeed, ulSeedLen); });
}

extern "C" QV_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  return Exported("C_GenerateRandom", [&] { return I_C_GenerateRandom(hSession, RandomData, ulRandomLen); });
}

// CKR_FUNCTION_NOT_PARALLEL is only kept out of the log; the caller and the observer still receive
// it, and any other non-zero code is logged.
extern "C" QV_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  return Exported("C_GetFunctionStatus", [&] { return I_C_GetFunctionStatus(hSession); }, CKR_FUNCTION_NOT_PARALLEL);
}

extern "C" QV_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  return Exported("C_CancelFunction", [&] { return I_C_CancelFunction(hSession); }, CKR_FUNCTION_NOT_PARALLEL);
}

// The CallScope opened in ExportedExtension lasts as long as the twin runs, so a waiting call
// stays counted in the library context for the whole wait. CKR_NO_EVENT is not logged, but every
// other non-zero answer is.
extern "C" QV_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  return Exported("C_WaitForSlotEvent", [&] { return I_C_WaitForSlotEvent(flags, pSlot, pReserved); }, CKR_NO_EVENT);
}

// Runs through Exported rather than ExportedExtension, as the C_ functions do. A vendor-defined
// code from its twin therefore reaches the caller as CKR_FUNCTION_FAILED, and the answer observer
// is told of this call too.
extern "C" QV_EXPORT CK_RV E_GetAuxFunctionList(AUX_FUNCTION_LIST** ppList) {
  return Exported("E_GetAuxFunctionList", [&] { return I_E_GetAuxFunctionList(ppList); });
}

// The function list C_GetFunctionList hands out: version 2.11 and the 68
// entry points in the standard's order. Constant from load to unload.
namespace {

// Aggregate initialisation is positional, so each entry must sit at its member's place in
// CK_FUNCTION_LIST. Many entries share a signature, such as C_EncryptInit and C_DecryptInit, so a
// swap would still compile and send calls to the wrong function. The entries are the exported
// wrappers themselves, so a call through the list takes the same path as a call by name, with
// logging, the C_FindObjects check and the creation pause.
CK_FUNCTION_LIST g_FunctionList = {
    {2, 11},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

}  // namespace

// Needs no initialisation and no session, so it works before C_Initialize and returns the same
// address on every call. The table is not const because the out parameter's type points to a
// non-const CK_FUNCTION_LIST.
CK_RV I_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  // A null out pointer is refused before anything is written; Exported then logs
  // CKR_ARGUMENTS_BAD.
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &g_FunctionList;
  return CKR_OK;
}
