// The 31 entries of the function table.
#include "tsp/tsp_entries.h"

// ------------------------------------------------------------ fixed answers

TSP_RESULT TSPGetVersion(uint32_t ulSelector, uint8_t* pVersion) {
  if (pVersion == nullptr || ulSelector > TSP_GET_VER_TSP) return TSPR_INVALID_PARAM;
  pVersion[0] = 1;
  pVersion[1] = 0;
  return TSPR_OK;
}

TSP_RESULT TSPInitRoot(TSP_HANDLE, uint8_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return TSPR_NOT_SUPPORTED;
}

TSP_RESULT TSPResetStatus(TSP_HANDLE, uint32_t) { return TSPR_NOT_SUPPORTED; }

TSP_RESULT TSPCreatePKIApp(TSP_HANDLE, uint8_t, uint8_t, uint32_t, uint32_t, uint32_t, uint32_t,
                           uint32_t, const uint8_t*, const uint8_t*, const uint8_t*) {
  return TSPR_NOT_SUPPORTED;
}

TSP_RESULT TSPCreateFile(TSP_HANDLE, uint8_t, uint32_t, uint32_t) { return TSPR_NOT_SUPPORTED; }

TSP_RESULT TSPCreatePKIAppEnd(TSP_HANDLE) { return TSPR_NOT_SUPPORTED; }

TSP_RESULT TSPVerify(TSP_HANDLE, uint32_t, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                     uint32_t) {
  return TSPR_NOT_SUPPORTED;
}

TSP_RESULT TSPGenKey(TSP_HANDLE, uint32_t, uint32_t, uint32_t) { return TSPR_NOT_SUPPORTED; }

// ------------------------------------------- entries not yet built (answer 1)

TSP_RESULT TSPInitialize(TSP_HANDLE*, const char*, const uint8_t*, uint32_t) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPFinalize(TSP_HANDLE) { return TSPR_NOT_SUPPORTED; }
TSP_RESULT TSPInitPin(TSP_HANDLE, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPChangePin(TSP_HANDLE, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                        uint32_t) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPVerifyPin(TSP_HANDLE, uint32_t, const uint8_t*, uint32_t) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPGetProperty(TSP_HANDLE, TSP_PROPERTY, uint8_t*, uint32_t*) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPSetProperty(TSP_HANDLE, TSP_PROPERTY, const uint8_t*, uint32_t) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPLockToken(TSP_HANDLE) { return TSPR_NOT_SUPPORTED; }
TSP_RESULT TSPUnlockToken(TSP_HANDLE) { return TSPR_NOT_SUPPORTED; }
TSP_RESULT TSPChangeToPKIApp(TSP_HANDLE) { return TSPR_NOT_SUPPORTED; }
TSP_RESULT TSPOpenFile(TSP_HANDLE, uint8_t, _TSP_FILE_INFO*) { return TSPR_NOT_SUPPORTED; }
TSP_RESULT TSPReadBinary(TSP_HANDLE, uint32_t, uint32_t*, uint8_t*) { return TSPR_NOT_SUPPORTED; }
TSP_RESULT TSPWriteBinary(TSP_HANDLE, uint32_t, uint32_t*, const uint8_t*) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPGenRandom(TSP_HANDLE, uint32_t*, uint8_t*) { return TSPR_NOT_SUPPORTED; }
TSP_RESULT TSPEncrypt(TSP_HANDLE, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                      uint32_t*) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPDecrypt(TSP_HANDLE, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                      uint32_t*) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPSign(TSP_HANDLE, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPGenKeyPair(TSP_HANDLE, uint32_t, _TSP_PUBLIC_KEY*, void*) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPReadKey(TSP_HANDLE, uint32_t, uint32_t, _TSP_PUBLIC_KEY*) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPWriteKey(TSP_HANDLE, uint32_t, uint32_t, const void*) { return TSPR_NOT_SUPPORTED; }
TSP_RESULT TSPDirectCmd(TSP_HANDLE, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return TSPR_NOT_SUPPORTED;
}
TSP_RESULT TSPExtraCmd(TSP_HANDLE, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return TSPR_NOT_SUPPORTED;
}
