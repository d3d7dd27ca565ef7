// The exports that concern the library rather than one token: TSPGetLibInfo
// and TSPSetEnvRoot (the library's description, its token type, its function
// table, and the environment root it works under), and TSPRemoveLeftoverLocks
// (what an earlier run left in the system).
#include <cstring>

#include "kx31/kx31_token.h"
#include "runtime/c_boundary.h"
#include "tsp/device_lock.h"
#include "tsp/driver_log.h"
#include "tsp/driver_settings.h"
#include "tsp/tsp_entries.h"

namespace {

constexpr _TSP_TOKEN_TYPE_INFO MakeTokenType() {
  _TSP_TOKEN_TYPE_INFO type{};
  const char model[] = "Okyra7400_KX31";
  for (size_t i = 0; i + 1 < sizeof model; ++i) type.szModelName[i] = model[i];
  type.ulATRLen = KX31_ATR_FORM_LEN;
  for (uint32_t i = 0; i < KX31_ATR_FORM_LEN; ++i) {
    const uint8_t formByte = i == 0 ? 0x00 : KX31_ATR[i - 1];
    type.ATRMask[i] = KX31_ATR_FORM_MASK[i];
    type.ATR[i] = formByte & KX31_ATR_FORM_MASK[i];
  }
  return type;
}

constexpr _TSP_LIB_INFO MakeLibInfo(_TSP_TOKEN_TYPE_INFO* tokenTypes) {
  _TSP_LIB_INFO info{};
  const char name[] = "Okyra7400KX31 TSP";
  for (size_t i = 0; i + 1 < sizeof name; ++i) info.szLibName[i] = name[i];
  for (size_t i = 0; i < sizeof info.ID; ++i) info.ID[i] = KX31_PROVIDER_ID[i];
  info.ulTokenTypeCount = 1;
  info.pTokenTypes = tokenTypes;
  return info;
}

// Constant-initialised: handing them out never writes, so loading threads and
// slot workers can share them without a lock.
_TSP_TOKEN_TYPE_INFO g_tokenType = MakeTokenType();
_TSP_LIB_INFO g_libInfo = MakeLibInfo(&g_tokenType);
_TSP_FUNCTION_LIST g_functionList = {
    TSPGetLibInfo,     TSPInitialize,      TSPFinalize,    TSPGetVersion,   TSPInitRoot,
    TSPInitPin,        TSPChangePin,       TSPVerifyPin,   TSPGetProperty,  TSPSetProperty,
    TSPLockToken,      TSPUnlockToken,     TSPResetStatus, TSPCreatePKIApp, TSPCreateFile,
    TSPChangeToPKIApp, TSPCreatePKIAppEnd, TSPOpenFile,    TSPReadBinary,   TSPWriteBinary,
    TSPGenRandom,      TSPEncrypt,         TSPDecrypt,     TSPSign,         TSPVerify,
    TSPGenKey,         TSPGenKeyPair,      TSPReadKey,     TSPWriteKey,     TSPDirectCmd,
    TSPExtraCmd,
};

}  // namespace

// Hands out constant records: nothing in it can throw.
TSP_RESULT TSPGetLibInfo(_TSP_FUNCTION_LIST** ppFunctionList, _TSP_LIB_INFO** ppLibInfo) {
  if (ppFunctionList == nullptr || ppLibInfo == nullptr) return TSPR_INVALID_PARAM;
  *ppFunctionList = &g_functionList;
  *ppLibInfo = &g_libInfo;
  return TSPR_OK;
}

void TSPSetEnvRoot(const char* szEnvRoot) {
  CatchAtCBoundary(kTspLogTag, __func__, [szEnvRoot] {
    // A daemon without an environment root passes null: the empty root.
    tsp::SetEnvRoot(szEnvRoot != nullptr ? szEnvRoot : "");
  });
}

void TSPRemoveLeftoverLocks(void) {
  CatchAtCBoundary(kTspLogTag, __func__, [] { RemoveLeftoverDeviceLocks(); });
}
