// Request and reply layouts of the slot commands, shared by the daemon's slots
// and the module's senders. Packed, 8- and 32-bit unsigned fields, the latter in
// host byte order. Variable parts follow the fixed heads given here; a request
// shorter than its head is refused before any field of it is read.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// CMD_SET_PROPERTY: head, then ulDataLen property bytes.
struct SET_PROPERTY_REQUEST {
  uint32_t ulPropId;
  uint32_t ulDataLen;
};

// CMD_VERIFY_PIN: head, then ulPinLen PIN bytes. Type 0 user, 1 SO.
struct PIN_VERIFY_REQUEST {
  uint32_t ulPinType;
  uint32_t ulPinLen;
};

// CMD_CHANGE_PIN: head, then the old PIN and the new PIN back to back.
struct PIN_CHANGE_REQUEST {
  uint32_t ulPinType;
  uint32_t ulOldPinLen;
  uint32_t ulNewPinLen;
};

// CMD_INIT_PIN: head (PIN type must be 2), then the SO PIN and the new user PIN.
struct PIN_INIT_REQUEST {
  uint32_t ulPinType;
  uint32_t ulSOPinLen;
  uint32_t ulUserPinLen;
};
constexpr uint32_t PIN_TYPE_INIT_USER = 2;

// CMD_INIT_TOKEN_PRI: head, then blocks 1, 2 and 3 back to back
// (the module puts the SO PIN, the user PIN and the label in them).
struct INIT_TOKEN_PRI_REQUEST {
  uint8_t ucMode;
  uint8_t Name[32];
  uint8_t ucNameLen;
  uint8_t ID[32];
  uint8_t ucIDLen;
  uint8_t ucAppParam1;
  uint8_t ucAppParam2;
  uint32_t ulAppSize1;
  uint32_t ulAppSize2;
  uint32_t ulBlockLen[3];
};

// CMD_OPEN_FILE: one byte, the driver file index.
struct FILE_OPEN_REQUEST {
  uint8_t ucFileIndex;
};

// CMD_READ.
struct FILE_READ_REQUEST {
  uint32_t ulOffset;
  uint32_t ulLength;
};

// CMD_WRITE: head, then ulLength data bytes. Before it runs, whatever its
// outcome, the slot drops every cache entry of the open data file.
struct FILE_WRITE_REQUEST {
  uint32_t ulOffset;
  uint32_t ulLength;
};

// CMD_DIRECT_COMMAND and CMD_EXTRA_COMMAND: head, then ulLength input bytes.
struct EXTRA_CMD_REQUEST {
  uint32_t ulCode;
  uint32_t ulLength;
};

// CMD_READ_CACHE. The key of a cache entry is (real-file index, file id).
struct CACHE_READ_REQUEST {
  uint8_t ucFileIndex;
  uint32_t ulFileId;
  uint32_t ulLength;
};

// CMD_WRITE_CACHE: head, then ulLength data bytes.
struct CACHE_WRITE_REQUEST {
  uint8_t ucFileIndex;
  uint32_t ulFileId;
  uint32_t ulLength;
  uint8_t ucMode;
};
constexpr uint8_t CACHE_MODE_KEEP = 0;     // store unless an entry exists
constexpr uint8_t CACHE_MODE_REPLACE = 1;  // replace any existing entry

// CMD_GEN_KEY_PAIR, exactly this size.
struct GEN_KEY_PAIR_REQUEST {
  uint8_t ucPubKeyIndex;
  uint8_t ucPrvKeyIndex;
  uint32_t ulModulusBits;
  uint8_t Reserved[512];
  uint32_t ulExponentLen;
};

// CMD_WRITE_KEY: head, then by key type:
//   1 (RSA public)  WRITE_PUBLIC_KEY_LENGTHS, modulus, exponent;
//   2 (RSA private) WRITE_PRIVATE_KEY_LENGTHS, the eight components in order;
//   other           the key bytes as the driver takes them.
struct WRITE_KEY_REQUEST {
  uint32_t ulKeyIndex;
  uint32_t ulKeyType;
};
struct WRITE_PUBLIC_KEY_LENGTHS {
  uint32_t ulNLen;
  uint32_t ulELen;
};
// Modulus, public exponent, private exponent, prime 1, prime 2,
// exponent 1, exponent 2, coefficient.
struct WRITE_PRIVATE_KEY_LENGTHS {
  uint32_t ulComponentLen[8];
};
constexpr uint32_t KEY_TYPE_RSA_PUBLIC = 1;
constexpr uint32_t KEY_TYPE_RSA_PRIVATE = 2;

// CMD_READ_KEY, exactly this size (key type must be 1).
struct READ_KEY_REQUEST {
  uint32_t ulKeyIndex;
  uint32_t ulKeyType;
  uint32_t ulNCapacity;
  uint32_t ulECapacity;
};
// Reply of CMD_READ_KEY: head, then the modulus and the exponent.
struct READ_KEY_REPLY {
  uint32_t ulNLen;
  uint32_t ulELen;
};

// CMD_ENCRYPT, CMD_DECRYPT, CMD_SIGN: head, then ulDataLen data bytes (at least one).
struct KEY_OP_REQUEST {
  uint8_t ucKeyIndex;
  uint32_t ulType;
  uint32_t ulDataLen;
};

// CMD_VERIFY: head, then block 1 (ulLen1 bytes) and block 2 (ulLen2 bytes).
struct VERIFY_REQUEST {
  uint8_t ucKeyIndex;
  uint32_t ulType;
  uint32_t ulLen1;
  uint32_t ulLen2;
};

// Reply of CMD_LOCK_TOKEN and CMD_UNLOCK_TOKEN when the driver took or
// released the lock: what the daemon knows of changes to the token's two data
// files, so that a client tells whether another one wrote since it last
// looked. The generation is new at every binding of a token (never 0); each
// count is the number of changing commands the daemon ran on that data file
// in this binding (CMD_WRITE on the open file, refused or failing ones
// included; CMD_INIT_TOKEN_PRI, CMD_DIRECT_COMMAND and CMD_EXTRA_COMMAND on
// both). A count wraps at 2^32. A reply without data comes from a daemon that
// keeps no counts.
struct TOKEN_CHANGE_STAMP {
  uint64_t ullGeneration;
  uint32_t ulPublicChanges;
  uint32_t ulPrivateChanges;
};

// The RSA key slots (0 to 8) whose keys the stamp counts.
constexpr uint32_t TOKEN_STAMP_KEY_SLOTS = 9;
// A mask of key slots with every slot's bit set (bit k: RSA key slot k).
constexpr uint32_t TOKEN_STAMP_ALL_KEY_SLOTS = (1u << TOKEN_STAMP_KEY_SLOTS) - 1;

// What the daemon knows of changes beyond the data files, counted as the
// file counts are, before the command runs, refused or failing ones
// included, but from 0 at the start of each binding (TokenStateTouchedBy,
// token_state_touch.h, says which command counts where). Each count wraps
// at 2^32.
//   ulLabelOrPinState  commands that may change the label or a PIN's state
//                      (tries, locked): CMD_VERIFY_PIN, CMD_CHANGE_PIN,
//                      CMD_INIT_PIN, CMD_SET_PROPERTY, CMD_INIT_TOKEN_PRI,
//                      CMD_DIRECT_COMMAND, CMD_EXTRA_COMMAND;
//   ulUserPinChanges   commands that may set the user PIN (a change, an
//                      unblock, an initialisation of it, of the token, and
//                      the direct and extra commands);
//   ulSOPinChanges     the same for the SO PIN;
//   ulKeySlotChanges   per RSA key slot, the commands that may change its
//                      key (a generation or write into it, an initialisation,
//                      the direct and extra commands).
struct TOKEN_STATE_COUNTS {
  uint32_t ulLabelOrPinState;
  uint32_t ulUserPinChanges;
  uint32_t ulSOPinChanges;
  uint32_t ulKeySlotChanges[TOKEN_STAMP_KEY_SLOTS];
};

// The lock and unlock reply of a daemon that counts the token's state too:
// the file stamp first, so that a client that knows only TOKEN_CHANGE_STAMP
// reads its first 16 bytes as before. A client takes a reply of the file
// stamp's length as a daemon that counts no state.
struct TOKEN_STATE_STAMP {
  TOKEN_CHANGE_STAMP files;
  TOKEN_STATE_COUNTS state;
};

// CMD_GEN_RANDOM, exactly this size; ulLength at most IPC_MAX_MESSAGE_LEN
// (the longest reply a client takes).
struct GEN_RANDOM_REQUEST {
  uint32_t ulLength;
};

#pragma pack(pop)

static_assert(sizeof(SET_PROPERTY_REQUEST) == 8, "layout");
static_assert(sizeof(PIN_VERIFY_REQUEST) == 8, "layout");
static_assert(sizeof(PIN_CHANGE_REQUEST) == 12, "layout");
static_assert(sizeof(PIN_INIT_REQUEST) == 12, "layout");
static_assert(sizeof(INIT_TOKEN_PRI_REQUEST) == 89, "layout");
static_assert(offsetof(INIT_TOKEN_PRI_REQUEST, ucNameLen) == 33, "layout");
static_assert(offsetof(INIT_TOKEN_PRI_REQUEST, ucIDLen) == 66, "layout");
static_assert(offsetof(INIT_TOKEN_PRI_REQUEST, ulAppSize1) == 69, "layout");
static_assert(offsetof(INIT_TOKEN_PRI_REQUEST, ulBlockLen) == 77, "layout");
static_assert(sizeof(FILE_OPEN_REQUEST) == 1, "layout");
static_assert(sizeof(FILE_READ_REQUEST) == 8, "layout");
static_assert(sizeof(FILE_WRITE_REQUEST) == 8, "layout");
static_assert(sizeof(EXTRA_CMD_REQUEST) == 8, "layout");
static_assert(sizeof(CACHE_READ_REQUEST) == 9, "layout");
static_assert(offsetof(CACHE_READ_REQUEST, ulFileId) == 1, "layout");
static_assert(sizeof(CACHE_WRITE_REQUEST) == 10, "layout");
static_assert(offsetof(CACHE_WRITE_REQUEST, ucMode) == 9, "layout");
static_assert(sizeof(GEN_KEY_PAIR_REQUEST) == 522, "layout");
static_assert(offsetof(GEN_KEY_PAIR_REQUEST, ulModulusBits) == 2, "layout");
static_assert(offsetof(GEN_KEY_PAIR_REQUEST, ulExponentLen) == 518, "layout");
static_assert(sizeof(WRITE_KEY_REQUEST) == 8, "layout");
static_assert(sizeof(WRITE_PUBLIC_KEY_LENGTHS) == 8, "layout");
static_assert(sizeof(WRITE_PRIVATE_KEY_LENGTHS) == 32, "layout");
static_assert(sizeof(READ_KEY_REQUEST) == 16, "layout");
static_assert(sizeof(READ_KEY_REPLY) == 8, "layout");
static_assert(sizeof(KEY_OP_REQUEST) == 9, "layout");
static_assert(offsetof(KEY_OP_REQUEST, ulDataLen) == 5, "layout");
static_assert(sizeof(VERIFY_REQUEST) == 13, "layout");
static_assert(sizeof(TOKEN_CHANGE_STAMP) == 16, "layout");
static_assert(offsetof(TOKEN_CHANGE_STAMP, ulPublicChanges) == 8, "layout");
static_assert(sizeof(TOKEN_STATE_COUNTS) == 48, "layout");
static_assert(sizeof(TOKEN_STATE_STAMP) == 64, "layout");
static_assert(offsetof(TOKEN_STATE_STAMP, state) == sizeof(TOKEN_CHANGE_STAMP), "layout");
static_assert(sizeof(GEN_RANDOM_REQUEST) == 4, "layout");
