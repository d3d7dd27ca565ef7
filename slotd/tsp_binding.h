#pragma once

#include <cstdint>
#include <string>

#include "library_interfaces/tsp_interface.h"

// The binding of one token driver library: loads it, hands it the
// environment root, takes its function table and library information, and
// forwards every driver call through the table with the device handle that
// TSPInitialize returned. Without a library, table or device handle every
// forwarding operation answers TSPR_INVALID_HANDLE without calling anything.
class qvCTsp {
 public:
  qvCTsp() = default;
  // Ends an open device connection and closes the library.
  virtual ~qvCTsp();
  qvCTsp(const qvCTsp&) = delete;
  qvCTsp& operator=(const qvCTsp&) = delete;

  // True when the library at `path` is now (or already) loaded; a binding
  // holds one library at a time, so another path is refused while loaded.
  bool Load(const std::string& path);
  // Closes the library; keeps the path and the device handle.
  bool Unload();
  const _TSP_LIB_INFO* GetLibInfo() const { return m_pLibInfo; }
  // Has the loaded library remove what an earlier run of it left in the
  // system (its optional export TSPRemoveLeftoverLocks); false when it has
  // no such export or none is loaded.
  bool RemoveLeftoverLocks();
  const std::string& GetPath() const { return m_strPath; }

  // Opens the device connection for the token the reader reports.
  TSP_RESULT Initialize(const char* szReaderName, const uint8_t* pExtra, uint32_t ulExtraLen);
  // Ends the device connection (0 when there is none).
  TSP_RESULT Finalize();

  TSP_RESULT GetVersion(uint32_t ulSelector, uint8_t* pVersion);
  TSP_RESULT InitRoot(uint8_t ucMode, const uint8_t* pId, uint32_t ulIdLen, const uint8_t* pName,
                      uint32_t ulNameLen);
  TSP_RESULT InitPin(const uint8_t* pSOPin, uint32_t ulSOPinLen, const uint8_t* pUserPin,
                     uint32_t ulUserPinLen);
  TSP_RESULT ChangePin(uint32_t ulFlags, const uint8_t* pOldPin, uint32_t ulOldPinLen,
                       const uint8_t* pNewPin, uint32_t ulNewPinLen);
  TSP_RESULT VerifyPin(uint32_t ulFlags, const uint8_t* pPin, uint32_t ulPinLen);
  TSP_RESULT GetProperty(TSP_PROPERTY ulPropId, uint8_t* pData, uint32_t* pulDataSize);
  TSP_RESULT SetProperty(TSP_PROPERTY ulPropId, const uint8_t* pData, uint32_t ulDataLen);
  TSP_RESULT LockToken();
  TSP_RESULT UnlockToken();
  TSP_RESULT CreatePKIApp(uint8_t ucParam1, uint8_t ucParam2, uint32_t ulParam1, uint32_t ulParam2,
                          uint32_t ulLenA, uint32_t ulLenB, uint32_t ulLenC, const uint8_t* pA,
                          const uint8_t* pB, const uint8_t* pC);
  TSP_RESULT CreatePKIAppEnd();
  TSP_RESULT ChangeToPKIApp();
  TSP_RESULT OpenFile(uint8_t ucFileIndex, _TSP_FILE_INFO* pFileInfo);
  TSP_RESULT ReadBinary(uint32_t ulOffset, uint32_t* pulLen, uint8_t* pData);
  TSP_RESULT WriteBinary(uint32_t ulOffset, uint32_t* pulLen, const uint8_t* pData);
  TSP_RESULT GenRandom(uint32_t* pulLen, uint8_t* pData);
  TSP_RESULT Encrypt(uint32_t ulKeyIndex, uint32_t ulMechanism, const uint8_t* pIn, uint32_t ulInLen,
                     uint8_t* pOut, uint32_t* pulOutLen);
  TSP_RESULT Decrypt(uint32_t ulKeyIndex, uint32_t ulPadType, const uint8_t* pIn, uint32_t ulInLen,
                     uint8_t* pOut, uint32_t* pulOutLen);
  TSP_RESULT Sign(uint32_t ulKeyIndex, uint32_t ulPadType, const uint8_t* pIn, uint32_t ulInLen,
                  uint8_t* pOut, uint32_t* pulOutLen);
  TSP_RESULT Verify(uint32_t ulKeyIndex, uint32_t ulMechanism, const uint8_t* pData,
                    uint32_t ulDataLen, const uint8_t* pSignature, uint32_t ulSignatureLen);
  TSP_RESULT GenKeyPair(_TSP_KEY_PAIR_INDEX index, _TSP_PUBLIC_KEY* pPublicKey);
  TSP_RESULT ReadKey(uint32_t ulKeyIndex, uint32_t ulKeyType, _TSP_PUBLIC_KEY* pKey);
  TSP_RESULT WriteKey(uint32_t ulKeyIndex, uint32_t ulKeyType, const void* pKey);
  TSP_RESULT DirectCmd(const uint8_t* pCommand, uint32_t ulCommandLen, uint8_t* pResponse,
                       uint32_t* pulResponseLen);
  TSP_RESULT ExtraCmd(uint32_t ulCommand, const uint8_t* pIn, uint32_t ulInLen, uint8_t* pOut,
                      uint32_t* pulOutLen);

 private:
  // Calls one table entry with the device handle first.
  template <typename Entry, typename... Args>
  TSP_RESULT Forward(Entry _TSP_FUNCTION_LIST::*entry, Args... args) {
    if (m_pFunctions == nullptr || m_hLibrary == nullptr || m_hDevice == 0 ||
        m_pFunctions->*entry == nullptr)
      return TSPR_INVALID_HANDLE;
    return (m_pFunctions->*entry)(m_hDevice, args...);
  }

  void* m_hLibrary = nullptr;
  std::string m_strPath;
  _TSP_FUNCTION_LIST* m_pFunctions = nullptr;
  _TSP_LIB_INFO* m_pLibInfo = nullptr;
  TSP_HANDLE m_hDevice = 0;
  uint8_t m_Version[2] = {0, 0};
};
