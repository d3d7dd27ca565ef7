// The exported entry points of the tsp_kx31 driver library.
#pragma once

#include "library_interfaces/tsp_interface.h"

// C linkage keeps each symbol under its plain name for loaders that look entries up by name.
// Default visibility keeps the entry exported even when the library is built with hidden
// visibility by default.
#define TSP_EXPORT extern "C" __attribute__((visibility("default")))

// Fills both out-pointers with static records built at load time and returns TSPR_INVALID_PARAM
// when either pointer is null. The function table is initialised by position, so it holds the
// token entries in the order declared here, without TSPSetEnvRoot and TSPRemoveLeftoverLocks, and
// that order decides which field each entry fills. The library description names exactly one token
// type.
TSP_EXPORT TSP_RESULT TSPGetLibInfo(_TSP_FUNCTION_LIST** ppFunctionList, _TSP_LIB_INFO** ppLibInfo);
// A null root is passed on to tsp::SetEnvRoot as the empty string, so callers without an
// environment root may pass null.
TSP_EXPORT void TSPSetEnvRoot(const char* szEnvRoot);
// Takes no token handle because it works on locks in the system rather than on an opened token, so
// it can be called before any TSPInitialize.
TSP_EXPORT void TSPRemoveLeftoverLocks(void);

// *phToken receives the token handle, which is the address of an opened CUSBDeviceKX. A device id,
// as CUSBDeviceKX::OpenDevice matches it, is the device's file name, a NUL, then its bus
// directory, for example "005" NUL "001". Only the first ulDeviceIdLen bytes are compared, so a
// shorter id matches on its prefix.
TSP_EXPORT TSP_RESULT TSPInitialize(TSP_HANDLE* phToken, const char* szReaderName,
                                    const uint8_t* pDeviceId, uint32_t ulDeviceIdLen);
TSP_EXPORT TSP_RESULT TSPFinalize(TSP_HANDLE hToken);
TSP_EXPORT TSP_RESULT TSPGetVersion(uint32_t ulSelector, uint8_t* pVersion);
TSP_EXPORT TSP_RESULT TSPInitRoot(TSP_HANDLE hToken, uint8_t ucMode, const uint8_t* pId,
                                  uint32_t ulIdLen, const uint8_t* pName, uint32_t ulNameLen);
TSP_EXPORT TSP_RESULT TSPInitPin(TSP_HANDLE hToken, const uint8_t* pSOPin, uint32_t ulSOPinLen,
                                 const uint8_t* pUserPin, uint32_t ulUserPinLen);
TSP_EXPORT TSP_RESULT TSPChangePin(TSP_HANDLE hToken, uint32_t ulFlags, const uint8_t* pOldPin,
                                   uint32_t ulOldPinLen, const uint8_t* pNewPin,
                                   uint32_t ulNewPinLen);
TSP_EXPORT TSP_RESULT TSPVerifyPin(TSP_HANDLE hToken, uint32_t ulFlags, const uint8_t* pPin,
                                   uint32_t ulPin);
TSP_EXPORT TSP_RESULT TSPGetProperty(TSP_HANDLE hToken, TSP_PROPERTY ulPropId, uint8_t* pData,
                                     uint32_t* pulDataSize);
TSP_EXPORT TSP_RESULT TSPSetProperty(TSP_HANDLE hToken, TSP_PROPERTY ulPropId,
                                     const uint8_t* pData, uint32_t ulDataLen);
// Uses the per-token lock that the device opens under a name built from its bus file and
// directory. Its pair is TSPUnlockToken.
TSP_EXPORT TSP_RESULT TSPLockToken(TSP_HANDLE hToken);
TSP_EXPORT TSP_RESULT TSPUnlockToken(TSP_HANDLE hToken);
TSP_EXPORT TSP_RESULT TSPResetStatus(TSP_HANDLE hToken, uint32_t ulValue);
TSP_EXPORT TSP_RESULT TSPCreatePKIApp(TSP_HANDLE hToken, uint8_t ucParam1, uint8_t ucParam2,
                                      uint32_t ulParam1, uint32_t ulParam2, uint32_t ulLenA,
                                      uint32_t ulLenB, uint32_t ulLenC, const uint8_t* pA,
                                      const uint8_t* pB, const uint8_t* pC);
TSP_EXPORT TSP_RESULT TSPCreateFile(TSP_HANDLE hToken, uint8_t ucParam, uint32_t ulParam1,
                                    uint32_t ulParam2);
TSP_EXPORT TSP_RESULT TSPChangeToPKIApp(TSP_HANDLE hToken);
TSP_EXPORT TSP_RESULT TSPCreatePKIAppEnd(TSP_HANDLE hToken);
TSP_EXPORT TSP_RESULT TSPOpenFile(TSP_HANDLE hToken, uint8_t ucFileIndex,
                                  _TSP_FILE_INFO* pFileInfo);
TSP_EXPORT TSP_RESULT TSPReadBinary(TSP_HANDLE hToken, uint32_t ulOffset, uint32_t* pulLen,
                                    uint8_t* pData);
TSP_EXPORT TSP_RESULT TSPWriteBinary(TSP_HANDLE hToken, uint32_t ulOffset, uint32_t* pulLen,
                                     const uint8_t* pData);
TSP_EXPORT TSP_RESULT TSPGenRandom(TSP_HANDLE hToken, uint32_t* pulRandLen, uint8_t* pRandData);
TSP_EXPORT TSP_RESULT TSPEncrypt(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulMechanism,
                                 const uint8_t* pData, uint32_t ulDataLen, uint8_t* pOut,
                                 uint32_t* pulOutLen);
TSP_EXPORT TSP_RESULT TSPDecrypt(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulPadType,
                                 const uint8_t* pEncData, uint32_t ulEncDataLen, uint8_t* pOut,
                                 uint32_t* pulOutLen);
// The card key id is ulKeyIndex plus one and is valid from 1 to 9, so indexes 0 to 8 are usable.
// When the card failed to read the key's length, a failed sign reports TSPR_DEVICE_ERROR instead
// of the operation's own code.
TSP_EXPORT TSP_RESULT TSPSign(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulPadType,
                              const uint8_t* pData, uint32_t ulDataLen, uint8_t* pSignature,
                              uint32_t* pulSignatureLen);
// Has no parameter for a returned value: a verify reports its outcome through the result code
// alone.
TSP_EXPORT TSP_RESULT TSPVerify(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulMechanism,
                                const uint8_t* pData, uint32_t ulDataLen,
                                const uint8_t* pSignature, uint32_t ulSignatureLen);
TSP_EXPORT TSP_RESULT TSPGenKey(TSP_HANDLE hToken, uint32_t ulParam1, uint32_t ulParam2,
                                uint32_t ulParam3);
TSP_EXPORT TSP_RESULT TSPGenKeyPair(TSP_HANDLE hToken, uint32_t ulKeyPairIndex,
                                    _TSP_PUBLIC_KEY* pBuffer1, void* pBuffer2);
TSP_EXPORT TSP_RESULT TSPReadKey(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulKeyType,
                                 _TSP_PUBLIC_KEY* pKey);
TSP_EXPORT TSP_RESULT TSPWriteKey(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulKeyType,
                                  const void* pKey);
TSP_EXPORT TSP_RESULT TSPDirectCmd(TSP_HANDLE hToken, const uint8_t* pCommand,
                                   uint32_t ulCommandLen, uint8_t* pResponse,
                                   uint32_t* pulResponseLen);
TSP_EXPORT TSP_RESULT TSPExtraCmd(TSP_HANDLE hToken, uint32_t ulCommand, const uint8_t* pIn,
                                  uint32_t ulInLen, uint8_t* pOut, uint32_t* pulOutLen);
