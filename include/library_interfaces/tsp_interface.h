// The contract between the slot daemon and a token driver library (a TSP):
// the two exports, the 31-entry function table, the records that pass through
// it, the result codes and the property ids.
//
// Records marked "wire" travel byte for byte inside the daemon's IPC replies
// to the PKCS#11 module; they are packed, fixed width and checked below.
// The other records live in memory only and are natural C structs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- scalars

// Result of every entry: 0 is success, see the TSPR_ codes.
typedef uint32_t TSP_RESULT;
// Property id of TSPGetProperty / TSPSetProperty, see the TSP_PROP_ ids.
typedef uint32_t TSP_PROPERTY;
// Opaque token handle returned by TSPInitialize; pointer-sized.
typedef uintptr_t TSP_HANDLE;

enum : TSP_RESULT {
  TSPR_OK = 0,
  TSPR_NOT_SUPPORTED = 1,
  TSPR_BUFFER_TOO_SMALL = 2,
  TSPR_INVALID_PARAM = 4,
  TSPR_DEVICE_ERROR = 5,
  TSPR_NO_MEMORY = 6,
  TSPR_TOKEN_NOT_PRESENT = 8,
  TSPR_ATR_ERROR = 9,
  TSPR_PIN_INVALID = 19,
  TSPR_PIN_INCORRECT = 20,
  TSPR_PIN_LOCKED = 21,
  TSPR_LOCK_FAILED = 22,
  TSPR_OPEN_FILE_FAILED = 32,
  TSPR_READ_FAILED = 33,
  TSPR_WRITE_FAILED = 34,
  TSPR_RANDOM_FAILED = 35,
  TSPR_NOT_IN_PKI_APP = 37,
  TSPR_INVALID_HANDLE = 41,
  TSPR_PAD_TYPE_INVALID = 51,
  TSPR_DATA_LEN_RANGE = 52,
  TSPR_DATA_INVALID = 53,
  TSPR_PAD_FAILED = 54,
  TSPR_KEY_NOT_FOUND = 57,
};

enum : TSP_PROPERTY {
  TSP_PROP_CONST_1 = 1,        // uint32 0x8000
  TSP_PROP_SERIAL = 2,         // 8 bytes
  TSP_PROP_LABEL = 3,          // 32 bytes, blank padded; the only settable id
  TSP_PROP_TOKEN_ID = 4,       // _TSP_TOKEN_ID_INFO
  TSP_PROP_CONST_5 = 5,        // 18 constant bytes
  TSP_PROP_MANUFACTURER = 6,   // 32 bytes, blank padded
  TSP_PROP_PIN_INFO = 7,       // _TSP_PIN_INFO
  TSP_PROP_CONST_8 = 8,        // uint32 1000
  TSP_PROP_CONST_9 = 9,        // uint32 2
  TSP_PROP_MAX_PIN_LEN = 10,   // uint32
  TSP_PROP_MIN_PIN_LEN = 11,   // uint32
  TSP_PROP_MODEL = 12,         // model name without terminator
  TSP_PROP_ALGORITHMS = 13,    // TOKEN_MECH_INFO[]
  TSP_PROP_OEM_ID = 14,        // 4 bytes
  TSP_PROP_COS_VERSION = 17,   // 4 bytes: hi, lo, hi, lo nibble
};

// Version selector of TSPGetVersion that the daemon asks for after loading.
enum : uint32_t { TSP_GET_VER_TSP = 3 };

// Data files of TSPOpenFile.
enum : uint8_t {
  TSP_FILE_INDEX_PUBLIC = 2,
  TSP_FILE_INDEX_PRIVATE = 3,
};

// PIN selector (ulFlags) of TSPVerifyPin and TSPChangePin.
enum : uint32_t {
  TSP_PIN_USER = 0,
  TSP_PIN_SO = 1,
  TSP_PIN_UNBLOCK_USER = 2,  // TSPChangePin only: old = SO PIN, new = user PIN
};

// Key type of TSPReadKey / TSPWriteKey.
enum : uint32_t {
  TSP_KEY_TYPE_RSA_PUBLIC = 1,
  TSP_KEY_TYPE_RSA_PRIVATE = 2,
};

// Padding types of TSPSign / TSPDecrypt: the PKCS#11 mechanism numbers.
enum : uint32_t {
  TSP_PAD_RSA_PKCS = 1,   // CKM_RSA_PKCS
  TSP_PAD_RSA_X509 = 3,   // CKM_RSA_X_509
};

// Bit 0 of _TSP_PIN_INFO::ulPinFlags: the counters still have to be written
// to the card. The other bits are the PKCS#11 token PIN-state flags.
enum : uint32_t { TSP_PIN_FLAG_COUNTERS_DIRTY = 0x1 };

// ------------------------------------------------------------ wire records

#pragma pack(push, 1)

// PIN counters and state (property 7), 8 bytes.
struct _TSP_PIN_INFO {
  uint8_t ucSOMaxTries;
  uint8_t ucSOTriesLeft;
  uint8_t ucUserMaxTries;
  uint8_t ucUserTriesLeft;
  uint32_t ulPinFlags;
};

// Size of the data file that TSPOpenFile selected, 4 bytes.
struct _TSP_FILE_INFO {
  uint32_t ulFileSize;
};

// Token identity (property 4), 130 bytes.
struct _TSP_TOKEN_ID_INFO {
  uint8_t ucIDLen1;
  uint8_t ID1[64];
  uint8_t ucIDLen2;
  uint8_t ID2[64];
};

// One mechanism the token offers (property 13), 16 bytes.
struct TOKEN_MECH_INFO {
  uint32_t ulMechanism;
  uint32_t ulMinKeySize;
  uint32_t ulMaxKeySize;
  uint32_t ulFlags;
};

#pragma pack(pop)

static_assert(sizeof(_TSP_PIN_INFO) == 8, "_TSP_PIN_INFO is 8 bytes on the wire");
static_assert(offsetof(_TSP_PIN_INFO, ucUserTriesLeft) == 3, "_TSP_PIN_INFO layout");
static_assert(offsetof(_TSP_PIN_INFO, ulPinFlags) == 4, "_TSP_PIN_INFO layout");
static_assert(sizeof(_TSP_FILE_INFO) == 4, "_TSP_FILE_INFO is 4 bytes on the wire");
static_assert(sizeof(_TSP_TOKEN_ID_INFO) == 130, "_TSP_TOKEN_ID_INFO is 130 bytes on the wire");
static_assert(offsetof(_TSP_TOKEN_ID_INFO, ID1) == 1, "_TSP_TOKEN_ID_INFO layout");
static_assert(offsetof(_TSP_TOKEN_ID_INFO, ucIDLen2) == 65, "_TSP_TOKEN_ID_INFO layout");
static_assert(offsetof(_TSP_TOKEN_ID_INFO, ID2) == 66, "_TSP_TOKEN_ID_INFO layout");
static_assert(sizeof(TOKEN_MECH_INFO) == 16, "TOKEN_MECH_INFO is 16 bytes on the wire");
static_assert(offsetof(TOKEN_MECH_INFO, ulMinKeySize) == 4, "TOKEN_MECH_INFO layout");
static_assert(offsetof(TOKEN_MECH_INFO, ulMaxKeySize) == 8, "TOKEN_MECH_INFO layout");
static_assert(offsetof(TOKEN_MECH_INFO, ulFlags) == 12, "TOKEN_MECH_INFO layout");

// -------------------------------------------------------- in-memory records

// One supported token type; a token matches when its ATR form agrees with
// ATR in every bit that ATRMask sets, over ulATRLen bytes.
struct _TSP_TOKEN_TYPE_INFO {
  char szModelName[260];
  uint32_t ulATRLen;
  uint8_t ATR[64];
  uint8_t ATRMask[64];
};

// What TSPGetLibInfo describes: name, provider id (equal to the module id of
// the slot-monitor plug-in that reports these tokens) and token types.
struct _TSP_LIB_INFO {
  char szLibName[260];
  uint8_t ID[16];
  uint32_t ulTokenTypeCount;
  _TSP_TOKEN_TYPE_INFO* pTokenTypes;
};

// RSA public key; components most significant byte first. For TSPReadKey the
// lengths are capacities on entry; for TSPGenKeyPair ulNLen is the size in bits.
struct _TSP_PUBLIC_KEY {
  uint32_t ulNLen;
  uint32_t ulELen;
  uint8_t* pN;
  uint8_t* pE;
};

// Component order of _TSP_PRIVATE_KEY.
enum : uint32_t {
  TSP_PRV_MODULUS = 0,
  TSP_PRV_PUBLIC_EXPONENT = 1,
  TSP_PRV_PRIVATE_EXPONENT = 2,
  TSP_PRV_PRIME_1 = 3,
  TSP_PRV_PRIME_2 = 4,
  TSP_PRV_EXPONENT_1 = 5,
  TSP_PRV_EXPONENT_2 = 6,
  TSP_PRV_COEFFICIENT = 7,
  TSP_PRV_COMPONENT_COUNT = 8,
};

// RSA private key; components most significant byte first.
struct _TSP_PRIVATE_KEY {
  uint32_t ulComponentLen[TSP_PRV_COMPONENT_COUNT];
  uint8_t* pComponent[TSP_PRV_COMPONENT_COUNT];
};

// Key indexes of a pair to generate. It crosses the table by value in the low
// half of one 32-bit argument: byte 0 (the low byte) public, byte 1 private.
struct _TSP_KEY_PAIR_INDEX {
  uint8_t ucPubKeyIndex;
  uint8_t ucPrvKeyIndex;
};

inline uint32_t TSPPackKeyPairIndex(_TSP_KEY_PAIR_INDEX index) {
  return uint32_t(index.ucPubKeyIndex) | (uint32_t(index.ucPrvKeyIndex) << 8);
}

inline _TSP_KEY_PAIR_INDEX TSPUnpackKeyPairIndex(uint32_t packed) {
  return _TSP_KEY_PAIR_INDEX{uint8_t(packed & 0xFF), uint8_t((packed >> 8) & 0xFF)};
}

// --------------------------------------------------------- function table

struct _TSP_FUNCTION_LIST;

extern "C" {

typedef TSP_RESULT (*TSP_GetLibInfo_t)(_TSP_FUNCTION_LIST** ppFunctionList,
                                       _TSP_LIB_INFO** ppLibInfo);
typedef void (*TSP_SetEnvRoot_t)(const char* szEnvRoot);
// Optional: removes what an earlier run of the driver left in the system
// and no process uses any more (its per-device locks). A daemon started to
// clear what an earlier run left (-r) calls it once per driver.
typedef void (*TSP_RemoveLeftoverLocks_t)(void);

typedef TSP_RESULT (*TSP_Initialize_t)(TSP_HANDLE* phToken, const char* szReaderName,
                                       const uint8_t* pDeviceId, uint32_t ulDeviceIdLen);
typedef TSP_RESULT (*TSP_Finalize_t)(TSP_HANDLE hToken);
typedef TSP_RESULT (*TSP_GetVersion_t)(uint32_t ulSelector, uint8_t* pVersion);
typedef TSP_RESULT (*TSP_InitRoot_t)(TSP_HANDLE hToken, uint8_t ucMode, const uint8_t* pId,
                                     uint32_t ulIdLen, const uint8_t* pName, uint32_t ulNameLen);
typedef TSP_RESULT (*TSP_InitPin_t)(TSP_HANDLE hToken, const uint8_t* pSOPin, uint32_t ulSOPinLen,
                                    const uint8_t* pUserPin, uint32_t ulUserPinLen);
typedef TSP_RESULT (*TSP_ChangePin_t)(TSP_HANDLE hToken, uint32_t ulFlags, const uint8_t* pOldPin,
                                      uint32_t ulOldPinLen, const uint8_t* pNewPin,
                                      uint32_t ulNewPinLen);
typedef TSP_RESULT (*TSP_VerifyPin_t)(TSP_HANDLE hToken, uint32_t ulFlags, const uint8_t* pPin,
                                      uint32_t ulPin);
typedef TSP_RESULT (*TSP_GetProperty_t)(TSP_HANDLE hToken, TSP_PROPERTY ulPropId, uint8_t* pData,
                                        uint32_t* pulDataSize);
typedef TSP_RESULT (*TSP_SetProperty_t)(TSP_HANDLE hToken, TSP_PROPERTY ulPropId,
                                        const uint8_t* pData, uint32_t ulDataLen);
typedef TSP_RESULT (*TSP_LockToken_t)(TSP_HANDLE hToken);
typedef TSP_RESULT (*TSP_UnlockToken_t)(TSP_HANDLE hToken);
typedef TSP_RESULT (*TSP_ResetStatus_t)(TSP_HANDLE hToken, uint32_t ulValue);
typedef TSP_RESULT (*TSP_CreatePKIApp_t)(TSP_HANDLE hToken, uint8_t ucParam1, uint8_t ucParam2,
                                         uint32_t ulParam1, uint32_t ulParam2, uint32_t ulLenA,
                                         uint32_t ulLenB, uint32_t ulLenC, const uint8_t* pA,
                                         const uint8_t* pB, const uint8_t* pC);
typedef TSP_RESULT (*TSP_CreateFile_t)(TSP_HANDLE hToken, uint8_t ucParam, uint32_t ulParam1,
                                       uint32_t ulParam2);
typedef TSP_RESULT (*TSP_ChangeToPKIApp_t)(TSP_HANDLE hToken);
typedef TSP_RESULT (*TSP_CreatePKIAppEnd_t)(TSP_HANDLE hToken);
typedef TSP_RESULT (*TSP_OpenFile_t)(TSP_HANDLE hToken, uint8_t ucFileIndex,
                                     _TSP_FILE_INFO* pFileInfo);
typedef TSP_RESULT (*TSP_ReadBinary_t)(TSP_HANDLE hToken, uint32_t ulOffset, uint32_t* pulLen,
                                       uint8_t* pData);
typedef TSP_RESULT (*TSP_WriteBinary_t)(TSP_HANDLE hToken, uint32_t ulOffset, uint32_t* pulLen,
                                        const uint8_t* pData);
typedef TSP_RESULT (*TSP_GenRandom_t)(TSP_HANDLE hToken, uint32_t* pulRandLen, uint8_t* pRandData);
typedef TSP_RESULT (*TSP_Encrypt_t)(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulMechanism,
                                    const uint8_t* pData, uint32_t ulDataLen, uint8_t* pOut,
                                    uint32_t* pulOutLen);
typedef TSP_RESULT (*TSP_Decrypt_t)(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulPadType,
                                    const uint8_t* pEncData, uint32_t ulEncDataLen, uint8_t* pOut,
                                    uint32_t* pulOutLen);
typedef TSP_RESULT (*TSP_Sign_t)(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulPadType,
                                 const uint8_t* pData, uint32_t ulDataLen, uint8_t* pSignature,
                                 uint32_t* pulSignatureLen);
typedef TSP_RESULT (*TSP_Verify_t)(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulMechanism,
                                   const uint8_t* pData, uint32_t ulDataLen,
                                   const uint8_t* pSignature, uint32_t ulSignatureLen);
typedef TSP_RESULT (*TSP_GenKey_t)(TSP_HANDLE hToken, uint32_t ulParam1, uint32_t ulParam2,
                                   uint32_t ulParam3);
// ulKeyPairIndex: a _TSP_KEY_PAIR_INDEX packed by TSPPackKeyPairIndex.
typedef TSP_RESULT (*TSP_GenKeyPair_t)(TSP_HANDLE hToken, uint32_t ulKeyPairIndex,
                                       _TSP_PUBLIC_KEY* pBuffer1, void* pBuffer2);
typedef TSP_RESULT (*TSP_ReadKey_t)(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulKeyType,
                                    _TSP_PUBLIC_KEY* pKey);
// pKey: a _TSP_PUBLIC_KEY for type 1, a _TSP_PRIVATE_KEY for type 2.
typedef TSP_RESULT (*TSP_WriteKey_t)(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulKeyType,
                                     const void* pKey);
typedef TSP_RESULT (*TSP_DirectCmd_t)(TSP_HANDLE hToken, const uint8_t* pCommand,
                                      uint32_t ulCommandLen, uint8_t* pResponse,
                                      uint32_t* pulResponseLen);
typedef TSP_RESULT (*TSP_ExtraCmd_t)(TSP_HANDLE hToken, uint32_t ulCommand, const uint8_t* pIn,
                                     uint32_t ulInLen, uint8_t* pOut, uint32_t* pulOutLen);

}  // extern "C"

// The 31 entries in their fixed order; the daemon calls each by position.
struct _TSP_FUNCTION_LIST {
  TSP_GetLibInfo_t TSPGetLibInfo;            //  0
  TSP_Initialize_t TSPInitialize;            //  1
  TSP_Finalize_t TSPFinalize;                //  2
  TSP_GetVersion_t TSPGetVersion;            //  3
  TSP_InitRoot_t TSPInitRoot;                //  4
  TSP_InitPin_t TSPInitPin;                  //  5
  TSP_ChangePin_t TSPChangePin;              //  6
  TSP_VerifyPin_t TSPVerifyPin;              //  7
  TSP_GetProperty_t TSPGetProperty;          //  8
  TSP_SetProperty_t TSPSetProperty;          //  9
  TSP_LockToken_t TSPLockToken;              // 10
  TSP_UnlockToken_t TSPUnlockToken;          // 11
  TSP_ResetStatus_t TSPResetStatus;          // 12
  TSP_CreatePKIApp_t TSPCreatePKIApp;        // 13
  TSP_CreateFile_t TSPCreateFile;            // 14
  TSP_ChangeToPKIApp_t TSPChangeToPKIApp;    // 15
  TSP_CreatePKIAppEnd_t TSPCreatePKIAppEnd;  // 16
  TSP_OpenFile_t TSPOpenFile;                // 17
  TSP_ReadBinary_t TSPReadBinary;            // 18
  TSP_WriteBinary_t TSPWriteBinary;          // 19
  TSP_GenRandom_t TSPGenRandom;              // 20
  TSP_Encrypt_t TSPEncrypt;                  // 21
  TSP_Decrypt_t TSPDecrypt;                  // 22
  TSP_Sign_t TSPSign;                        // 23
  TSP_Verify_t TSPVerify;                    // 24
  TSP_GenKey_t TSPGenKey;                    // 25
  TSP_GenKeyPair_t TSPGenKeyPair;            // 26
  TSP_ReadKey_t TSPReadKey;                  // 27
  TSP_WriteKey_t TSPWriteKey;                // 28
  TSP_DirectCmd_t TSPDirectCmd;              // 29
  TSP_ExtraCmd_t TSPExtraCmd;                // 30
};

static_assert(sizeof(_TSP_FUNCTION_LIST) == 31 * sizeof(void (*)()), "31 entries, no padding");
static_assert(offsetof(_TSP_FUNCTION_LIST, TSPChangeToPKIApp) == 15 * sizeof(void (*)()),
              "position 15 is TSPChangeToPKIApp");
static_assert(offsetof(_TSP_FUNCTION_LIST, TSPCreatePKIAppEnd) == 16 * sizeof(void (*)()),
              "position 16 is TSPCreatePKIAppEnd");
static_assert(offsetof(_TSP_FUNCTION_LIST, TSPExtraCmd) == 30 * sizeof(void (*)()),
              "position 30 is TSPExtraCmd");

// Names of the exports the daemon looks up with dlsym.
#define TSP_EXPORT_GET_LIB_INFO "TSPGetLibInfo"
#define TSP_EXPORT_SET_ENV_ROOT "TSPSetEnvRoot"
#define TSP_EXPORT_REMOVE_LEFTOVER_LOCKS "TSPRemoveLeftoverLocks"
