/* The module's extension interface for management tools: besides the PKCS#11
 * functions, qvp11v211.so exports E_GetAuxFunctionList, which hands out a
 * table of management functions working on the same library context, slots
 * and tokens as the PKCS#11 calls of the process. Natural C structs in the
 * fixed field order; usable from C and C++.
 *
 * Every function returns a CK_RV. Apart from E_SetNotifyCallback and
 * E_IsIdleTimeoutExpired, each needs C_Initialize first
 * (CKR_CRYPTOKI_NOT_INITIALIZED) and a slot ID of C_GetSlotList
 * (CKR_SLOT_ID_INVALID), and runs under the slot's transaction, serialised
 * with every other call on the slot in every process. A function that works
 * on the token answers CKR_TOKEN_NOT_PRESENT without one; where it selects
 * the token's PKI application, a token found gone leaves the slot empty
 * (with a slot event) and any other selection failure gives
 * CKR_TOKEN_NOT_RECOGNIZED. */
#ifndef QV_EXTENSION_INTERFACE_H
#define QV_EXTENSION_INTERFACE_H

#include <stdint.h>

#include <p11-kit/pkcs11.h>

#include "qvp11/init_token_pri_param.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUX_FUNCTION_LIST_MAJOR 1
#define AUX_FUNCTION_LIST_MINOR 0
/* Entries the table has room for; the ones past E_IsIdleTimeoutExpired are null. */
#define AUX_FUNCTION_LIST_ENTRIES 20

/* Results of the container functions beyond PKCS#11's: a container of that
 * name exists already; no container of that name exists. */
#define AUX_CKR_CONTAINER_EXISTS 0x8043544EUL
#define AUX_CKR_CONTAINER_NOT_FOUND 0x8043544FUL

/* Event codes the notification callback receives. */
#define AUX_EVENT_SO_PIN_CHANGED 1u
#define AUX_EVENT_USER_PIN_CHANGED 2u
#define AUX_EVENT_USER_PIN_INITIALIZED 3u
#define AUX_EVENT_CERT_CREATED 9u
#define AUX_EVENT_CERT_DELETED 10u
#define AUX_EVENT_TOKEN_LABEL_CHANGED 11u
#define AUX_EVENT_USER_PIN_LOCKED 12u
#define AUX_EVENT_SO_PIN_LOCKED 13u
#define AUX_EVENT_TOKEN_INITIALIZED 0x100Cu

/* The application's event callback: the slot ID and a pointer to the event
 * code (AUX_EVENT_*), for a change this or another process made to the
 * slot's token. It runs on the module's notification thread, after the
 * module has applied the change and outside its locks, so it may call the
 * module; its result is not looked at. */
typedef CK_RV (*AUX_NOTIFY_CALLBACK)(CK_SLOT_ID slotID, uint32_t* pulEvent);


typedef struct AUX_FUNCTION_LIST {
  uint8_t ucMajorVersion;   /* AUX_FUNCTION_LIST_MAJOR */
  uint8_t ucMinorVersion;   /* AUX_FUNCTION_LIST_MINOR */
  uint16_t usReserved;      /* 0 */
  uint32_t ulEntryCount;    /* AUX_FUNCTION_LIST_ENTRIES */

  /* A command APDU sent to the token as it is, without selecting the PKI
   * application and without a login. The result is the daemon's reply code
   * as it is (0 success). With pResponse null, or *pulResponseLen 0, the
   * command still runs and *pulResponseLen becomes the response's length;
   * a response longer than *pulResponseLen gives CKR_BUFFER_TOO_SMALL with
   * the length needed. pCommand may be null only with ulCommandLen 0, and
   * the request (ulCommandLen and 8 bytes) is at most 1 MiB, the longest the
   * module sends (CKR_ARGUMENTS_BAD otherwise). */
  CK_RV (*E_DirectCommand)(CK_SLOT_ID slotID, CK_BYTE_PTR pCommand, CK_ULONG ulCommandLen, CK_BYTE_PTR pResponse,
                           CK_ULONG_PTR pulResponseLen);
  /* A driver-specific command with a 32-bit code and data, after selecting
   * the PKI application; arguments and results as for E_DirectCommand. */
  CK_RV (*E_ExtraCommand)(CK_SLOT_ID slotID, CK_ULONG ulCode, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pResponse, CK_ULONG_PTR pulResponseLen);
  /* Writes the 32-byte label (blank padded, not NUL terminated) to the token
   * and tells the other processes (AUX_EVENT_TOKEN_LABEL_CHANGED). The three
   * reserved arguments are not read. A null label gives CKR_ARGUMENTS_BAD
   * before anything else is checked. */
  CK_RV (*E_SetTokenLabel)(CK_SLOT_ID slotID, CK_ULONG ulReserved1, CK_ULONG ulReserved2, CK_ULONG ulReserved3,
                           CK_UTF8CHAR_PTR pLabel);
  /* Formats the token's private area (and, for a mode above 1, creates its
   * PKI application) as pParam says, asking for no PIN. CKR_ARGUMENTS_BAD
   * for a null pParam (checked before the slot), a null block with a
   * non-zero length, a token name over 32 bytes or blocks too long for one
   * request; CKR_GENERAL_ERROR when the token's driver refuses. After a
   * success this process's sessions, objects and login on the slot are gone
   * and every process hears AUX_EVENT_TOKEN_INITIALIZED. */
  CK_RV (*E_InitTokenPrivate)(CK_SLOT_ID slotID, INIT_TOKEN_PRI_PARAM* pParam);
  /* The names of the token's key containers, each followed by a NUL, then a
   * final NUL; a null pBuffer or a short one reports the length needed
   * (short: CKR_BUFFER_TOO_SMALL); a null pulLength is CKR_ARGUMENTS_BAD. A
   * token without container records lists one default container per token
   * object with a CKA_ID (the private ones while the user is logged in):
   * the SHA-1 of the identifier as 40 upper-case hexadecimal digits. */
  CK_RV (*E_ListContainers)(CK_SLOT_ID slotID, CK_BYTE_PTR pBuffer, CK_ULONG_PTR pulLength);
  /* A new container of that name (1 to 260 bytes and a NUL) holding
   * nothing, or AUX_CKR_CONTAINER_EXISTS. A null name, an empty one or a
   * longer one is CKR_ARGUMENTS_BAD. */
  CK_RV (*E_CreateContainer)(CK_SLOT_ID slotID, const char* pszName);
  /* Removes the named container, whatever objects still name it, or
   * AUX_CKR_CONTAINER_NOT_FOUND; names as for E_CreateContainer. */
  CK_RV (*E_DeleteContainer)(CK_SLOT_ID slotID, const char* pszName);
  /* The token's 8-byte PIN information (tries left and PIN flags), after
   * selecting the PKI application. */
  CK_RV (*E_GetPinInfo)(CK_SLOT_ID slotID, CK_BYTE_PTR pInfo);
  /* The two parts of the token's identity, each into its own buffer: a null
   * buffer learns its part's length, a short one gets CKR_BUFFER_TOO_SMALL
   * and the length while the other part is still served. */
  CK_RV (*E_GetTokenIdInfo)(CK_SLOT_ID slotID, CK_BYTE_PTR pPart1, CK_ULONG_PTR pulPart1Len, CK_BYTE_PTR pPart2,
                            CK_ULONG_PTR pulPart2Len);
  /* Sets the process's one event callback (null: none); needs no
   * C_Initialize and always succeeds. */
  CK_RV (*E_SetNotifyCallback)(AUX_NOTIFY_CALLBACK pfnCallback);
  /* Writes the idle timeout of logins on the token, in minutes (the low
   * byte of ulMinutes; 0 switches it off), shared by every process; the
   * other processes are told. CKR_FUNCTION_FAILED when it cannot be
   * written. */
  CK_RV (*E_SetIdleTimeout)(CK_SLOT_ID slotID, CK_ULONG ulMinutes);
  /* The idle timeout in minutes (0: none) into *pMinutes. */
  CK_RV (*E_GetIdleTimeout)(CK_SLOT_ID slotID, CK_BYTE_PTR pMinutes);
  /* CKR_OK when the slot's login has been idle longer than the timeout;
   * CKR_GENERAL_ERROR when it has not, nobody is logged in, no timeout is
   * set or the slot has no token. Needs no C_Initialize; logs nobody out
   * (the next call on the token does). */
  CK_RV (*E_IsIdleTimeoutExpired)(CK_SLOT_ID slotID);

  void (*pfnReserved[AUX_FUNCTION_LIST_ENTRIES - 13])(void); /* null */
} AUX_FUNCTION_LIST;

/* The module's one table, constant while the module is loaded, into
 * *ppList; CKR_ARGUMENTS_BAD for a null ppList. Needs no C_Initialize. */
CK_RV E_GetAuxFunctionList(AUX_FUNCTION_LIST** ppList);

#ifdef __cplusplus
}
#endif

#endif /* QV_EXTENSION_INTERFACE_H */
