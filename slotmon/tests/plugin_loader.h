// The KX31 plug-in loaded and bound as the slot daemon binds it: dlopen,
// dllGetInfo, TSPSetEnvRoot with an environment root, pfnInit; and reader
// records kept as the daemon keeps them.
#pragma once

#include <library_interfaces/slotmon_interface.h>

#include <string>
#include <vector>

namespace slotmon::testing {

class LoadedPlugin {
 public:
  explicit LoadedPlugin(const std::string& env_root);
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;

  const SLOTMON_INFO& info() const { return *info_; }
  const SLOTMON_FUNCS& f() const { return *info_->pFuncs; }
  std::vector<std::string> readers() const;
  // The device id the plug-in reports for a reader; empty when it fails.
  std::string extra_data(const std::string& reader) const;

 private:
  void* library_ = nullptr;
  SLOTMON_INFO* info_ = nullptr;
};

// The daemon's records of a plug-in's readers.
class ReaderRecords {
 public:
  explicit ReaderRecords(const std::vector<std::string>& names);
  SLOTMON_READER_STATE* data() { return states_.data(); }
  uint32_t count() const { return static_cast<uint32_t>(names_.size()); }
  const SLOTMON_READER_STATE& operator[](size_t i) const { return states_[i]; }
  // What the daemon does after a wait: the event state becomes the current.
  void accept();
  // The ATR form reported for reader i.
  std::vector<uint8_t> atr(size_t i) const;

 private:
  std::vector<std::string> names_;
  std::vector<SLOTMON_READER_STATE> states_;
};

}  // namespace slotmon::testing
