// The module's internal functions, one twin for each exported C_ function
// (C_Sign calls I_C_Sign with the same arguments; entry_points.cpp). Each
// twin runs the common frame's stages its function needs (api_frame.h) and
// returns a PKCS#11 code. They live by family, one file each
// (session_functions.cpp, sign_functions.cpp, ...; the extension table's in
// extension_*.cpp); unavailable_functions.cpp answers for the functions the
// module does not offer. The four dual-function updates have no twin: the
// module does not offer them.
#pragma once

#include <p11-kit/pkcs11.h>

#include "qvp11/extension_interface.h"

// The first three twins take no session or slot. In PKCS#11, pInitArgs is either NULL or points to
// a CK_C_INITIALIZE_ARGS, and pReserved for Finalize must be NULL. Every twin after these two
// assumes the module has been initialized.
CK_RV I_C_Initialize(CK_VOID_PTR pInitArgs);
CK_RV I_C_Finalize(CK_VOID_PTR pReserved);
CK_RV I_C_GetInfo(CK_INFO_PTR pInfo);
// The double pointer means the caller receives the address of a function table owned by the
// module, which the caller must not free or change.
CK_RV I_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
// In PKCS#11, pulCount is in/out: with pSlotList NULL only the count is written, and with a buffer
// that is too small the call reports CKR_BUFFER_TOO_SMALL. tokenPresent narrows the list to slots
// holding a token.
CK_RV I_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
CK_RV I_C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
CK_RV I_C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
// Follows the same NULL-buffer count query as the slot list, but for one slot's mechanisms.
CK_RV I_C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount);
CK_RV I_C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
// pLabel carries no length, because PKCS#11 fixes it at 32 blank-padded bytes rather than a
// terminated string.
CK_RV I_C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
CK_RV I_C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV I_C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
// The new handle is written to phSession. pApplication is passed back unchanged to Notify. In
// PKCS#11, flags must include CKF_SERIAL_SESSION.
CK_RV I_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession);
CK_RV I_C_CloseSession(CK_SESSION_HANDLE hSession);
CK_RV I_C_CloseAllSessions(CK_SLOT_ID slotID);
CK_RV I_C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
// Uses the same NULL-buffer length query as the list calls. The state bytes it yields are what
// SetOperationState accepts back.
CK_RV I_C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen);
CK_RV I_C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey);
// In PKCS#11, userType chooses between the security officer, the normal user, and a
// context-specific login that a single key operation requires.
CK_RV I_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV I_C_Logout(CK_SESSION_HANDLE hSession);
CK_RV I_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
CK_RV I_C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject);
CK_RV I_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
CK_RV I_C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
CK_RV I_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV I_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
// Calls must run Init, then FindObjects any number of times, then Final. Each FindObjects writes
// at most ulMaxObjectCount handles, and a count of 0 means the search is finished.
CK_RV I_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV I_C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
CK_RV I_C_FindObjectsFinal(CK_SESSION_HANDLE hSession);
// The cipher family keeps one active operation per session from Init until a single-part call or
// Final ends it. Update calls in between stream the data, and each may emit output whose size uses
// the in/out length pointer.
CK_RV I_C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV I_C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
CK_RV I_C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
CK_RV I_C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen);
CK_RV I_C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV I_C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
CK_RV I_C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
CK_RV I_C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen);
// DigestInit takes no key. DigestKey feeds a secret key's value into the running digest, between
// Init and Final, alongside DigestUpdate.
CK_RV I_C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
CK_RV I_C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
CK_RV I_C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV I_C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
CK_RV I_C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
// SignUpdate has no output, so a multi-part signature appears only at SignFinal.
CK_RV I_C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV I_C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV I_C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV I_C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
// The recover variants produce a signature from which the data can be read back by VerifyRecover,
// rather than one checked against separate data.
CK_RV I_C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV I_C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV I_C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
// The signature is an input passed by value length. The outcome is the return code itself, CKR_OK
// or a signature error, not a written flag.
CK_RV I_C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
CK_RV I_C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV I_C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
CK_RV I_C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV I_C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
CK_RV I_C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
// Takes one template and one output handle per key, public first, then private.
CK_RV I_C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
// The wrapped bytes use the in/out length pattern. Unwrap is the reverse and needs a template for
// the key object it creates.
CK_RV I_C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
CK_RV I_C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
// The new key comes from hBaseKey and the mechanism's parameters, shaped by pTemplate.
CK_RV I_C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
CK_RV I_C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
CK_RV I_C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen);
CK_RV I_C_GetFunctionStatus(CK_SESSION_HANDLE hSession);
CK_RV I_C_CancelFunction(CK_SESSION_HANDLE hSession);
// In PKCS#11, flags may ask not to block. The slot that raised the event is written to pSlot, and
// pReserved must be NULL.
CK_RV I_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);

// The extension interface: the table's twin, and those of its entries
// (extension_interface.h gives their contracts).
CK_RV I_E_GetAuxFunctionList(AUX_FUNCTION_LIST** ppList);
// The extension entries address a token by slot ID, not a session handle, so they can run without
// an open session. The response buffer uses an in/out length pointer.
CK_RV I_E_DirectCommand(CK_SLOT_ID slotID, CK_BYTE_PTR pCommand, CK_ULONG ulCommandLen, CK_BYTE_PTR pResponse, CK_ULONG_PTR pulResponseLen);
// Unlike DirectCommand, a numeric code selects the operation and pData supplies its input.
CK_RV I_E_ExtraCommand(CK_SLOT_ID slotID, CK_ULONG ulCode, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pResponse, CK_ULONG_PTR pulResponseLen);
// Like InitToken, the label passes no length, so its size is fixed by the contract outside this
// declaration.
CK_RV I_E_SetTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pLabel);
CK_RV I_E_InitTokenPrivate(CK_SLOT_ID slotID, INIT_TOKEN_PRI_PARAM* pParam);
// The buffer is sized through pulLength. Create and Delete take the container name as a terminated
// C string.
CK_RV I_E_ListContainers(CK_SLOT_ID slotID, CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength);
CK_RV I_E_CreateContainer(CK_SLOT_ID slotID, const char* pszName);
CK_RV I_E_DeleteContainer(CK_SLOT_ID slotID, const char* pszName);
// No length is passed with pInfo, so the caller's buffer must match a size set by the contract.
CK_RV I_E_GetPinInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pInfo);
// Writes two separate outputs, each with its own in/out length pointer.
CK_RV I_E_GetTokenIdInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pPart1, CK_ULONG_PTR pulPart1Len, CK_BYTE_PTR pPart2, CK_ULONG_PTR pulPart2Len);
// Takes no slot, so one callback applies module-wide.
CK_RV I_E_SetNotifyCallback(AUX_NOTIFY_CALLBACK pfnCallback);
// The setter takes minutes as a CK_ULONG, while the getter writes through a byte pointer with no
// length.
CK_RV I_E_SetIdleTimeout(CK_SLOT_ID slotID, CK_ULONG ulMinutes);
CK_RV I_E_GetIdleTimeout(CK_SLOT_ID slotID, CK_BYTE_PTR pMinutes);
// Has no output parameter, so the answer is carried in the return code alone.
CK_RV I_E_IsIdleTimeoutExpired(CK_SLOT_ID slotID);
