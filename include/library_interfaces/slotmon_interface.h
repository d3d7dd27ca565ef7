/* The slot-monitor plug-in interface: what a plug-in exports and the records
 * it shares with the daemon. Natural C structs in the fixed field order; the
 * daemon and the plug-ins are built from this one header. */
#ifndef QV_SLOTMON_INTERFACE_H
#define QV_SLOTMON_INTERFACE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SLOTMON_STATE_CHANGED 0x2u  /* event state differs from current state */
#define SLOTMON_STATE_EMPTY 0x10u   /* no token in the reader */
#define SLOTMON_STATE_PRESENT 0x20u /* a token is in the reader */

#define SLOTMON_INFINITE 0xFFFFFFFFu /* wait-for-change time-out meaning none */
#define SLOTMON_MAX_READERS 16       /* readers the daemon takes from one plug-in */
#define SLOTMON_MAX_ATR_LEN 64
#define SLOTMON_READER_PREFIX "KX " /* only readers whose names start so count */

/* One reader as the daemon hands it to pfnWaitForChange. */
typedef struct SLOTMON_READER_STATE {
  const char* szReader;         /* reader name, owned by the daemon */
  uint32_t ulCurrentState;      /* state bits the daemon last handled (daemon) */
  uint32_t ulEventState;        /* the reader's state now (plug-in) */
  uint32_t ulAtrLen;            /* ATR length of the present token (plug-in) */
  uint8_t Atr[SLOTMON_MAX_ATR_LEN]; /* ATR bytes of the present token (plug-in) */
} SLOTMON_READER_STATE;

/* Every entry returns SLOTMON_OK on success, a plug-in's own non-zero code
 * otherwise. */
#define SLOTMON_OK 0u
typedef uint32_t (*SLOTMON_INIT_FN)(uint32_t reserved);
typedef uint32_t (*SLOTMON_FINI_FN)(uint32_t reserved);
/* Two calls: with a null buffer store the size needed in *len; then fill the
 * buffer with NUL-terminated names followed by an empty name. */
typedef uint32_t (*SLOTMON_LIST_READERS_FN)(char* buffer, uint32_t* len);
/* Two calls: with a null buffer store the size n; then the daemon passes n + 1
 * zeroed bytes with *len = n + 1, and the plug-in stores the bytes written.
 * The bytes are the token's device id for its driver. */
typedef uint32_t (*SLOTMON_GET_EXTRA_DATA_FN)(const char* reader, uint8_t* buffer, uint32_t* len);
/* Blocks until some record's state differs from its current state, then sets
 * the event state (with SLOTMON_STATE_CHANGED) and ATR of changed records. */
typedef uint32_t (*SLOTMON_WAIT_FOR_CHANGE_FN)(uint32_t timeout, SLOTMON_READER_STATE* states,
                                               uint32_t count);
/* Makes a pending wait return (and, if none is pending, the next one). */
typedef uint32_t (*SLOTMON_CANCEL_FN)(uint32_t reserved);

typedef struct SLOTMON_FUNCS {
  uint32_t ulReserved; /* not read */
  SLOTMON_INIT_FN pfnInit;
  SLOTMON_FINI_FN pfnFini;
  SLOTMON_LIST_READERS_FN pfnListReaders;
  SLOTMON_GET_EXTRA_DATA_FN pfnGetExtraData;
  SLOTMON_WAIT_FOR_CHANGE_FN pfnWaitForChange;
  SLOTMON_CANCEL_FN pfnCancel;
} SLOTMON_FUNCS;

#define SLOTMON_MODULE_ID_LEN 16

/* The plug-in's description; owned by the plug-in, valid while it is loaded. */
typedef struct SLOTMON_INFO {
  uint16_t usReserved; /* not read */
  /* must equal the _TSP_LIB_INFO ID of the driver whose tokens it reports */
  uint8_t ModuleId[SLOTMON_MODULE_ID_LEN];
  char szModuleName[266]; /* NUL-terminated */
  SLOTMON_FUNCS* pFuncs;
} SLOTMON_INFO;

/* Exports of a plug-in: "dllGetInfo" (required) stores the address of its
 * SLOTMON_INFO and returns 0; "TSPSetEnvRoot" (optional) receives the daemon's
 * environment root before pfnInit. */
typedef uint32_t (*SLOTMON_GET_INFO_FN)(SLOTMON_INFO** info);
typedef void (*SLOTMON_SET_ENV_ROOT_FN)(const char* root);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SLOTMON_READER_STATE) == 80, "reader state layout");
static_assert(offsetof(SLOTMON_INFO, szModuleName) == 18, "plug-in info layout");
static_assert(offsetof(SLOTMON_INFO, pFuncs) == 284, "plug-in info layout");
#endif

#ifdef __cplusplus
}
#endif

#endif
