/*
 * Each accessor reads its variable anew on every call. secure_getenv yields null in set-id
 * processes, and a null or empty value gives the fallback.
 */
#include "runtime/env_override.h"

#include <stdlib.h>

namespace our_test_namespace {

std::string GetEnvOverride(const char* name, const char* fallback) {
  const char* value = secure_getenv(name);
  return (value != nullptr && *value != '\0') ? value : fallback;
}

std::string IpcDirectory() { return GetEnvOverride("QV_IPC_DIR", "/tmp"); }

std::string IpcNamespace() { return GetEnvOverride("QV_IPC_NAMESPACE", ""); }

std::string LogFilePath() { return GetEnvOverride("QV_LOG_FILE", "/tmp/Tokenvale.log"); }

}  // namespace our_test_namespace
