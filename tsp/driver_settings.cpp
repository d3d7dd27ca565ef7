#include "tsp/driver_settings.h"

#include <mutex>

namespace tsp {
namespace {

std::mutex g_settingsMutex;
std::string g_envRoot;

}  // namespace

void SetEnvRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_envRoot = root;
}

std::string GetEnvRoot() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_envRoot;
}

}  // namespace tsp
