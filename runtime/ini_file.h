#pragma once

#include <string>
#include <vector>

// An INI file held in memory: named sections with named values and
// comments, plus comments before the first section. Names are matched
// without regard to letter case and kept as they were given. Several
// sections may bear one name; lookups find the first. Indices are zero-based.
// One thread at a time.
class CIniFile {
 public:
  explicit CIniFile(const std::string& path = "");
  virtual ~CIniFile() = default;

  void SetPath(const std::string& path) { m_strPath = path; }
  // Reads the file at the path and adds what it holds to the content. False
  // when the file cannot be opened, at a line whose first character is not
  // printable (what came before stays), or when no section exists afterwards.
  bool Load();
  // Replaces the file at the path with the content, atomically: a temporary
  // file beside it, with the original's mode, is renamed over it once
  // completely written. False, with the original untouched, on any failure.
  bool Save() const;
  // Removes every section and comment; path and case rule stay.
  void RemoveAll();
  void Reset() { RemoveAll(); }

  int FindSection(const std::string& name) const;
  // Appends a section, even when one of that name exists; its index.
  int AddSection(const std::string& name);
  bool DeleteSection(const std::string& name);
  int GetSectionCount() const { return static_cast<int>(m_sections.size()); }
  std::string SectionName(int section) const;
  std::string GetSectionName(int section) const { return SectionName(section); }

  int FindValue(int section, const std::string& name) const;
  int ValueCount(int section) const;
  int ValueCount(const std::string& section) const { return ValueCount(FindSection(section)); }
  int GetValueCount(int section) const { return ValueCount(section); }
  int GetValueCount(const std::string& section) const { return ValueCount(section); }
  std::string ValueName(int section, int value) const;
  std::string ValueName(const std::string& section, int value) const {
    return ValueName(FindSection(section), value);
  }
  std::string GetValueName(int section, int value) const { return ValueName(section, value); }
  std::string GetValueName(const std::string& section, int value) const { return ValueName(section, value); }

  std::string GetValue(int section, int value, const std::string& defaultText = "") const;
  std::string GetValue(const std::string& section, const std::string& name,
                       const std::string& defaultText = "") const;
  // The text's leading decimal number (0 when it has none); the default when
  // the value does not exist.
  int GetValueInt(const std::string& section, const std::string& name, int defaultNumber = 0) const;
  bool GetValueBool(const std::string& section, const std::string& name, bool defaultBool = false) const;

  // Sets an existing value's text; with create, adds a missing section (at
  // the end) and value (at the end of its section). False when something is
  // missing and create is off.
  bool SetValue(const std::string& section, const std::string& name, const std::string& text,
                bool create = true);
  bool SetValueInt(const std::string& section, const std::string& name, int number);
  bool SetValueBool(const std::string& section, const std::string& name, bool value);
  bool DeleteValue(const std::string& section, const std::string& name);

  void AddHeaderComment(const std::string& text) { m_headerComments.push_back(text); }
  bool AddSectionComment(int section, const std::string& text);
  bool AddSectionComment(const std::string& section, const std::string& text) {
    return AddSectionComment(FindSection(section), text);
  }

  // The form in which names are compared: turned to lower case (ASCII).
  std::string CheckCase(const std::string& text) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::string> valueNames;
    std::vector<std::string> valueTexts;
    std::vector<std::string> comments;
  };

  void LoadLine(const std::string& line, std::string* currentSection);
  bool IsSection(int section) const { return section >= 0 && section < GetSectionCount(); }
  std::string Serialise() const;

  std::string m_strPath;
  std::vector<Section> m_sections;
  std::vector<std::string> m_headerComments;
};
