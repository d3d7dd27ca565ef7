/*
 * Keeps the environment root and the transport limits in globals guarded by one mutex. SetEnvRoot
 * parses the settings file into fresh defaults before it takes the lock, then stores the root and
 * the limits together. The getters return copies under the lock, and SetTransportLimits replaces
 * the limits outright.
 */
#include "tsp/driver_settings.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "runtime/msg_log.h"

namespace tsp {
namespace {

std::mutex g_settingsMutex;
std::string g_envRoot;
TransportLimits g_limits;

// "NAME=digits" lines; anything else is ignored.
void ReadSettingsFile(const std::string& path, TransportLimits& limits) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    char* end = nullptr;
    const unsigned long value = std::strtoul(line.c_str() + eq + 1, &end, 10);
    // Skips a line with no digits after '=' or with a value beyond 32 bits. strtoul stops at the
    // first non-digit, so "BUSY_TIMEOUT_MS=500ms" still reads 500. The name is not trimmed, so
    // "BUSY_TIMEOUT_MS =5" matches nothing, and a missing file reads no lines.
    if (end == line.c_str() + eq + 1 || value > UINT32_MAX) continue;
    if (name == "BUSY_TIMEOUT_MS") limits.busyTimeoutMs = uint32_t(value);
    if (name == "GET_RESPONSE_CHAIN_MAX") limits.getResponseChainMax = uint32_t(value);
  }
}

}  // namespace

void SetEnvRoot(const std::string& root) {
  TransportLimits limits;
  // An empty root reads the file under kDefaultEnvRoot, but the stored root stays empty. Limits
  // begin from defaults, so this replaces any earlier SetTransportLimits, and retryPauseMs always
  // returns to its default.
  ReadSettingsFile((root.empty() ? std::string(kDefaultEnvRoot) : root) + "/conf/tsp_kx31.cfg",
                   limits);
  get_msg_logger()->SetEnvRoot(root.c_str());
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_envRoot = root;
  g_limits = limits;
}

std::string GetEnvRoot() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_envRoot;
}

std::string GetInstallRoot() {
  const std::string root = GetEnvRoot();
  return root.empty() ? std::string(kDefaultEnvRoot) : root;
}

TransportLimits GetTransportLimits() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_limits;
}

void SetTransportLimits(const TransportLimits& limits) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_limits = limits;
}

}  // namespace tsp
