// The recording fake driver (see fake_tsp.h).
#include "slotd/tests/fake_tsp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Marks the driver entry points as unmangled C symbols that are visible outside the shared
// library, so that they can be looked up by name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// The exports a driver library has (TSPSetEnvRoot is left out of one build).
FAKE_EXPORT TSP_RESULT TSPGetLibInfo(_TSP_FUNCTION_LIST** ppFunctionList, _TSP_LIB_INFO** ppLibInfo);
FAKE_EXPORT void TSPSetEnvRoot(const char* szEnvRoot);

namespace {

using fake_tsp::Call;

// Shared by every fake entry point and handed to tests through FakeTspRecorder; its mutex guards
// the call list, the injected results, the output, the blocking state, random_shortfall and
// env_root.
fake_tsp::Recorder g_recorder;

// Copies n bytes into an owned vector so the record outlives the caller's buffer; a null pointer
// records as empty whatever n is.
std::vector<uint8_t> Blob(const void* p, uint32_t n) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  return p != nullptr ? std::vector<uint8_t>(bytes, bytes + n) : std::vector<uint8_t>();
}

// Records one call and answers the injected result, if any.
TSP_RESULT Record(Call call) {
  // When the entry is the one set to block, the thread flags blocked, wakes the test and waits
  // without a deadline until the test clears blocking_entry; only then is the call recorded and
  // answered. Calls with no entry name never block.
  std::unique_lock<std::mutex> lock(g_recorder.mutex);
  if (!call.entry.empty() && call.entry == g_recorder.blocking_entry) {
    g_recorder.blocked = true;
    g_recorder.cond.notify_all();
    g_recorder.cond.wait(lock, [] { return g_recorder.blocking_entry.empty(); });
  }
  // The injected result is looked up before the call is moved into the list; an entry with no
  // injected result gets TSPR_OK.
  const auto injected = g_recorder.results.find(call.entry);
  g_recorder.calls.push_back(std::move(call));
  return injected != g_recorder.results.end() ? injected->second : TSPR_OK;
}

// The two-call rule over the recorder's output.
TSP_RESULT Output(TSP_RESULT rv, uint8_t* pOut, uint32_t* pulLen) {
  // A failing result from Record passes through unchanged and leaves *pulLen untouched.
  if (rv != TSPR_OK) return rv;
  std::lock_guard<std::mutex> lock(g_recorder.mutex);
  const auto size = static_cast<uint32_t>(g_recorder.output.size());
  if (pOut == nullptr) {
    *pulLen = size;
    return TSPR_OK;
  }
  // With 10 bytes of output and *pulLen of 8, the call returns TSPR_BUFFER_TOO_SMALL and sets
  // *pulLen to 10, so the caller can retry with enough room.
  if (*pulLen < size) {
    *pulLen = size;
    return TSPR_BUFFER_TOO_SMALL;
  }
  std::copy(g_recorder.output.begin(), g_recorder.output.end(), pOut);
  *pulLen = size;
  return TSPR_OK;
}

TSP_RESULT Initialize(TSP_HANDLE* phToken, const char* szReaderName, const uint8_t* pDeviceId,
                      uint32_t ulDeviceIdLen) {
  // The reader name is recorded without its terminator; the handle field is 0 because no handle
  // exists yet, and kHandle is handed out only on success.
  const TSP_RESULT rv = Record({"TSPInitialize", 0, {ulDeviceIdLen},
                                {Blob(szReaderName, static_cast<uint32_t>(std::strlen(szReaderName))),
                                 Blob(pDeviceId, ulDeviceIdLen)}});
  if (rv == TSPR_OK) *phToken = fake_tsp::kHandle;
  return rv;
}
TSP_RESULT Finalize(TSP_HANDLE h) { return Record({"TSPFinalize", h}); }
TSP_RESULT GetVersion(uint32_t ulSelector, uint8_t* pVersion) {
  const TSP_RESULT rv = Record({"TSPGetVersion", 0, {ulSelector}});
  // On success, and only when a buffer is given, the version is written as the two bytes 1 and 0.
  if (rv == TSPR_OK && pVersion != nullptr) {
    pVersion[0] = 1;
    pVersion[1] = 0;
  }
  return rv;
}
TSP_RESULT InitRoot(TSP_HANDLE h, uint8_t ucMode, const uint8_t* pId, uint32_t ulIdLen,
                    const uint8_t* pName, uint32_t ulNameLen) {
  return Record({"TSPInitRoot", h, {ucMode, ulIdLen, ulNameLen}, {Blob(pId, ulIdLen), Blob(pName, ulNameLen)}});
}
TSP_RESULT InitPin(TSP_HANDLE h, const uint8_t* pSOPin, uint32_t ulSOPinLen, const uint8_t* pUserPin,
                   uint32_t ulUserPinLen) {
  return Record({"TSPInitPin", h, {ulSOPinLen, ulUserPinLen},
                 {Blob(pSOPin, ulSOPinLen), Blob(pUserPin, ulUserPinLen)}});
}
TSP_RESULT ChangePin(TSP_HANDLE h, uint32_t ulFlags, const uint8_t* pOldPin, uint32_t ulOldPinLen,
                     const uint8_t* pNewPin, uint32_t ulNewPinLen) {
  return Record({"TSPChangePin", h, {ulFlags, ulOldPinLen, ulNewPinLen},
                 {Blob(pOldPin, ulOldPinLen), Blob(pNewPin, ulNewPinLen)}});
}
TSP_RESULT VerifyPin(TSP_HANDLE h, uint32_t ulFlags, const uint8_t* pPin, uint32_t ulPin) {
  return Record({"TSPVerifyPin", h, {ulFlags, ulPin}, {Blob(pPin, ulPin)}});
}
TSP_RESULT GetProperty(TSP_HANDLE h, TSP_PROPERTY ulPropId, uint8_t* pData, uint32_t* pulDataSize) {
  // The capacity is read before Output changes it, so the record keeps what the caller offered;
  // the last field notes whether this was a size query.
  return Output(Record({"TSPGetProperty", h, {ulPropId, *pulDataSize}, {}, pData == nullptr}), pData,
                pulDataSize);
}
TSP_RESULT SetProperty(TSP_HANDLE h, TSP_PROPERTY ulPropId, const uint8_t* pData, uint32_t ulDataLen) {
  return Record({"TSPSetProperty", h, {ulPropId, ulDataLen}, {Blob(pData, ulDataLen)}});
}
// In a daemon process the test holds a lock in the driver with files: while
// "hold" exists in FAKE_TSP_HOLD_DIR, TSPLockToken marks "held" and waits.
void HoldWhileAsked() {
  // Does nothing unless the variable is set and the hold file exists at call time. It then creates
  // the held marker, ignoring any failure to do so, and polls every millisecond with no time limit
  // until the hold file is removed.
  const char* dir = std::getenv("FAKE_TSP_HOLD_DIR");
  if (dir == nullptr) return;
  const std::string hold = std::string(dir) + "/hold";
  if (access(hold.c_str(), F_OK) != 0) return;
  const int held = open((std::string(dir) + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (held >= 0) close(held);
  while (access(hold.c_str(), F_OK) == 0) usleep(1000);
}
TSP_RESULT LockToken(TSP_HANDLE h) {
  // The hold comes before recording, so a lock that is being held does not yet appear in the call
  // list.
  HoldWhileAsked();
  return Record({"TSPLockToken", h});
}
TSP_RESULT UnlockToken(TSP_HANDLE h) { return Record({"TSPUnlockToken", h}); }
TSP_RESULT ResetStatus(TSP_HANDLE h, uint32_t ulValue) { return Record({"TSPResetStatus", h, {ulValue}}); }
TSP_RESULT CreatePKIApp(TSP_HANDLE h, uint8_t ucParam1, uint8_t ucParam2, uint32_t ulParam1,
                        uint32_t ulParam2, uint32_t ulLenA, uint32_t ulLenB, uint32_t ulLenC,
                        const uint8_t* pA, const uint8_t* pB, const uint8_t* pC) {
  return Record({"TSPCreatePKIApp", h, {ucParam1, ucParam2, ulParam1, ulParam2, ulLenA, ulLenB, ulLenC},
                 {Blob(pA, ulLenA), Blob(pB, ulLenB), Blob(pC, ulLenC)}});
}
TSP_RESULT CreateFile(TSP_HANDLE h, uint8_t ucParam, uint32_t ulParam1, uint32_t ulParam2) {
  return Record({"TSPCreateFile", h, {ucParam, ulParam1, ulParam2}});
}
TSP_RESULT ChangeToPKIApp(TSP_HANDLE h) { return Record({"TSPChangeToPKIApp", h}); }
TSP_RESULT CreatePKIAppEnd(TSP_HANDLE h) { return Record({"TSPCreatePKIAppEnd", h}); }
TSP_RESULT OpenFile(TSP_HANDLE h, uint8_t ucFileIndex, _TSP_FILE_INFO* pFileInfo) {
  const TSP_RESULT rv = Record({"TSPOpenFile", h, {ucFileIndex}});
  // Every successful open reports a 4096-byte file.
  if (rv == TSPR_OK) pFileInfo->ulFileSize = 4096;
  return rv;
}
TSP_RESULT ReadBinary(TSP_HANDLE h, uint32_t ulOffset, uint32_t* pulLen, uint8_t* pData) {
  const TSP_RESULT rv = Record({"TSPReadBinary", h, {ulOffset, *pulLen}});
  if (rv == TSPR_OK)
    for (uint32_t i = 0; i < *pulLen; ++i) pData[i] = static_cast<uint8_t>(ulOffset + i);
  return rv;
}
TSP_RESULT WriteBinary(TSP_HANDLE h, uint32_t ulOffset, uint32_t* pulLen, const uint8_t* pData) {
  return Record({"TSPWriteBinary", h, {ulOffset, *pulLen}, {Blob(pData, *pulLen)}});
}
TSP_RESULT GenRandom(TSP_HANDLE h, uint32_t* pulRandLen, uint8_t* pRandData) {
  // The call is recorded before the checks, so even a request rejected as invalid appears in the
  // list.
  TSP_RESULT rv = Record({"TSPGenRandom", h, {*pulRandLen}});
  if (*pulRandLen == 0 || pRandData == nullptr) return TSPR_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(g_recorder.mutex);
  *pulRandLen -= std::min(*pulRandLen, g_recorder.random_shortfall);
  std::fill(pRandData, pRandData + *pulRandLen, 0x5A);
  return rv;
}
TSP_RESULT KeyOperation(const char* entry, TSP_HANDLE h, uint32_t ulKeyIndex, uint32_t ulType,
                        const uint8_t* pIn, uint32_t ulInLen, uint8_t* pOut, uint32_t* pulOutLen) {
  return Output(Record({entry, h, {ulKeyIndex, ulType, ulInLen, *pulOutLen}, {Blob(pIn, ulInLen)},
                        pOut == nullptr}),
                pOut, pulOutLen);
}
TSP_RESULT Encrypt(TSP_HANDLE h, uint32_t k, uint32_t t, const uint8_t* pIn, uint32_t n, uint8_t* pOut,
                   uint32_t* pulOutLen) {
  return KeyOperation("TSPEncrypt", h, k, t, pIn, n, pOut, pulOutLen);
}
TSP_RESULT Decrypt(TSP_HANDLE h, uint32_t k, uint32_t t, const uint8_t* pIn, uint32_t n, uint8_t* pOut,
                   uint32_t* pulOutLen) {
  return KeyOperation("TSPDecrypt", h, k, t, pIn, n, pOut, pulOutLen);
}
TSP_RESULT Sign(TSP_HANDLE h, uint32_t k, uint32_t t, const uint8_t* pIn, uint32_t n, uint8_t* pOut,
                uint32_t* pulOutLen) {
  return KeyOperation("TSPSign", h, k, t, pIn, n, pOut, pulOutLen);
}
TSP_RESULT Verify(TSP_HANDLE h, uint32_t ulKeyIndex, uint32_t ulMechanism, const uint8_t* pData,
                  uint32_t ulDataLen, const uint8_t* pSignature, uint32_t ulSignatureLen) {
  return Record({"TSPVerify", h, {ulKeyIndex, ulMechanism, ulDataLen, ulSignatureLen},
                 {Blob(pData, ulDataLen), Blob(pSignature, ulSignatureLen)}});
}
TSP_RESULT GenKey(TSP_HANDLE h, uint32_t a, uint32_t b, uint32_t c) { return Record({"TSPGenKey", h, {a, b, c}}); }
TSP_RESULT GenKeyPair(TSP_HANDLE h, uint32_t ulKeyPairIndex, _TSP_PUBLIC_KEY* pKey, void* pSecond) {
  // Only the key lengths, and whether the modulus buffer and the second argument are null, are
  // recorded; no key data is written back.
  return Record({"TSPGenKeyPair", h,
                 {ulKeyPairIndex, pKey->ulNLen, pKey->ulELen, pKey->pN == nullptr, pSecond == nullptr}});
}
TSP_RESULT ReadKey(TSP_HANDLE h, uint32_t ulKeyIndex, uint32_t ulKeyType, _TSP_PUBLIC_KEY* pKey) {
  const TSP_RESULT rv = Record({"TSPReadKey", h, {ulKeyIndex, ulKeyType, pKey->ulNLen, pKey->ulELen}});
  if (rv != TSPR_OK) return rv;
  // A 4-byte modulus and a 3-byte exponent, cut to the capacities.
  const uint8_t modulus[] = {0xA1, 0xA2, 0xA3, 0xA4};
  const uint8_t exponent[] = {0x01, 0x00, 0x01};
  // Each length becomes the smaller of capacity and real size; with ulNLen 2 and ulELen 8 the
  // caller gets the first two modulus bytes and all three exponent bytes, with lengths 2 and 3.
  pKey->ulNLen = std::min<uint32_t>(pKey->ulNLen, sizeof modulus);
  pKey->ulELen = std::min<uint32_t>(pKey->ulELen, sizeof exponent);
  std::memcpy(pKey->pN, modulus, pKey->ulNLen);
  std::memcpy(pKey->pE, exponent, pKey->ulELen);
  return rv;
}
TSP_RESULT WriteKey(TSP_HANDLE h, uint32_t ulKeyIndex, uint32_t ulKeyType, const void* pKey) {
  Call call{"TSPWriteKey", h, {ulKeyIndex, ulKeyType}};
  // Key material is recorded by type: modulus and exponent for a public key, every private
  // component for a private key, and nothing for any other type.
  if (ulKeyType == TSP_KEY_TYPE_RSA_PUBLIC) {
    const auto* key = static_cast<const _TSP_PUBLIC_KEY*>(pKey);
    call.blobs = {Blob(key->pN, key->ulNLen), Blob(key->pE, key->ulELen)};
  } else if (ulKeyType == TSP_KEY_TYPE_RSA_PRIVATE) {
    const auto* key = static_cast<const _TSP_PRIVATE_KEY*>(pKey);
    for (uint32_t i = 0; i < TSP_PRV_COMPONENT_COUNT; ++i)
      call.blobs.push_back(Blob(key->pComponent[i], key->ulComponentLen[i]));
  }
  return Record(std::move(call));
}
TSP_RESULT DirectCmd(TSP_HANDLE h, const uint8_t* pCommand, uint32_t ulCommandLen, uint8_t* pResponse,
                     uint32_t* pulResponseLen) {
  return Output(Record({"TSPDirectCmd", h, {ulCommandLen}, {Blob(pCommand, ulCommandLen)},
                        pResponse == nullptr}),
                pResponse, pulResponseLen);
}
TSP_RESULT ExtraCmd(TSP_HANDLE h, uint32_t ulCommand, const uint8_t* pIn, uint32_t ulInLen, uint8_t* pOut,
                    uint32_t* pulOutLen) {
  return Output(Record({"TSPExtraCmd", h, {ulCommand, ulInLen}, {Blob(pIn, ulInLen)}, pOut == nullptr}),
                pOut, pulOutLen);
}

TSP_RESULT GetLibInfo(_TSP_FUNCTION_LIST** ppFunctionList, _TSP_LIB_INFO** ppLibInfo);

// The initializer is positional, so its order must follow the field order of _TSP_FUNCTION_LIST.
_TSP_FUNCTION_LIST g_functions = {
    GetLibInfo,   Initialize,   Finalize,     GetVersion,     InitRoot,        InitPin,
    ChangePin,    VerifyPin,    GetProperty,  SetProperty,    LockToken,       UnlockToken,
    ResetStatus,  CreatePKIApp, CreateFile,   ChangeToPKIApp, CreatePKIAppEnd, OpenFile,
    ReadBinary,   WriteBinary,  GenRandom,    Encrypt,        Decrypt,         Sign,
    Verify,       GenKey,       GenKeyPair,   ReadKey,        WriteKey,        DirectCmd,
    ExtraCmd};

_TSP_TOKEN_TYPE_INFO g_tokenType;
_TSP_LIB_INFO g_libInfo;

TSP_RESULT GetLibInfo(_TSP_FUNCTION_LIST** ppFunctionList, _TSP_LIB_INFO** ppLibInfo) {
  const TSP_RESULT rv = Record({"TSPGetLibInfo"});
  if (rv != TSPR_OK) return rv;
  // Both structures are reset and refilled on every successful call; the returned pointers refer
  // to these globals and so stay valid after return.
  g_tokenType = _TSP_TOKEN_TYPE_INFO{};
  std::strcpy(g_tokenType.szModelName, "Fake token");
  g_tokenType.ulATRLen = fake_tsp::kAtrLen;
  std::memcpy(g_tokenType.ATR, fake_tsp::kAtr, fake_tsp::kAtrLen);
  std::memcpy(g_tokenType.ATRMask, fake_tsp::kAtrMask, fake_tsp::kAtrLen);
  g_libInfo = _TSP_LIB_INFO{};
  std::strcpy(g_libInfo.szLibName, "Fake TSP");
  std::memcpy(g_libInfo.ID, fake_tsp::kProviderId, sizeof g_libInfo.ID);
  g_libInfo.ulTokenTypeCount = 1;
  g_libInfo.pTokenTypes = &g_tokenType;
  *ppFunctionList = &g_functions;
  *ppLibInfo = &g_libInfo;
  return TSPR_OK;
}

}  // namespace

// Hands out the table through which every other fake entry point is reached.
FAKE_EXPORT TSP_RESULT TSPGetLibInfo(_TSP_FUNCTION_LIST** ppFunctionList, _TSP_LIB_INFO** ppLibInfo) {
  return GetLibInfo(ppFunctionList, ppLibInfo);
}

#ifndef FAKE_TSP_WITHOUT_ENV_ROOT
FAKE_EXPORT void TSPSetEnvRoot(const char* szEnvRoot) {
  // The root is recorded as a call and also kept in env_root; a null root records an empty blob
  // and stores an empty string.
  Record({"TSPSetEnvRoot", 0, {}, {Blob(szEnvRoot, szEnvRoot ? uint32_t(std::strlen(szEnvRoot)) : 0)}});
  std::lock_guard<std::mutex> lock(g_recorder.mutex);
  g_recorder.env_root = szEnvRoot != nullptr ? szEnvRoot : "";
}
#endif

// Gives tests in the same process direct access to the recorder, so they can inject results, set
// the output, block an entry or read back the calls.
FAKE_EXPORT fake_tsp::Recorder* FakeTspRecorder() { return &g_recorder; }
