/*
 * Keeps an INI file in memory and moves it to and from disk. Load reads the file line by line,
 * strips the line ending and hands each non-empty line to LoadLine, which carries the current
 * section name from line to line. Serialise writes the content back with CRLF endings, and Save
 * puts it in place through a temporary file that is renamed over the path. Each section keeps
 * valueNames and valueTexts as parallel vectors, which SetValue and DeleteValue grow and shrink
 * together, and names are always compared through CheckCase.
 */
#include "runtime/ini_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// ASCII space through tilde only, so a line starting with a tab or a byte above 126 stops Load.
bool IsPrintable(char c) { return c >= 32 && c <= 126; }

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done; EINTR is retried, and a
  // write of zero bytes counts as failure so the loop cannot spin.
  while (done < data.size()) {
    const ssize_t written = write(fd, data.data() + done, data.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

// A new file beside path, named after it and this process; -1 on failure.
int CreateTempBeside(const std::string& path, std::string* tempPath) {
  // Names run "<path>.tmp<pid>_0", "_1" and so on. O_EXCL fails an existing name with EEXIST,
  // which moves on to the next attempt; any other error ends the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    *tempPath = path + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(attempt);
    const int fd = open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

CIniFile::CIniFile(const std::string& path) : m_strPath(path) {}

bool CIniFile::Load() {
  FILE* file = fopen(m_strPath.c_str(), "re");
  if (file == nullptr) return false;
  std::string currentSection;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  bool stopped = false;
  while (!stopped && (length = getline(&buffer, &capacity, file)) >= 0) {
    std::string line(buffer, static_cast<size_t>(length));
    // "a=b\r\n" becomes "a=b"; a bare "\n" line becomes empty and is skipped.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!IsPrintable(line[0])) {
      stopped = true;
    } else {
      LoadLine(line, &currentSection);
    }
  }
  free(buffer);
  fclose(file);
  // A file holding only comments yields false, though its header comments stay loaded.
  return !stopped && GetSectionCount() > 0;
}

// The first of ";", "#", "[" and "=" decides what a line is.
void CIniFile::LoadLine(const std::string& line, std::string* currentSection) {
  // "key=a;b" is a value whose text is "a;b", while "; x=1" is a comment. A line with none of the
  // four characters is a name with empty text, created in a section named "" when no header came
  // before it.
  const size_t mark = line.find_first_of(";#[=");
  if (mark == std::string::npos) {
    SetValue(*currentSection, line, "", true);
  } else if (line[mark] == ';' || line[mark] == '#') {
    // Once a value line has created section "", later comments go to that section, not the header.
    if (m_sections.empty()) {
      AddHeaderComment(line.substr(mark + 1));
    } else {
      AddSectionComment(*currentSection, line.substr(mark + 1));
    }
  } else if (line[mark] == '[') {
    // The last ']' closes the name, so "[a]b]" names section "a]b". A "[" without a later "]" is
    // ignored, and the current section is unchanged.
    const size_t close = line.rfind(']');
    if (close != std::string::npos && close > mark) {
      *currentSection = line.substr(mark + 1, close - mark - 1);
      // A repeated header appends an empty duplicate, while values after it still go to the first
      // section of that name.
      AddSection(*currentSection);
    }
  } else {
    // Nothing is trimmed: "k = v" gives the name "k " and the text " v".
    SetValue(*currentSection, line.substr(0, mark), line.substr(mark + 1), true);
  }
}

std::string CIniFile::Serialise() const {
  std::string out;
  // A "#" comment is written back with ";", and text before the mark is lost.
  for (const std::string& comment : m_headerComments) out += ";" + comment + "\r\n";
  if (!m_headerComments.empty()) out += "\r\n";
  for (const Section& section : m_sections) {
    out += "[" + section.name + "]\r\n";
    for (const std::string& comment : section.comments) out += ";" + comment + "\r\n";
    for (size_t i = 0; i < section.valueNames.size(); ++i) {
      out += section.valueNames[i];
      // A value without a name keeps its "=", or its line would come back
      // empty and the value would be lost.
      if (!section.valueTexts[i].empty() || section.valueNames[i].empty()) out += "=" + section.valueTexts[i];
      out += "\r\n";
    }
    out += "\r\n";
  }
  return out;
}

bool CIniFile::Save() const {
  std::string tempPath;
  const int fd = CreateTempBeside(m_strPath, &tempPath);
  if (fd < 0) return false;
  struct stat original;
  // When the file does not exist yet, stat fails and the temporary file keeps 0666 less the umask.
  bool ok = stat(m_strPath.c_str(), &original) != 0 || fchmod(fd, original.st_mode & 07777) == 0;
  ok = ok && WriteAll(fd, Serialise());
  ok = ok && fsync(fd) == 0;
  // close comes first so the descriptor is released even after an earlier failure.
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(tempPath.c_str(), m_strPath.c_str()) == 0;
  if (!ok) unlink(tempPath.c_str());
  return ok;
}

void CIniFile::RemoveAll() {
  m_sections.clear();
  m_headerComments.clear();
}

int CIniFile::FindSection(const std::string& name) const {
  const std::string wanted = CheckCase(name);
  for (size_t i = 0; i < m_sections.size(); ++i) {
    if (CheckCase(m_sections[i].name) == wanted) return static_cast<int>(i);
  }
  return -1;
}

int CIniFile::AddSection(const std::string& name) {
  m_sections.push_back(Section{name, {}, {}, {}});
  return GetSectionCount() - 1;
}

bool CIniFile::DeleteSection(const std::string& name) {
  const int section = FindSection(name);
  if (section < 0) return false;
  // Later sections shift down by one, so indices callers hold become stale.
  m_sections.erase(m_sections.begin() + section);
  return true;
}

std::string CIniFile::SectionName(int section) const { return IsSection(section) ? m_sections[section].name : ""; }

int CIniFile::FindValue(int section, const std::string& name) const {
  if (!IsSection(section)) return -1;
  const std::string wanted = CheckCase(name);
  const std::vector<std::string>& names = m_sections[section].valueNames;
  for (size_t i = 0; i < names.size(); ++i) {
    if (CheckCase(names[i]) == wanted) return static_cast<int>(i);
  }
  return -1;
}

int CIniFile::ValueCount(int section) const {
  return IsSection(section) ? static_cast<int>(m_sections[section].valueNames.size()) : 0;
}

std::string CIniFile::ValueName(int section, int value) const {
  if (!IsSection(section) || value < 0 || value >= ValueCount(section)) return "";
  return m_sections[section].valueNames[value];
}

std::string CIniFile::GetValue(int section, int value, const std::string& defaultText) const {
  if (!IsSection(section) || value < 0 || value >= ValueCount(section)) return defaultText;
  return m_sections[section].valueTexts[value];
}

std::string CIniFile::GetValue(const std::string& section, const std::string& name,
                               const std::string& defaultText) const {
  const int index = FindSection(section);
  // A missing section gives -1, which makes FindValue -1 and yields defaultText.
  return GetValue(index, FindValue(index, name), defaultText);
}

int CIniFile::GetValueInt(const std::string& section, const std::string& name, int defaultNumber) const {
  const int index = FindSection(section);
  const int value = FindValue(index, name);
  if (value < 0) return defaultNumber;
  // strtol stops at the first non-digit: "42abc" gives 42 and "abc" gives 0. Where long is 64-bit,
  // "99999999999" clamps to INT_MAX.
  const long number = strtol(m_sections[index].valueTexts[value].c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(number, INT_MIN, INT_MAX));
}

bool CIniFile::GetValueBool(const std::string& section, const std::string& name, bool defaultBool) const {
  // Text such as "yes" parses as 0 and reads as false.
  return GetValueInt(section, name, defaultBool ? 1 : 0) != 0;
}

bool CIniFile::SetValue(const std::string& section, const std::string& name, const std::string& text,
                        bool create) {
  int index = FindSection(section);
  if (index < 0) {
    if (!create) return false;
    index = AddSection(section);
  }
  Section& target = m_sections[index];
  const int value = FindValue(index, name);
  if (value >= 0) {
    target.valueTexts[value] = text;
    return true;
  }
  if (!create) return false;
  target.valueNames.push_back(name);
  target.valueTexts.push_back(text);
  return true;
}

bool CIniFile::SetValueInt(const std::string& section, const std::string& name, int number) {
  return SetValue(section, name, std::to_string(number), true);
}

bool CIniFile::SetValueBool(const std::string& section, const std::string& name, bool value) {
  return SetValueInt(section, name, value ? 1 : 0);
}

bool CIniFile::DeleteValue(const std::string& section, const std::string& name) {
  const int index = FindSection(section);
  const int value = FindValue(index, name);
  if (value < 0) return false;
  Section& target = m_sections[index];
  target.valueNames.erase(target.valueNames.begin() + value);
  target.valueTexts.erase(target.valueTexts.begin() + value);
  return true;
}

bool CIniFile::AddSectionComment(int section, const std::string& text) {
  if (!IsSection(section)) return false;
  m_sections[section].comments.push_back(text);
  return true;
}

// Only A–Z change; every other byte is kept as it is.
std::string CIniFile::CheckCase(const std::string& text) const {
  std::string result = text;
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}
