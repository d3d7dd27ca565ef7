/* A management tool written in C, reduced to one call: it takes the module's
 * extension table and reads a slot's idle timeout through it. */
#ifndef QV_EXTENSION_C_CLIENT_H
#define QV_EXTENSION_C_CLIENT_H

#include "qvp11/extension_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* E_GetIdleTimeout through the table, or the table's own failure. */
CK_RV ReadIdleTimeoutFromC(CK_SLOT_ID slotID, CK_BYTE* pMinutes);

#ifdef __cplusplus
}
#endif

#endif /* QV_EXTENSION_C_CLIENT_H */
