// The FAT8 volume records the module keeps on the token's two data files.
// Multi-byte fields are little-endian on the token; these packed structs are
// read and written as raw bytes on a little-endian host.
//
// A data file of S bytes holds: the 16-byte header at 0, the 256-byte file
// allocation table at 16 (entry k describes cluster k: 0 free, 0xFF last of
// its chain, else the next cluster), and the clusters from 272 on (cluster k
// at 272 + k * cluster size). The directory is file 0, its chain starting at
// cluster 0, holding entry-count 5-byte entries in creation order.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "FAT8 records are laid out for a little-endian host");

#pragma pack(push, 1)

struct FAT8_HEADER {
  uint8_t Magic[3];       // "NFS"
  uint8_t ucClusterSize;  // bytes per cluster, 1..255
  uint32_t ulVersion;
  uint8_t ucClusterCount;  // clusters 0 .. count - 1 exist
  uint8_t ucFreeCount;
  uint8_t ucEntryCount;  // directory entries, the directory's own included
  uint8_t ucPinFlags;    // public volume: FAT8_PIN_* bits
  uint8_t ucIdleTimeout;  // public volume: minutes, 0 = none
  uint8_t Reserved[3];
};

struct FAT8_DIR_ENTRY {
  uint8_t ucFileId;        // 1..255; 0 is the directory itself
  uint8_t ucFirstCluster;  // FAT8_NO_CLUSTER for an empty file
  uint16_t usSize;
  uint8_t ucAttribute;
};

#pragma pack(pop)

static_assert(sizeof(FAT8_HEADER) == 16, "layout");
static_assert(offsetof(FAT8_HEADER, ucClusterSize) == 3, "layout");
static_assert(offsetof(FAT8_HEADER, ulVersion) == 4, "layout");
static_assert(offsetof(FAT8_HEADER, ucClusterCount) == 8, "layout");
static_assert(offsetof(FAT8_HEADER, ucPinFlags) == 11, "layout");
static_assert(offsetof(FAT8_HEADER, ucIdleTimeout) == 12, "layout");
static_assert(sizeof(FAT8_DIR_ENTRY) == 5, "layout");
static_assert(offsetof(FAT8_DIR_ENTRY, usSize) == 2, "layout");
static_assert(offsetof(FAT8_DIR_ENTRY, ucAttribute) == 4, "layout");

constexpr uint32_t FAT8_HEADER_OFFSET = 0;
constexpr uint32_t FAT8_FAT_OFFSET = 16;
constexpr uint32_t FAT8_FAT_SIZE = 256;
constexpr uint32_t FAT8_DATA_OFFSET = 272;
// The smallest data file a volume can be mounted from.
constexpr uint32_t FAT8_MIN_REAL_FILE_SIZE = 288;
// The largest data file that can be formatted (data area of 0xFFFF bytes).
constexpr uint32_t FAT8_MAX_REAL_FILE_SIZE = FAT8_DATA_OFFSET + 0xFFFF;

constexpr uint8_t FAT8_FREE = 0x00;
constexpr uint8_t FAT8_END_OF_CHAIN = 0xFF;
// First-cluster value of a file that has no cluster (size 0).
constexpr uint8_t FAT8_NO_CLUSTER = 0xFE;
constexpr uint8_t FAT8_MAX_ENTRY_COUNT = 255;

constexpr uint32_t FAT8_VERSION_1 = 1;
constexpr uint32_t FAT8_VERSION_2_2 = 0x02020354;
constexpr uint32_t FAT8_VERSION_3_1 = 0x02030001;
constexpr uint32_t FAT8_VERSION_3_2 = 0x02030002;  // what formatting writes

// PIN-state bits of the public volume's header byte 11.
constexpr uint8_t FAT8_PIN_USER_NOT_INITIALIZED = 0x01;
constexpr uint8_t FAT8_PIN_USER_TO_BE_CHANGED = 0x02;
constexpr uint8_t FAT8_PIN_SO_TO_BE_CHANGED = 0x10;

// Directory attribute bytes.
constexpr uint8_t FAT8_ATTR_PLAIN = 0;         // key-slot index file, on-token key records
constexpr uint8_t FAT8_ATTR_OBJECT_PART = 1;   // second and later parts of an object
constexpr uint8_t FAT8_ATTR_OBJECT_INDEX = 2;  // first part of an object
constexpr uint8_t FAT8_ATTR_CONTAINER = 3;     // key-container record
