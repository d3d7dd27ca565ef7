/* Compiled as C: the extension header is usable from C, with the table laid
 * out as the module lays it out. */
#include "p11/api/tests/extension_c_client.h"

#include <stddef.h>

_Static_assert(offsetof(AUX_FUNCTION_LIST, E_DirectCommand) == 8, "the first entry follows the head");
_Static_assert(offsetof(AUX_FUNCTION_LIST, E_IsIdleTimeoutExpired) == 8 + 12 * sizeof(void*), "entry 12");
_Static_assert(sizeof(AUX_FUNCTION_LIST) == 8 + AUX_FUNCTION_LIST_ENTRIES * sizeof(void*), "twenty entries");

CK_RV ReadIdleTimeoutFromC(CK_SLOT_ID slotID, CK_BYTE* pMinutes) {
  AUX_FUNCTION_LIST* pList = NULL;
  const CK_RV rv = E_GetAuxFunctionList(&pList);
  if (rv != CKR_OK) return rv;
  return pList->E_GetIdleTimeout(slotID, pMinutes);
}
