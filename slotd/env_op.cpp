/*
 * Builds the daemon's two library configurations from the environment root. LoadConfig opens the
 * kind's directory and collects each symbolic link whose name ends in ".so" and resolves to a
 * regular file. It reads the directory's configuration file only for values naming those full
 * paths, then rewrites the CIniFile in memory as one section titled for the kind. SetEnvRoot must
 * run first, and each Get call rebuilds the singleton's own CIniFile member.
 */
#include "slotd/env_op.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace {

struct ConfigPlace {
  const char* directory;
  const char* file;
  const char* title;
};

// Indexed by ConfigKind, so the order must stay TSP_CONFIG, then SLOT_MONITOR_CONFIG.
const ConfigPlace kPlaces[] = {
    {"tsp", "tsp.conf", "TSP configuration file"},
    {"slotmon", "slotmon.conf", "Slot monitor configuration file"},
};

// A library name ends with its first ".so": "a.so" qualifies, "a.so.1" and
// "a.sox.so" do not.
bool IsLibraryName(const std::string& name) {
  // For "libx.so" pos is 4 and 4 + 3 equals its size 7; for "a.so.1" pos 1 + 3 is not 6.
  const size_t pos = name.find(".so");
  return pos != std::string::npos && pos + 3 == name.size();
}

// A symbolic link, with a library name, that resolves to a regular file.
bool IsLibraryLink(int dirFd, const char* name) {
  struct stat st;
  // Checked without following first, so a plain ".so" file that is not a link never counts.
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
  if (!IsLibraryName(name)) return false;
  return fstatat(dirFd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CqvEnvOp* CqvEnvOp::GetInstance() {
  static CqvEnvOp instance;
  return &instance;
}

bool CqvEnvOp::SetEnvRoot(const char* szPath) {
  if (szPath == nullptr) return false;
  if (szPath[0] == '/') {
    m_strEnvRoot = szPath;
    return true;
  }
  // A working directory longer than this buffer makes getcwd fail, and so SetEnvRoot fails.
  char cwd[260];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  m_strEnvRoot = std::string(cwd) + "/" + szPath;
  return true;
}

const char* CqvEnvOp::GetEnvRoot() const {
  return m_strEnvRoot.empty() ? nullptr : m_strEnvRoot.c_str();
}

CIniFile* CqvEnvOp::GetTspConfig() {
  return LoadConfig(TSP_CONFIG, &m_TspConfig) ? &m_TspConfig : nullptr;
}

CIniFile* CqvEnvOp::GetSlotMonitorConfig() {
  return LoadConfig(SLOT_MONITOR_CONFIG, &m_SlotMonitorConfig) ? &m_SlotMonitorConfig : nullptr;
}

bool CqvEnvOp::LoadConfig(ConfigKind kind, CIniFile* pConfig) {
  // Any other kind is refused before it can index past kPlaces.
  if (pConfig == nullptr || (kind != TSP_CONFIG && kind != SLOT_MONITOR_CONFIG)) return false;
  if (m_strEnvRoot.empty()) return false;
  const ConfigPlace& place = kPlaces[kind];
  const std::string dirPath = m_strEnvRoot + "/" + place.directory;
  // Entries are looked at relative to the directory, without moving the
  // process's working directory.
  const int dirFd = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;

  pConfig->SetPath(dirPath + "/" + place.file);
  // A missing or unreadable file leaves no values, so every library found stays on.
  if (!pConfig->Load()) pConfig->RemoveAll();

  // Full path of each library link, and whether it is switched on.
  std::map<std::string, bool> libraries;
  // fdopendir takes over the descriptor it is given and closedir closes it, while dirFd must stay
  // open for the fstatat calls in the loop.
  const int listFd = dup(dirFd);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  // The duplicate is still ours to close when fdopendir fails.
  if (dir == nullptr && listFd >= 0) close(listFd);
  if (dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      if (IsLibraryLink(dirFd, entry->d_name)) libraries[dirPath + "/" + entry->d_name] = true;
    }
    closedir(dir);
  }
  close(dirFd);

  if (pConfig->GetSectionCount() > 0) {
    // Only the first section is read. A value like "<root>/tsp/a.so=0" switches that path off, and
    // a non-numeric value also reads as 0.
    for (int i = 0; i < pConfig->ValueCount(0); ++i) {
      const auto found = libraries.find(pConfig->ValueName(0, i));
      if (found != libraries.end()) found->second = std::atoi(pConfig->GetValue(0, i, "").c_str()) != 0;
    }
  }

  // Names in the file that match no link found are dropped here.
  pConfig->RemoveAll();
  pConfig->AddSection(place.title);
  for (const auto& [path, on] : libraries) pConfig->SetValue(place.title, path, on ? "1" : "0", true);
  return true;
}
