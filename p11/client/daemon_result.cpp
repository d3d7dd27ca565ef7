/*
 * Translates a daemon reply code into a PKCS#11 return code, using one switch.
 */
#include "p11/client/daemon_result.h"

#include "daemon_protocol/ipc_codes.h"
#include "p11/client/commander.h"

CK_RV MapDaemonResult(uint32_t daemonCode) {
  switch (daemonCode) {
    case CMDR_OK: return CKR_OK;
    case CMDR_HOST_MEMORY: return CKR_HOST_MEMORY;
    case CMDR_GENERAL_ERROR: return CKR_DEVICE_ERROR;
    case CMDR_FUNCTION_FAILED: return CKR_FUNCTION_FAILED;
    case CMDR_ARGUMENTS_BAD: return CKR_ARGUMENTS_BAD;
    case CMDR_PIN_INCORRECT: return CKR_PIN_INCORRECT;
    case CMDR_PIN_INVALID: return CKR_PIN_INVALID;
    case CMDR_PIN_LEN_RANGE: return CKR_PIN_LEN_RANGE;
    case CMDR_PIN_LOCKED: return CKR_PIN_LOCKED;
    // A daemon data length out of range is reported to the caller as a key size out of range.
    case CMDR_DATA_LEN_RANGE: return CKR_KEY_SIZE_RANGE;
    case CMDR_DEVICE_REMOVED: return CKR_DEVICE_REMOVED;
    case CMDR_TOKEN_NOT_PRESENT: return CKR_TOKEN_NOT_PRESENT;
    case CMDR_DEVICE_MEMORY: return CKR_DEVICE_MEMORY;
    // The commander's own failed-exchange code sits among the daemon's codes. It gets the same
    // device-error answer as CMDR_GENERAL_ERROR.
    case qvCCommander::EXEC_FAILED: return CKR_DEVICE_ERROR;
    default: return CKR_FUNCTION_FAILED;
  }
}
