#pragma once

#include <string>

#include "runtime/ini_file.h"

// The daemon's environment root (the installation directory holding "conf",
// "tsp" and "slotmon") and the two configurations built from it: every ".so"
// symbolic link to a regular file in "tsp" (or "slotmon") is a library,
// switched on unless "tsp.conf" (or "slotmon.conf") in the same directory
// switches its full path off. The configurations are built in memory and
// never written back.
class CqvEnvOp {
 public:
  enum ConfigKind { TSP_CONFIG, SLOT_MONITOR_CONFIG };

  static CqvEnvOp* GetInstance();

  // A relative path is made absolute against the working directory; false
  // for a null path or an unreadable working directory.
  bool SetEnvRoot(const char* szPath);
  // The root, or null while none is set.
  const char* GetEnvRoot() const;

  // Build the configuration anew on every call; null when the root is empty
  // or the directory cannot be read.
  CIniFile* GetTspConfig();
  CIniFile* GetSlotMonitorConfig();
  bool LoadConfig(ConfigKind kind, CIniFile* pConfig);

  virtual ~CqvEnvOp() = default;

 private:
  CqvEnvOp() = default;

  std::string m_strEnvRoot;
  CIniFile m_TspConfig;
  CIniFile m_SlotMonitorConfig;
};
