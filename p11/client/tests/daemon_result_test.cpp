/*
 * Checks MapDaemonResult over a table of daemon result codes and the PKCS#11 return values
 * expected for them, including codes that collapse onto generic failures.
 */
#include <gtest/gtest.h>

#include "daemon_protocol/ipc_codes.h"
#include "p11/client/daemon_result.h"

namespace {

// Several daemon codes share one PKCS#11 value: CMDR_NO_MEMORY and the last three rows all map to
// CKR_FUNCTION_FAILED.
TEST(MapDaemonResult, TableAndEverythingElseFails) {
  const struct {
    uint32_t daemon;
    CK_RV pkcs11;
  } cases[] = {
      {CMDR_OK, CKR_OK},
      {CMDR_HOST_MEMORY, CKR_HOST_MEMORY},
      {CMDR_GENERAL_ERROR, CKR_DEVICE_ERROR},  // a command the card did not complete
      {CMDR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
      {CMDR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
      {CMDR_PIN_INCORRECT, CKR_PIN_INCORRECT},
      {CMDR_PIN_INVALID, CKR_PIN_INVALID},
      {CMDR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE},
      {CMDR_PIN_LOCKED, CKR_PIN_LOCKED},
      {CMDR_DATA_LEN_RANGE, CKR_KEY_SIZE_RANGE},
      {CMDR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
      {CMDR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_PRESENT},
      {CMDR_DEVICE_MEMORY, CKR_DEVICE_MEMORY},
      {CMDR_NO_MEMORY, CKR_FUNCTION_FAILED},
      {10, CKR_DEVICE_ERROR},  // no reply
      {CMDR_UNKNOWN_COMMAND, CKR_FUNCTION_FAILED},
      {CMDR_TOKEN_NOT_RECOGNIZED, CKR_FUNCTION_FAILED},
      {CMDR_TSP_ERROR, CKR_FUNCTION_FAILED},
  };
  // The daemon code is streamed so a failure names the row that broke.
  for (const auto& c : cases) EXPECT_EQ(c.pkcs11, MapDaemonResult(c.daemon)) << c.daemon;
}

}  // namespace
