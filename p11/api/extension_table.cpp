// The extension table E_GetAuxFunctionList hands out, and its entries. Each
// entry passes its arguments to its twin (twins.h) through Exported
// (entry_call.h), as the exported C_ functions do; the entries are reached
// only through the table. The table is constant from load to unload: every
// caller gets the same one, never rewritten while others read it.
#include <cstddef>

#include "p11/api/entry_call.h"
#include "p11/api/twins.h"

namespace {

// C language linkage, as the table's C function pointers have; internal,
// since only the table names them.
extern "C" {

static CK_RV E_DirectCommand(CK_SLOT_ID slotID, CK_BYTE_PTR pCommand, CK_ULONG ulCommandLen, CK_BYTE_PTR pResponse,
                             CK_ULONG_PTR pulResponseLen) {
  return ExportedExtension("E_DirectCommand",
                  [&] { return I_E_DirectCommand(slotID, pCommand, ulCommandLen, pResponse, pulResponseLen); });
}

static CK_RV E_ExtraCommand(CK_SLOT_ID slotID, CK_ULONG ulCode, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pResponse, CK_ULONG_PTR pulResponseLen) {
  return ExportedExtension("E_ExtraCommand",
                  [&] { return I_E_ExtraCommand(slotID, ulCode, pData, ulDataLen, pResponse, pulResponseLen); });
}

static CK_RV E_SetTokenLabel(CK_SLOT_ID slotID, CK_ULONG, CK_ULONG, CK_ULONG, CK_UTF8CHAR_PTR pLabel) {
  return ExportedExtension("E_SetTokenLabel", [&] { return I_E_SetTokenLabel(slotID, pLabel); });
}

static CK_RV E_InitTokenPrivate(CK_SLOT_ID slotID, INIT_TOKEN_PRI_PARAM* pParam) {
  return ExportedExtension("E_InitTokenPrivate", [&] { return I_E_InitTokenPrivate(slotID, pParam); });
}

static CK_RV E_ListContainers(CK_SLOT_ID slotID, CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength) {
  return ExportedExtension("E_ListContainers", [&] { return I_E_ListContainers(slotID, pBuffer, pulLength); });
}

static CK_RV E_CreateContainer(CK_SLOT_ID slotID, const char* pszName) {
  return ExportedExtension("E_CreateContainer", [&] { return I_E_CreateContainer(slotID, pszName); });
}

static CK_RV E_DeleteContainer(CK_SLOT_ID slotID, const char* pszName) {
  return ExportedExtension("E_DeleteContainer", [&] { return I_E_DeleteContainer(slotID, pszName); });
}

static CK_RV E_GetPinInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pInfo) {
  return ExportedExtension("E_GetPinInfo", [&] { return I_E_GetPinInfo(slotID, pInfo); });
}

static CK_RV E_GetTokenIdInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pPart1, CK_ULONG_PTR pulPart1Len, CK_BYTE_PTR pPart2,
                              CK_ULONG_PTR pulPart2Len) {
  return ExportedExtension("E_GetTokenIdInfo",
                  [&] { return I_E_GetTokenIdInfo(slotID, pPart1, pulPart1Len, pPart2, pulPart2Len); });
}

static CK_RV E_SetNotifyCallback(AUX_NOTIFY_CALLBACK pfnCallback) {
  return ExportedExtension("E_SetNotifyCallback", [&] { return I_E_SetNotifyCallback(pfnCallback); });
}

static CK_RV E_SetIdleTimeout(CK_SLOT_ID slotID, CK_ULONG ulMinutes) {
  return ExportedExtension("E_SetIdleTimeout", [&] { return I_E_SetIdleTimeout(slotID, ulMinutes); });
}

static CK_RV E_GetIdleTimeout(CK_SLOT_ID slotID, CK_BYTE_PTR pMinutes) {
  return ExportedExtension("E_GetIdleTimeout", [&] { return I_E_GetIdleTimeout(slotID, pMinutes); });
}

// "Not expired" is its everyday answer, not logged.
static CK_RV E_IsIdleTimeoutExpired(CK_SLOT_ID slotID) {
  return ExportedExtension("E_IsIdleTimeoutExpired", [&] { return I_E_IsIdleTimeoutExpired(slotID); }, CKR_GENERAL_ERROR);
}

}  // extern "C"

AUX_FUNCTION_LIST g_AuxFunctionList = {
    AUX_FUNCTION_LIST_MAJOR,
    AUX_FUNCTION_LIST_MINOR,
    0,
    AUX_FUNCTION_LIST_ENTRIES,
    E_DirectCommand,
    E_ExtraCommand,
    E_SetTokenLabel,
    E_InitTokenPrivate,
    E_ListContainers,
    E_CreateContainer,
    E_DeleteContainer,
    E_GetPinInfo,
    E_GetTokenIdInfo,
    E_SetNotifyCallback,
    E_SetIdleTimeout,
    E_GetIdleTimeout,
    E_IsIdleTimeoutExpired,
    {},
};

// The twenty entries follow the 8-byte head, one pointer each.
static_assert(offsetof(AUX_FUNCTION_LIST, E_DirectCommand) == 8, "the first entry follows the head");
static_assert(offsetof(AUX_FUNCTION_LIST, pfnReserved) == 8 + 13 * sizeof(void*), "thirteen entries in use");
static_assert(sizeof(AUX_FUNCTION_LIST) == 8 + AUX_FUNCTION_LIST_ENTRIES * sizeof(void*), "twenty entries");

}  // namespace

CK_RV I_E_GetAuxFunctionList(AUX_FUNCTION_LIST** ppList) {
  if (ppList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppList = &g_AuxFunctionList;
  return CKR_OK;
}
