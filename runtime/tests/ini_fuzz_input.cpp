/*
 * Runs one fuzz input. The bytes go to a file in a per-process scratch directory and are loaded,
 * and every listed section and value must be found by name no later than its place. If loading
 * succeeded, the content is saved, reloaded and compared through Describe. False carries the
 * reason in pWhy.
 */
#include "runtime/tests/ini_fuzz_input.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "runtime/ini_file.h"

namespace {

// Larger inputs return true without being loaded.
constexpr size_t kMaxFile = 16384;

// A directory of this process's own, for the file loaded and the file saved;
// removed when the process ends.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; if mkdtemp fails, m_path stays empty and Ok is
    // false.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qv-ini-fuzz-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) != nullptr) m_path = path.data();
  }
  ~ScratchDir() {
    if (m_path.empty()) return;
    unlink(File("loaded.ini").c_str());
    unlink(File("saved.ini").c_str());
    rmdir(m_path.c_str());
  }
  bool Ok() const { return !m_path.empty(); }
  std::string File(const char* name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

bool WriteBytes(const std::string& path, const uint8_t* pData, size_t size) {
  FILE* file = fopen(path.c_str(), "we");
  if (file == nullptr) return false;
  const bool ok = fwrite(pData, 1, size, file) == size;
  return fclose(file) == 0 && ok;
}

// Everything a reader of the content can see, in order.
std::string Describe(const CIniFile& ini) {
  std::string out;
  for (int s = 0; s < ini.GetSectionCount(); ++s) {
    out += "[" + ini.SectionName(s) + "]\n";
    for (int v = 0; v < ini.ValueCount(s); ++v) out += ini.ValueName(s, v) + "=" + ini.GetValue(s, v) + "\n";
  }
  return out;
}

// Each listed value found by its names, as the first section and value of
// those names.
bool LookupsAgree(const CIniFile& ini, std::string* pWhy) {
  for (int s = 0; s < ini.GetSectionCount(); ++s) {
    const std::string section = ini.SectionName(s);
    const int first = ini.FindSection(section);
    // FindSection gives the first section of a name, so a duplicate may be found earlier than s,
    // never later.
    if (first < 0 || first > s) {
      *pWhy = "section [" + section + "] is not found where it is listed";
      return false;
    }
    for (int v = 0; v < ini.ValueCount(s); ++v) {
      const std::string name = ini.ValueName(s, v);
      const int found = ini.FindValue(s, name);
      if (found < 0 || found > v) {
        *pWhy = "value " + name + " of [" + section + "] is not found where it is listed";
        return false;
      }
      // Only the first section and value of their names must read the same by name as by index.
      if (first == s && found == v && ini.GetValue(section, name, "\x01") != ini.GetValue(s, v)) {
        *pWhy = "value " + name + " of [" + section + "] reads differently by name";
        return false;
      }
      // The results are ignored; the calls only run the numeric parsing on each value.
      ini.GetValueInt(section, name, 7);
      ini.GetValueBool(section, name, true);
    }
  }
  return true;
}

}  // namespace

bool RunIniFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy) {
  if (size > kMaxFile) return true;
  static ScratchDir scratch;
  if (!scratch.Ok()) {
    *pWhy = "no scratch directory";
    return false;
  }
  const std::string loadedPath = scratch.File("loaded.ini");
  const std::string savedPath = scratch.File("saved.ini");
  if (!WriteBytes(loadedPath, pData, size)) {
    *pWhy = "the input cannot be written to a file";
    return false;
  }
  CIniFile loaded(loadedPath);
  const bool bLoaded = loaded.Load();
  if (!LookupsAgree(loaded, pWhy)) return false;
  // A file that loads false is only checked for lookups, never saved.
  if (!bLoaded) return true;

  // Removing the old saved.ini keeps a Save that writes nothing from passing on an earlier file.
  unlink(savedPath.c_str());
  loaded.SetPath(savedPath);
  if (!loaded.Save()) {
    *pWhy = "the loaded content cannot be saved";
    return false;
  }
  CIniFile again(savedPath);
  if (!again.Load()) {
    *pWhy = "the saved file does not load";
    return false;
  }
  if (Describe(again) != Describe(loaded)) {
    *pWhy = "the saved file loads as other content:\n" + Describe(loaded) + "---\n" + Describe(again);
    return false;
  }
  return true;
}
