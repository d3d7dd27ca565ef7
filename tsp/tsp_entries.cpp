// The 31 entries of the function table. Each token entry finds its device
// object by the handle first (41 for one it does not know), checks its
// arguments in a fixed order, runs one operation and maps or passes on the
// result; once the device has gone, every failure of an operation, and
// every property or lock asked for, answers TSPR_TOKEN_NOT_PRESENT (as does
// TSPInitialize for a device that went before it was opened). No exception
// leaves an entry (entry_guard.h).
#include "tsp/tsp_entries.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "tsp/card_layout.h"
#include "tsp/driver_log.h"
#include "tsp/entry_guard.h"
#include "tsp/usb_device_kx.h"

namespace {

// Handle -> device object; the handle is the object's address. The mutex is
// held only to find, insert or erase, never across a device operation.
std::mutex g_mapMutex;
// Entries are added only by TSPInitialize, after the device has opened, and removed by
// TSPFinalize. A handle that is not in the map makes every token entry return TSPR_INVALID_HANDLE
// before it looks at any other argument.
std::map<TSP_HANDLE, CUSBDeviceKX*> g_mapTokenHandles;

// Returns nullptr for a handle that was never registered or has already been finalized. The
// pointer is returned after the lock is released, so the caller's device operation runs without
// holding g_mapMutex.
CUSBDeviceKX* Lookup(TSP_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_mapMutex);
  const auto it = g_mapTokenHandles.find(handle);
  return it == g_mapTokenHandles.end() ? nullptr : it->second;
}

// TSPDirectCmd reports this size when the caller passes no response buffer. It is never compared
// with the capacity that is actually given.
enum : uint32_t { DIRECT_CMD_RESPONSE_SIZE = 258 };

// This is the fixed answer for TSP_PROP_CONST_5. PropertySize reports sizeof kConst5, so the
// reported size always follows the table's length.
const uint8_t kConst5[18] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
// The manufacturer string is copied without its terminator. PropertySize gives 32 for
// TSP_PROP_MANUFACTURER and the memcpy copies that many bytes, so the caller gets exactly 32
// characters, trailing spaces included, and no NUL.
const char kManufacturer[] = "Kestrix Technologies Co., Ltd.  ";
// The model string is also copied without a NUL, using the size sizeof kModel - 1 that
// PropertySize reports.
const char kModel[] = "Okyra7400_KX31";
// The manufacturer size is written as a literal 32 in PropertySize, so this assert keeps the
// string and that number in step. Changing either string breaks the build instead of copying a
// wrong count.
static_assert(sizeof kManufacturer - 1 == 32 && sizeof kModel - 1 == 14, "fixed sizes");

// Size of each property's data; 0 for an unknown id.
uint32_t PropertySize(TSP_PROPERTY id) {
  // The returned size is used three ways in TSPGetProperty: it answers a size query, it is the
  // bound for the too-small check, and it is the length reported back. For example,
  // TSP_PROP_SERIAL gives 8, so a caller with *pulDataSize 4 gets TSPR_BUFFER_TOO_SMALL and 8
  // back. A result of 0 makes the entry reject the id before it touches the buffer.
  switch (id) {
    case TSP_PROP_CONST_1: case TSP_PROP_CONST_8: case TSP_PROP_CONST_9:
    case TSP_PROP_MAX_PIN_LEN: case TSP_PROP_MIN_PIN_LEN: case TSP_PROP_OEM_ID:
    case TSP_PROP_COS_VERSION:
      // These 4-byte values are written either by PutU32 or by a device call (OEM id, COS
      // version).
      return 4;
    case TSP_PROP_SERIAL: case TSP_PROP_PIN_INFO:
      return 8;
    case TSP_PROP_LABEL: case TSP_PROP_MANUFACTURER:
      return 32;
    // The whole record size is required and reported back. The tests show that cmd_GetTokenID
    // fills only the two id fields and leaves the rest of the record as it was.
    case TSP_PROP_TOKEN_ID:
      return sizeof(_TSP_TOKEN_ID_INFO);
    case TSP_PROP_CONST_5:
      return sizeof kConst5;
    case TSP_PROP_MODEL:
      return sizeof kModel - 1;
    // This is also the capacity handed to GetAlgorithmList.
    case TSP_PROP_ALGORITHMS:
      return MECHANISM_LIST_SIZE;
    default:
      return 0;
  }
}

// Ids whose too-small buffer is written to the log.
bool LogsSmallBuffer(TSP_PROPERTY id) {
  // The range test depends on the numeric order of the TSP_PROP_* values: any id placed between
  // PIN_INFO and ALGORITHMS is logged too. Only the logging differs; every id gets the same
  // TSPR_BUFFER_TOO_SMALL result.
  return id == TSP_PROP_LABEL || id == TSP_PROP_CONST_5 || id == TSP_PROP_MANUFACTURER ||
         (id >= TSP_PROP_PIN_INFO && id <= TSP_PROP_ALGORITHMS);
}

// The value is written in host byte order. memcpy needs no alignment, so the caller's buffer may
// start at any address.
void PutU32(uint8_t* data, uint32_t value) { std::memcpy(data, &value, sizeof value); }

// A call that failed because the device went away answers "not present",
// whatever the failed exchange made of it (a PIN check left without an
// answer is no wrong PIN): the caller then knows the token is gone rather
// than that a command failed, and a write may or may not have reached the
// card.
TSP_RESULT FailureOf(const CUSBDeviceKX& device, TSP_RESULT rv) {
  // TSPR_OK comes back unchanged even when the device is gone. That is why TSPGetProperty and
  // TSPDirectCmd check IsGone themselves.
  return rv != TSPR_OK && device.IsGone() ? TSPR_TOKEN_NOT_PRESENT : rv;
}

}  // namespace

// ------------------------------------------------------------ fixed answers
// They call nothing that could throw, and need no guard.

TSP_RESULT TSPGetVersion(uint32_t ulSelector, uint8_t* pVersion) {
  // Every accepted selector gets the same two bytes, 1 then 0, so pVersion must hold at least two
  // bytes.
  if (pVersion == nullptr || ulSelector > TSP_GET_VER_TSP) return TSPR_INVALID_PARAM;
  pVersion[0] = 1;
  pVersion[1] = 0;
  return TSPR_OK;
}

// This and the other NOT_SUPPORTED entries look up no handle. An unknown handle therefore gets
// TSPR_NOT_SUPPORTED, not TSPR_INVALID_HANDLE.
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

// ------------------------------------------------------ handle life cycle

TSP_RESULT TSPInitialize(TSP_HANDLE* phToken, const char*, const uint8_t* pDeviceId,
                         uint32_t ulDeviceIdLen) {
  // The lambda captures by reference and runs inside GuardedEntry before it returns, so the
  // pointer arguments stay valid throughout.
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    if (pDeviceId == nullptr) return TSPR_INVALID_PARAM;
    // nothrow new turns an allocation failure into TSPR_NO_MEMORY, where plain new would throw.
    CUSBDeviceKX* device = new (std::nothrow) CUSBDeviceKX;
    if (device == nullptr) return TSPR_NO_MEMORY;
    // A handle is registered only after the open succeeds. On failure the object is deleted,
    // *phToken is left untouched, and the open's own code is passed on unchanged (for example
    // TSPR_ATR_ERROR or TSPR_TOKEN_NOT_PRESENT in the tests).
    const TSP_RESULT rv = device->OpenDevice(pDeviceId, ulDeviceIdLen);
    if (rv != TSPR_OK) {
      delete device;
      return rv;
    }
    const TSP_HANDLE handle = reinterpret_cast<TSP_HANDLE>(device);
    {
      std::lock_guard<std::mutex> lock(g_mapMutex);
      // The device is registered before *phToken is written, so the handle the caller receives is
      // already known to Lookup.
      g_mapTokenHandles[handle] = device;
    }
    *phToken = handle;
    return TSPR_OK;
  });
}

TSP_RESULT TSPFinalize(TSP_HANDLE hToken) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = nullptr;
    {
      // The entry is erased under the lock before the close and delete. A second TSPFinalize of
      // the same handle then finds nothing and returns TSPR_INVALID_HANDLE.
      std::lock_guard<std::mutex> lock(g_mapMutex);
      const auto it = g_mapTokenHandles.find(hToken);
      if (it == g_mapTokenHandles.end()) return TSPR_INVALID_HANDLE;
      device = it->second;
      g_mapTokenHandles.erase(it);
    }
    // CloseDevice runs on the object while it still exists, and only then is the object freed.
    device->CloseDevice();
    delete device;
    return TSPR_OK;
  });
}

// ------------------------------------------------------------------- PINs

TSP_RESULT TSPInitPin(TSP_HANDLE hToken, const uint8_t* pSOPin, uint32_t ulSOPinLen,
                      const uint8_t* pUserPin, uint32_t ulUserPinLen) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // Zero lengths are refused along with null pointers. No upper limit on PIN length is checked
    // here.
    if (pSOPin == nullptr || pUserPin == nullptr || ulSOPinLen == 0 || ulUserPinLen == 0) {
      TspLog("Invalid param!");
      return TSPR_INVALID_PARAM;
    }
    const TSP_RESULT rv = device->InitPin(pSOPin, ulSOPinLen, pUserPin, ulUserPinLen);
    if (rv != TSPR_OK) TspLog("InitPin failed!");
    return FailureOf(*device, rv);
  });
}

TSP_RESULT TSPChangePin(TSP_HANDLE hToken, uint32_t ulFlags, const uint8_t* pOldPin,
                        uint32_t ulOldPinLen, const uint8_t* pNewPin, uint32_t ulNewPinLen) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // The check relies on the flag values being numerically ordered: every value up to and
    // including TSP_PIN_UNBLOCK_USER is passed on to ChangePin.
    if (ulFlags > TSP_PIN_UNBLOCK_USER) {
      TspLog("Invalid Param (ulFlags).");
      return TSPR_INVALID_PARAM;
    }
    if (pOldPin == nullptr || ulOldPinLen == 0) {
      TspLog("Invalid Param(pOldPin/ulOldPinLen).");
      return TSPR_INVALID_PARAM;
    }
    if (pNewPin == nullptr || ulNewPinLen == 0) {
      TspLog("Invalid Param(pNewPin/ulNewPinLen).");
      return TSPR_INVALID_PARAM;
    }
    const TSP_RESULT rv = device->ChangePin(ulFlags, pOldPin, ulOldPinLen, pNewPin, ulNewPinLen);
    if (rv != TSPR_OK) TspLog("ChangePin failed! rv = 0x%x", rv);
    return FailureOf(*device, rv);
  });
}

TSP_RESULT TSPVerifyPin(TSP_HANDLE hToken, uint32_t ulFlags, const uint8_t* pPin,
                        uint32_t ulPin) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // Unlike ChangePin, only these two flags are accepted here.
    if (ulFlags != TSP_PIN_USER && ulFlags != TSP_PIN_SO) {
      TspLog("Invalid Param(ulFlags).");
      return TSPR_INVALID_PARAM;
    }
    if (pPin == nullptr || ulPin == 0) {
      TspLog("Invalid Param(pPin/ulPin).");
      return TSPR_INVALID_PARAM;
    }
    const TSP_RESULT rv = device->VerifyPin(ulFlags, pPin, ulPin);
    if (rv != TSPR_OK) TspLog("VerifyPin failed! rv = 0x%x", rv);
    return FailureOf(*device, rv);
  });
}

// ------------------------------------------------------------- properties

TSP_RESULT TSPGetProperty(TSP_HANDLE hToken, TSP_PROPERTY ulPropId, uint8_t* pData,
                          uint32_t* pulDataSize) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // pulDataSize is checked before the property id, so a null size pointer gives
    // TSPR_INVALID_PARAM whatever id is asked for.
    if (pulDataSize == nullptr) return TSPR_INVALID_PARAM;
    const uint32_t size = PropertySize(ulPropId);
    if (size == 0) {
      TspLog("Invalid Param.");
      return TSPR_INVALID_PARAM;
    }
    // A null pData is a size query. It answers TSPR_OK with the size, makes no device call and
    // does not check IsGone.
    if (pData == nullptr) {
      *pulDataSize = size;
      return TSPR_OK;
    }
    // Larger buffers are accepted, and *pulDataSize is set back to the exact size afterwards.
    if (*pulDataSize < size) {
      if (LogsSmallBuffer(ulPropId))
        TspLog("Buffer for data is too small(pulDataSize=%d).", int(*pulDataSize));
      *pulDataSize = size;
      return TSPR_BUFFER_TOO_SMALL;
    }
    TSP_RESULT rv = TSPR_OK;
    // Every id with a nonzero size has a case here, so an id cannot reach this switch without
    // being answered.
    switch (ulPropId) {
      case TSP_PROP_CONST_1:
        PutU32(pData, 0x8000);
        break;
      case TSP_PROP_SERIAL: {
        // len is a local copy, and whatever length GetSerialNumber reports is dropped: the caller
        // always gets 8 back.
        unsigned long len = size;
        rv = device->GetSerialNumber(pData, &len);
        if (rv != TSPR_OK) TspLog("GetSerialNumber failed! rv = 0x%x", rv);
        break;
      }
      case TSP_PROP_LABEL:
        rv = device->GetTokenLabel(pData);
        break;
      case TSP_PROP_TOKEN_ID:
        rv = device->cmd_GetTokenID(reinterpret_cast<_TSP_TOKEN_ID_INFO*>(pData));
        break;
      case TSP_PROP_CONST_5:
        std::memcpy(pData, kConst5, sizeof kConst5);
        break;
      case TSP_PROP_MANUFACTURER:
        std::memcpy(pData, kManufacturer, size);
        break;
      case TSP_PROP_PIN_INFO:
        // This comes from the object's cached PIN information, with no card exchange.
        std::memcpy(pData, device->GetPinInfo(), sizeof(_TSP_PIN_INFO));
        break;
      case TSP_PROP_CONST_8:
      case TSP_PROP_MAX_PIN_LEN:
        // Two ids share one value, as do the pair below.
        PutU32(pData, 1000);
        break;
      case TSP_PROP_CONST_9:
      case TSP_PROP_MIN_PIN_LEN:
        PutU32(pData, 2);
        break;
      case TSP_PROP_MODEL:
        std::memcpy(pData, kModel, size);
        break;
      case TSP_PROP_ALGORITHMS: {
        unsigned long len = size;
        rv = device->GetAlgorithmList(pData, &len);
        break;
      }
      case TSP_PROP_OEM_ID:
        // An OEM id failure is not returned. Four 0xFF bytes take its place and rv stays TSPR_OK,
        // so only the IsGone check below can turn this into an error.
        if (device->GetOEMID(pData) != TSPR_OK) std::memset(pData, 0xFF, 4);
        break;
      case TSP_PROP_COS_VERSION:
        rv = device->GetCOSVersion(pData);
        break;
    }
    *pulDataSize = size;
    // Whatever it was answered from (the card, the object's state, a fixed
    // value), a property of a token that is gone is not served: the PIN
    // information and the OEM id stand in for what they could not read.
    return device->IsGone() ? TSPR_TOKEN_NOT_PRESENT : rv;
  });
}

TSP_RESULT TSPSetProperty(TSP_HANDLE hToken, TSP_PROPERTY ulPropId, const uint8_t* pData,
                          uint32_t ulDataLen) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // Only the label can be set, and only with exactly LABEL_SIZE bytes. Any other id, length or a
    // null pointer is refused without contacting the device.
    if (ulPropId != TSP_PROP_LABEL || ulDataLen != LABEL_SIZE || pData == nullptr)
      return TSPR_INVALID_PARAM;
    return FailureOf(*device, device->SetTokenLabel(pData));
  });
}

// ------------------------------------------------- lock and application

TSP_RESULT TSPLockToken(TSP_HANDLE hToken) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // Nothing can be done under the lock of a token that is gone.
    if (device->IsGone()) return TSPR_TOKEN_NOT_PRESENT;
    // LockCard returns its own int code, not a TSP_RESULT. Any value other than PMUTEX_OK becomes
    // TSPR_LOCK_FAILED, or TSPR_TOKEN_NOT_PRESENT if the device went during the call.
    const int rv = device->LockCard();
    if (rv != our_test_namespace::PMUTEX_OK) {
      TspLog("LockCard failed(rv = 0x%08X)!", unsigned(rv));
      return FailureOf(*device, TSPR_LOCK_FAILED);
    }
    return TSPR_OK;
  });
}

TSP_RESULT TSPUnlockToken(TSP_HANDLE hToken) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // The result of UnLockCard is not checked. Any registered handle, gone or not, gets TSPR_OK.
    device->UnLockCard();
    return TSPR_OK;
  });
}

TSP_RESULT TSPChangeToPKIApp(TSP_HANDLE hToken) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    const TSP_RESULT rv = device->ChangeToPKIApp();
    if (rv != TSPR_OK) TspLog("ChangeDir failed! rv = 0x%x", rv);
    return FailureOf(*device, rv);
  });
}

// ------------------------------------------------------------- data files

TSP_RESULT TSPOpenFile(TSP_HANDLE hToken, uint8_t ucFileIndex, _TSP_FILE_INFO* pFileInfo) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // pFileInfo is passed on unchecked. Any failure becomes TSPR_OPEN_FILE_FAILED, so the device's
    // own code reaches only the log.
    const TSP_RESULT rv = device->OpenFile(ucFileIndex, pFileInfo);
    if (rv == TSPR_OK) return TSPR_OK;
    TspLog("OpenFile failed! rv = 0x%x", rv);
    return FailureOf(*device, TSPR_OPEN_FILE_FAILED);
  });
}

TSP_RESULT TSPReadBinary(TSP_HANDLE hToken, uint32_t ulOffset, uint32_t* pulLen, uint8_t* pData) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // ReadBinary's code is replaced by TSPR_READ_FAILED. pulLen and pData go to the device
    // unchecked.
    if (device->ReadBinary(ulOffset, pulLen, pData) == TSPR_OK) return TSPR_OK;
    TspLog("TSPReadBinary failed!");
    return FailureOf(*device, TSPR_READ_FAILED);
  });
}

TSP_RESULT TSPWriteBinary(TSP_HANDLE hToken, uint32_t ulOffset, uint32_t* pulLen,
                          const uint8_t* pData) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // As with reading, any failure becomes TSPR_WRITE_FAILED unless the device is gone.
    if (device->WriteBinary(ulOffset, pulLen, pData) == TSPR_OK) return TSPR_OK;
    TspLog("TSPWriteBinary failed!");
    return FailureOf(*device, TSPR_WRITE_FAILED);
  });
}

// ---------------------------------------------------------- random bytes

TSP_RESULT TSPGenRandom(TSP_HANDLE hToken, uint32_t* pulRandLen, uint8_t* pRandData) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // The length is checked before the buffer, so a zero length with a null buffer reports the
    // length problem.
    if (*pulRandLen == 0) {
      TspLog("Invalid Param(pulRandLen).");
      return TSPR_INVALID_PARAM;
    }
    if (pRandData == nullptr) {
      TspLog("Invalid Param(pRandData).");
      return TSPR_INVALID_PARAM;
    }
    const TSP_RESULT rv = device->GenRandom(pulRandLen, pRandData);
    if (rv == TSPR_OK) return TSPR_OK;
    TspLog("GenRandom failed! rv = 0x%x", rv);
    return FailureOf(*device, TSPR_RANDOM_FAILED);
  });
}

// ------------------------------------------------ RSA keys and operations

TSP_RESULT TSPEncrypt(TSP_HANDLE hToken, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                      uint32_t*) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // All arguments except the handle are ignored, and Encrypt's result is passed on through
    // FailureOf.
    const TSP_RESULT rv = device->Encrypt();
    TspLog("Encrypt failed! rv = 0x%x", rv);
    return FailureOf(*device, rv);
  });
}

TSP_RESULT TSPDecrypt(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulPadType,
                      const uint8_t* pEncData, uint32_t ulEncDataLen, uint8_t* pOut,
                      uint32_t* pulOutLen) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // Only the input is checked here. pOut and pulOutLen go to Decrypt as given.
    if (pEncData == nullptr || ulEncDataLen == 0) {
      TspLog("Invalid Param(pEncData/ulEncDataLen).");
      return TSPR_INVALID_PARAM;
    }
    const TSP_RESULT rv =
        device->Decrypt(ulKeyIndex, ulPadType, pEncData, ulEncDataLen, pOut, pulOutLen);
    if (rv != TSPR_OK) TspLog("Decrypt failed! rv = 0x%x", rv);
    return FailureOf(*device, rv);
  });
}

TSP_RESULT TSPSign(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulPadType,
                   const uint8_t* pData, uint32_t ulDataLen, uint8_t* pSignature,
                   uint32_t* pulSignatureLen) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    if (pData == nullptr || ulDataLen == 0) {
      TspLog("Invalid Param(pData/ulDataLen).");
      return TSPR_INVALID_PARAM;
    }
    const TSP_RESULT rv =
        device->Sign(ulPadType, ulKeyIndex, pData, ulDataLen, pSignature, pulSignatureLen);
    if (rv != TSPR_OK) TspLog("Sign failed! rv = 0x%x", rv);
    return FailureOf(*device, rv);
  });
}

TSP_RESULT TSPGenKeyPair(TSP_HANDLE hToken, uint32_t ulKeyPairIndex, _TSP_PUBLIC_KEY* pBuffer1,
                         void*) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    if (pBuffer1 == nullptr) {
      TspLog("Invalid Param(pBuffer1).");
      return TSPR_INVALID_PARAM;
    }
    // The caller's index is unpacked before it reaches the device, and the last argument is
    // ignored.
    const TSP_RESULT rv = device->GenRSAKeyPair(TSPUnpackKeyPairIndex(ulKeyPairIndex), pBuffer1);
    if (rv != TSPR_OK) TspLog("GenRSAKeyPair failed! rv = 0x%x", rv);
    return FailureOf(*device, rv);
  });
}

TSP_RESULT TSPReadKey(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulKeyType,
                      _TSP_PUBLIC_KEY* pKey) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // Indices 0 to 9 pass. The index is checked before the key type, so a call with both wrong
    // logs only the index.
    if (ulKeyIndex >= 10) {
      TspLog("Invalid Key Index(%d).", int(ulKeyIndex));
      return TSPR_INVALID_PARAM;
    }
    if (ulKeyType != TSP_KEY_TYPE_RSA_PUBLIC) {
      TspLog("Invalid Param(ulKeyType = 0x%08X): only an RSA public key can be read.", ulKeyType);
      return TSPR_INVALID_PARAM;
    }
    const TSP_RESULT rv = device->ReadRSAPubKey(ulKeyIndex, pKey);
    if (rv != TSPR_OK) TspLog("ReadRSAPubKey failed! rv = 0x%x", rv);
    return FailureOf(*device, rv);
  });
}

TSP_RESULT TSPWriteKey(TSP_HANDLE hToken, uint32_t ulKeyIndex, uint32_t ulKeyType,
                       const void* pKey) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    // Both public and private RSA keys are accepted. Unlike TSPReadKey, the index is not
    // range-checked here.
    if (ulKeyType != TSP_KEY_TYPE_RSA_PUBLIC && ulKeyType != TSP_KEY_TYPE_RSA_PRIVATE) {
      TspLog("Invalid Param(ulKeyType = 0x%08X)", ulKeyType);
      return TSPR_INVALID_PARAM;
    }
    const TSP_RESULT rv = device->WriteRSAKey(ulKeyIndex, ulKeyType, pKey);
    if (rv != TSPR_OK) TspLog("WriteKey failed!");
    return FailureOf(*device, rv);
  });
}

// ----------------------------------------------------------- pass-through

TSP_RESULT TSPDirectCmd(TSP_HANDLE hToken, const uint8_t* pCommand, uint32_t ulCommandLen,
                        uint8_t* pResponse, uint32_t* pulResponseLen) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    CUSBDeviceKX* device = Lookup(hToken);
    if (device == nullptr) return TSPR_INVALID_HANDLE;
    if (pResponse == nullptr) {
      *pulResponseLen = DIRECT_CMD_RESPONSE_SIZE;
      return TSPR_OK;
    }
    // A null command is allowed only with length 0, and it is then passed to TransmitAPDU.
    if (pCommand == nullptr && ulCommandLen != 0) return TSPR_INVALID_PARAM;
    // Management tools send what they like; only the instruction is logged.
    TspLog("Direct command INS 0x%02X, %u bytes", ulCommandLen > 1 ? pCommand[1] : 0u,
           ulCommandLen);
    // len starts as the caller's capacity. TransmitAPDU may replace it with the size it needs: the
    // tests show 256 for a capacity of 1 and 10 for a capacity of 9. A failed exchange comes back
    // as TSPR_OK with a two-byte 00 00 status.
    unsigned long len = *pulResponseLen;
    const TSP_RESULT rv = device->TransmitAPDU(pCommand, ulCommandLen, pResponse, &len);
    // The status word of an exchange the device went away from is the
    // driver's own, not the card's: there is no answer to pass on.
    if (device->IsGone()) {
      *pulResponseLen = 0;
      // A gone device gets a zero response length, so the caller reads nothing from pResponse.
      return TSPR_TOKEN_NOT_PRESENT;
    }
    *pulResponseLen = uint32_t(len);
    // While the device is present, TransmitAPDU's result, TSPR_BUFFER_TOO_SMALL included, is
    // passed on unmapped together with the length it set.
    return rv;
  });
}

TSP_RESULT TSPExtraCmd(TSP_HANDLE hToken, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                       uint32_t*) {
  return GuardedEntry(__func__, [&]() -> TSP_RESULT {
    // An unknown handle gets TSPR_INVALID_HANDLE. A known one always gets TSPR_INVALID_PARAM, and
    // the other arguments are never read.
    if (Lookup(hToken) == nullptr) return TSPR_INVALID_HANDLE;
    TspLog("Not support!");
    return TSPR_INVALID_PARAM;
  });
}
