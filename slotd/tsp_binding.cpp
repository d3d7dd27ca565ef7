/*
 * Loads a token driver with dlopen, takes its function table from the TSPGetLibInfo export, and
 * routes each driver operation through Forward, which puts the device handle from Initialize
 * first. Load must succeed before Initialize, and Initialize before any forwarded call; GetVersion
 * needs the same open connection although it passes no handle. The destructor finalises before it
 * unloads, because the table lives in the library's memory.
 */
#include "slotd/tsp_binding.h"

#include <dlfcn.h>

#include "runtime/msg_log.h"
#include "slotd/env_op.h"

namespace {
const char kTag[] = "QVTSP";
}

qvCTsp::~qvCTsp() {
  // Finalize runs only while the table is still mapped; once Unload has run, the table pointer is
  // null and the call would have nowhere to go.
  if (m_hDevice != 0 && m_hLibrary != nullptr && m_pFunctions != nullptr) Finalize();
  Unload();
}

bool qvCTsp::Load(const std::string& path) {
  if (path.empty()) return false;
  // Paths are compared as strings, so the same file reached through another path is refused.
  if (m_hLibrary != nullptr) {
    if (path == m_strPath) return true;
    MsgLogError(kTag, "You must free the tsp library before load another.");
    return false;
  }
  // RTLD_NOW resolves all the library's symbols here, so a missing dependency fails the load
  // rather than a later driver call.
  void* library = dlopen(path.c_str(), RTLD_NOW);
  if (library == nullptr) {
    MsgLogError(kTag, "dlopen(%s) failed. [%s]", path.c_str(), dlerror());
    return false;
  }
  // Only TSPGetLibInfo is required; the environment-root export is optional.
  auto getLibInfo = reinterpret_cast<TSP_GetLibInfo_t>(dlsym(library, TSP_EXPORT_GET_LIB_INFO));
  auto setEnvRoot = reinterpret_cast<TSP_SetEnvRoot_t>(dlsym(library, TSP_EXPORT_SET_ENV_ROOT));
  if (getLibInfo == nullptr) {
    MsgLogError(kTag, "dlsym() failed. [%s]", dlerror());
    dlclose(library);
    return false;
  }
  // The root is handed over before TSPGetLibInfo runs, so the library already has it when it
  // reports its table and information.
  if (setEnvRoot != nullptr) setEnvRoot(CqvEnvOp::GetInstance()->GetEnvRoot());
  _TSP_FUNCTION_LIST* functions = nullptr;
  _TSP_LIB_INFO* info = nullptr;
  // A success code with a null table still counts as failure, since every later call goes through
  // the table.
  if (getLibInfo(&functions, &info) != TSPR_OK || functions == nullptr) {
    MsgLogError(kTag, "TSPGetLibInfo() call failed!");
    dlclose(library);
    return false;
  }
  // Members are set only after every check has passed, so a failed Load leaves the binding as it
  // was.
  m_hLibrary = library;
  m_pFunctions = functions;
  m_pLibInfo = info;
  m_strPath = path;
  // A failed version query is only logged; the library stays loaded and Load still returns true.
  if (m_pFunctions->TSPGetVersion == nullptr ||
      m_pFunctions->TSPGetVersion(TSP_GET_VER_TSP, m_Version) != TSPR_OK)
    MsgLogError(kTag, "ERR: GetVer(TSP_GET_VER_TSP) failed!");
  return true;
}

bool qvCTsp::Unload() {
  if (m_hLibrary != nullptr) {
    // The table points into the library, so it is cleared together with the handle.
    dlclose(m_hLibrary);
    m_hLibrary = nullptr;
    m_pFunctions = nullptr;
  }
  return true;
}

bool qvCTsp::RemoveLeftoverLocks() {
  if (m_hLibrary == nullptr) return false;
  // Looked up at each call rather than kept from Load; a library without the export makes this
  // return false without calling anything.
  auto removeLeftoverLocks =
      reinterpret_cast<TSP_RemoveLeftoverLocks_t>(dlsym(m_hLibrary, TSP_EXPORT_REMOVE_LEFTOVER_LOCKS));
  if (removeLeftoverLocks == nullptr) return false;
  removeLeftoverLocks();
  return true;
}

TSP_RESULT qvCTsp::Initialize(const char* szReaderName, const uint8_t* pExtra, uint32_t ulExtraLen) {
  if (m_pFunctions == nullptr || m_hLibrary == nullptr || m_pFunctions->TSPInitialize == nullptr)
    return TSPR_INVALID_HANDLE;
  // The driver writes the new device handle into m_hDevice; until it is nonzero, every forwarded
  // call returns TSPR_INVALID_HANDLE.
  return m_pFunctions->TSPInitialize(&m_hDevice, szReaderName, pExtra, ulExtraLen);
}

TSP_RESULT qvCTsp::Finalize() {
  // With no connection this succeeds without reaching the driver, so a second call returns
  // TSPR_OK.
  if (m_hDevice == 0) return TSPR_OK;
  if (m_pFunctions == nullptr || m_pFunctions->TSPFinalize == nullptr) return TSPR_INVALID_HANDLE;
  const TSP_RESULT rc = m_pFunctions->TSPFinalize(m_hDevice);
  // The handle is dropped even when TSPFinalize reports an error, so this code never finalises the
  // same connection twice.
  m_hDevice = 0;
  return rc;
}

TSP_RESULT qvCTsp::GetVersion(uint32_t ulSelector, uint8_t* pVersion) {
  // The entry takes no handle, but the device connection must be open.
  if (m_pFunctions == nullptr || m_hLibrary == nullptr || m_hDevice == 0 ||
      m_pFunctions->TSPGetVersion == nullptr)
    return TSPR_INVALID_HANDLE;
  return m_pFunctions->TSPGetVersion(ulSelector, pVersion);
}

TSP_RESULT qvCTsp::InitRoot(uint8_t ucMode, const uint8_t* pId, uint32_t ulIdLen,
                            const uint8_t* pName, uint32_t ulNameLen) {
  // Each wrapper passes a member pointer into the function table; Forward checks that entry and
  // prepends m_hDevice, so the driver gets the handle followed by the arguments in their declared
  // order.
  return Forward(&_TSP_FUNCTION_LIST::TSPInitRoot, ucMode, pId, ulIdLen, pName, ulNameLen);
}

TSP_RESULT qvCTsp::InitPin(const uint8_t* pSOPin, uint32_t ulSOPinLen, const uint8_t* pUserPin,
                           uint32_t ulUserPinLen) {
  return Forward(&_TSP_FUNCTION_LIST::TSPInitPin, pSOPin, ulSOPinLen, pUserPin, ulUserPinLen);
}

TSP_RESULT qvCTsp::ChangePin(uint32_t ulFlags, const uint8_t* pOldPin, uint32_t ulOldPinLen,
                             const uint8_t* pNewPin, uint32_t ulNewPinLen) {
  return Forward(&_TSP_FUNCTION_LIST::TSPChangePin, ulFlags, pOldPin, ulOldPinLen, pNewPin,
                 ulNewPinLen);
}

TSP_RESULT qvCTsp::VerifyPin(uint32_t ulFlags, const uint8_t* pPin, uint32_t ulPinLen) {
  return Forward(&_TSP_FUNCTION_LIST::TSPVerifyPin, ulFlags, pPin, ulPinLen);
}

TSP_RESULT qvCTsp::GetProperty(TSP_PROPERTY ulPropId, uint8_t* pData, uint32_t* pulDataSize) {
  return Forward(&_TSP_FUNCTION_LIST::TSPGetProperty, ulPropId, pData, pulDataSize);
}

TSP_RESULT qvCTsp::SetProperty(TSP_PROPERTY ulPropId, const uint8_t* pData, uint32_t ulDataLen) {
  return Forward(&_TSP_FUNCTION_LIST::TSPSetProperty, ulPropId, pData, ulDataLen);
}

TSP_RESULT qvCTsp::LockToken() { return Forward(&_TSP_FUNCTION_LIST::TSPLockToken); }

TSP_RESULT qvCTsp::UnlockToken() { return Forward(&_TSP_FUNCTION_LIST::TSPUnlockToken); }

TSP_RESULT qvCTsp::CreatePKIApp(uint8_t ucParam1, uint8_t ucParam2, uint32_t ulParam1,
                                uint32_t ulParam2, uint32_t ulLenA, uint32_t ulLenB,
                                uint32_t ulLenC, const uint8_t* pA, const uint8_t* pB,
                                const uint8_t* pC) {
  return Forward(&_TSP_FUNCTION_LIST::TSPCreatePKIApp, ucParam1, ucParam2, ulParam1, ulParam2,
                 ulLenA, ulLenB, ulLenC, pA, pB, pC);
}

TSP_RESULT qvCTsp::CreatePKIAppEnd() { return Forward(&_TSP_FUNCTION_LIST::TSPCreatePKIAppEnd); }

TSP_RESULT qvCTsp::ChangeToPKIApp() { return Forward(&_TSP_FUNCTION_LIST::TSPChangeToPKIApp); }

TSP_RESULT qvCTsp::OpenFile(uint8_t ucFileIndex, _TSP_FILE_INFO* pFileInfo) {
  return Forward(&_TSP_FUNCTION_LIST::TSPOpenFile, ucFileIndex, pFileInfo);
}

TSP_RESULT qvCTsp::ReadBinary(uint32_t ulOffset, uint32_t* pulLen, uint8_t* pData) {
  return Forward(&_TSP_FUNCTION_LIST::TSPReadBinary, ulOffset, pulLen, pData);
}

TSP_RESULT qvCTsp::WriteBinary(uint32_t ulOffset, uint32_t* pulLen, const uint8_t* pData) {
  return Forward(&_TSP_FUNCTION_LIST::TSPWriteBinary, ulOffset, pulLen, pData);
}

TSP_RESULT qvCTsp::GenRandom(uint32_t* pulLen, uint8_t* pData) {
  return Forward(&_TSP_FUNCTION_LIST::TSPGenRandom, pulLen, pData);
}

TSP_RESULT qvCTsp::Encrypt(uint32_t ulKeyIndex, uint32_t ulMechanism, const uint8_t* pIn,
                           uint32_t ulInLen, uint8_t* pOut, uint32_t* pulOutLen) {
  return Forward(&_TSP_FUNCTION_LIST::TSPEncrypt, ulKeyIndex, ulMechanism, pIn, ulInLen, pOut,
                 pulOutLen);
}

TSP_RESULT qvCTsp::Decrypt(uint32_t ulKeyIndex, uint32_t ulPadType, const uint8_t* pIn,
                           uint32_t ulInLen, uint8_t* pOut, uint32_t* pulOutLen) {
  return Forward(&_TSP_FUNCTION_LIST::TSPDecrypt, ulKeyIndex, ulPadType, pIn, ulInLen, pOut,
                 pulOutLen);
}

TSP_RESULT qvCTsp::Sign(uint32_t ulKeyIndex, uint32_t ulPadType, const uint8_t* pIn,
                        uint32_t ulInLen, uint8_t* pOut, uint32_t* pulOutLen) {
  return Forward(&_TSP_FUNCTION_LIST::TSPSign, ulKeyIndex, ulPadType, pIn, ulInLen, pOut,
                 pulOutLen);
}

TSP_RESULT qvCTsp::Verify(uint32_t ulKeyIndex, uint32_t ulMechanism, const uint8_t* pData,
                          uint32_t ulDataLen, const uint8_t* pSignature, uint32_t ulSignatureLen) {
  return Forward(&_TSP_FUNCTION_LIST::TSPVerify, ulKeyIndex, ulMechanism, pData, ulDataLen,
                 pSignature, ulSignatureLen);
}

TSP_RESULT qvCTsp::GenKeyPair(_TSP_KEY_PAIR_INDEX index, _TSP_PUBLIC_KEY* pPublicKey) {
  // The key-pair index is packed into one value, and the last argument is a null pointer cast to
  // void* so that Forward deduces void* rather than std::nullptr_t.
  return Forward(&_TSP_FUNCTION_LIST::TSPGenKeyPair, TSPPackKeyPairIndex(index), pPublicKey,
                 static_cast<void*>(nullptr));
}

TSP_RESULT qvCTsp::ReadKey(uint32_t ulKeyIndex, uint32_t ulKeyType, _TSP_PUBLIC_KEY* pKey) {
  return Forward(&_TSP_FUNCTION_LIST::TSPReadKey, ulKeyIndex, ulKeyType, pKey);
}

TSP_RESULT qvCTsp::WriteKey(uint32_t ulKeyIndex, uint32_t ulKeyType, const void* pKey) {
  return Forward(&_TSP_FUNCTION_LIST::TSPWriteKey, ulKeyIndex, ulKeyType, pKey);
}

TSP_RESULT qvCTsp::DirectCmd(const uint8_t* pCommand, uint32_t ulCommandLen, uint8_t* pResponse,
                             uint32_t* pulResponseLen) {
  // The command and response buffers reach the driver as given; this wrapper checks no length.
  return Forward(&_TSP_FUNCTION_LIST::TSPDirectCmd, pCommand, ulCommandLen, pResponse,
                 pulResponseLen);
}

TSP_RESULT qvCTsp::ExtraCmd(uint32_t ulCommand, const uint8_t* pIn, uint32_t ulInLen,
                            uint8_t* pOut, uint32_t* pulOutLen) {
  // ExtraCmd forwards ulCommand and both buffers untouched; the driver alone gives each command
  // number its meaning.
  return Forward(&_TSP_FUNCTION_LIST::TSPExtraCmd, ulCommand, pIn, ulInLen, pOut, pulOutLen);
}
