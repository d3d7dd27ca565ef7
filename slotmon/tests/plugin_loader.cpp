/*
 * Loads the plug-in and binds it in the daemon's order: dlopen, dllGetInfo, TSPSetEnvRoot, then
 * pfnInit. Any failure in that chain is thrown as std::runtime_error, and the destructor calls
 * pfnFini before dlclose. readers and extra_data first ask for the size with a null buffer and
 * then fetch the data. ReaderRecords owns the reader names and the state array given to
 * pfnWaitForChange.
 */
#include "slotmon/tests/plugin_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace slotmon::testing {

LoadedPlugin::LoadedPlugin(const std::string& env_root) {
  library_ = dlopen(SLOTMON_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (!library_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  auto get_info = reinterpret_cast<SLOTMON_GET_INFO_FN>(dlsym(library_, "dllGetInfo"));
  auto set_root = reinterpret_cast<SLOTMON_SET_ENV_ROOT_FN>(dlsym(library_, "TSPSetEnvRoot"));
  if (!get_info || !set_root || get_info(&info_) != 0 || !info_ || !info_->pFuncs)
    throw std::runtime_error("the plug-in does not describe itself");
  // The root is set before pfnInit, so it is in place by the time Init runs.
  set_root(env_root.c_str());
  if (f().pfnInit(0) != 0) throw std::runtime_error("pfnInit failed");
}

LoadedPlugin::~LoadedPlugin() {
  f().pfnFini(0);
  dlclose(library_);
}

std::vector<std::string> LoadedPlugin::readers() const {
  uint32_t len = 0;
  EXPECT_EQ(f().pfnListReaders(nullptr, &len), 0u);
  std::string buffer(len, '\0');
  EXPECT_EQ(f().pfnListReaders(buffer.data(), &len), 0u);
  std::vector<std::string> names;
  // Names sit back to back, each NUL-terminated, and the list ends at an empty name. For example,
  // "KX 0" to "KX 3" fill 20 bytes, and the final NUL makes len 21; the loop reaches offset 20,
  // finds that NUL and stops.
  for (size_t at = 0; at < buffer.size() && buffer[at]; at += names.back().size() + 1)
    names.push_back(buffer.c_str() + at);
  return names;
}

std::string LoadedPlugin::extra_data(const std::string& reader) const {
  uint32_t len = 0;
  if (f().pfnGetExtraData(reader.c_str(), nullptr, &len) != 0) return "";
  std::string data(len + 1, '\0');  // the daemon's n + 1 zeroed bytes
  // The capacity is one byte past the size first reported, and the plug-in must write back exactly
  // that reported size.
  uint32_t capacity = len + 1;
  if (f().pfnGetExtraData(reader.c_str(), reinterpret_cast<uint8_t*>(data.data()), &capacity) != 0) return "";
  EXPECT_EQ(capacity, len);
  data.resize(capacity);
  return data;
}

ReaderRecords::ReaderRecords(const std::vector<std::string>& names) : names_(names), states_(names.size()) {
  for (size_t i = 0; i < names_.size(); ++i) {
    // szReader points into this object's own copies of the names, so it stays valid only while
    // names_ is left unchanged.
    states_[i].szReader = names_[i].c_str();
    states_[i].ulCurrentState = states_[i].ulEventState = SLOTMON_STATE_EMPTY;
  }
}

void ReaderRecords::accept() {
  for (auto& s : states_) s.ulCurrentState = s.ulEventState;
}

std::vector<uint8_t> ReaderRecords::atr(size_t i) const {
  return std::vector<uint8_t>(states_[i].Atr, states_[i].Atr + states_[i].ulAtrLen);
}

}  // namespace slotmon::testing
