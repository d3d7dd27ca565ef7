/*
 * Builds and prunes the shared monitor configuration in g_iniMonitor from the package's [MONITOR]
 * section. CreateMonitorConfig loads the file, lists the product in [PRODUCTS] and gives it a
 * section. EnterMonitor then copies each monitor's reader values into a section named by a fresh
 * NewTimeUuid and records that UUID in the product's section under the monitor's name.
 * DeleteMonitorConfig follows the same links backwards, and both functions empty g_iniMonitor
 * after they write or remove the file.
 */
#include "setup/monitor_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <vector>

#include "setup/ini_store.h"
#include "setup/setup_globals.h"
#include "setup/setup_messages.h"

namespace {

// Reader descriptions a monitor may list. The count drives a loop that adds
// five values per reader, so one typing slip cannot exhaust the memory.
constexpr long kMaxReaders = 1000;

// The reader description keys, each followed by the reader's index.
const char* const kReaderKeys[] = {"reader_name", "reader_count", "card_atr", "atr_mask", "reader_type"};

// Copies one monitor's reader descriptions from "install.ini" into the
// product's section (under a new UUID) and a section of that UUID.
bool EnterMonitor(const std::string& guid, const std::string& monitor) {
  if (monitor.empty()) {
    PrintMessage(kMessageLevelError, "IniFile get monitor_guid error\n");
    return false;
  }
  if (g_iniInstall.FindSection(monitor) < 0) {
    PrintMessage(kMessageLevelError, "IniFile find monitor_guid key error\n");
    return false;
  }
  // The UUID and its empty section are entered before the count is checked; on a bad count they
  // stay only in memory, since CreateMonitorConfig returns before saving.
  const std::string uuid = NewTimeUuid();
  g_iniMonitor.SetValue(guid, monitor, uuid, true);
  g_iniMonitor.AddSection(uuid);

  const std::string number = g_iniInstall.GetValue(monitor, "number");
  const long count = strtol(number.c_str(), nullptr, 10);
  if (count <= 0) return false;
  if (count > kMaxReaders) {
    PrintMessage(kMessageLevelError, "IniFile monitor number error\n");
    return false;
  }
  g_iniMonitor.SetValue(uuid, "number", number, true);
  // For number=3 this writes reader_name1 through reader_type3, fifteen values. The text "3x" also
  // counts as 3 because strtol stops at the first non-digit, while the text stored under number
  // stays "3x".
  for (long i = 1; i <= count; ++i) {
    for (const char* key : kReaderKeys) {
      const std::string name = key + std::to_string(i);
      g_iniMonitor.SetValue(uuid, name, g_iniInstall.GetValue(monitor, name), true);
    }
  }
  return true;
}

}  // namespace

std::string NewTimeUuid() {
  uuid_t uuid;
  uuid_generate_time(uuid);
  // Room for the 36 characters of the 8-4-4-4-12 hex form and the terminating NUL.
  char text[37];
  snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0], uuid[1],
           uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11], uuid[12],
           uuid[13], uuid[14], uuid[15]);
  return text;
}

bool CreateMonitorConfig() {
  const std::string guid = g_iniInstall.GetValue("COMMON", "PRODUCT_GUID");
  if (guid.empty()) {
    PrintMessage(kMessageLevelError, "IniFile find guid value error\n");
    return false;
  }
  LoadIniFile(&g_iniMonitor, kMonitorConfigPath);
  // The product is listed with an empty value; DeleteMonitorConfig looks it up by name only.
  g_iniMonitor.SetValue("PRODUCTS", guid, "", true);
  if (g_iniMonitor.FindSection(guid) < 0) g_iniMonitor.AddSection(guid);

  const int monitors = g_iniInstall.FindSection("MONITOR");
  // Each value name in [MONITOR] names a section of install.ini that describes one monitor; the
  // values themselves are not read.
  const int count = g_iniInstall.ValueCount(monitors);
  if (count == 0) {
    PrintMessage(kMessageLevelError, "IniFile get monitor count error\n");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    if (!EnterMonitor(guid, g_iniInstall.ValueName(monitors, i))) return false;
  }
  if (!SaveIniFile(&g_iniMonitor, kMonitorConfigPath)) {
    PrintMessage(kMessageLevelError, "monitor configure file save error: %s\n", kMonitorConfigPath);
    return false;
  }
  g_iniMonitor.RemoveAll();
  return true;
}

void DeleteMonitorConfig(const std::string& guid) {
  if (LoadIniFile(&g_iniMonitor, kMonitorConfigPath) != IniLoad::kLoaded) {
    PrintMessage(kMessageLevelError, "Not find monitor config file\n");
    return;
  }
  const int products = g_iniMonitor.FindSection("PRODUCTS");
  if (g_iniMonitor.FindValue(products, guid) < 0) return;
  const int section = g_iniMonitor.FindSection(guid);
  std::vector<std::string> uuids;
  // UUIDs are gathered before the product section is deleted, as they are read from it.
  for (int i = 0; i < g_iniMonitor.ValueCount(section); ++i) uuids.push_back(g_iniMonitor.GetValue(section, i));
  if (section >= 0) g_iniMonitor.DeleteSection(guid);
  for (const std::string& uuid : uuids) {
    if (!uuid.empty()) g_iniMonitor.DeleteSection(uuid);
  }
  g_iniMonitor.DeleteValue("PRODUCTS", guid);
  if (g_iniMonitor.ValueCount("PRODUCTS") > 0) {
    SaveIniFile(&g_iniMonitor, kMonitorConfigPath);
  } else {
    // With no product left the file is removed rather than saved empty.
    unlink(kMonitorConfigPath);
  }
  g_iniMonitor.RemoveAll();
}
