/*
 * Tests CIniFile against files in a temporary directory: parsing by Load, case-blind lookups,
 * defaults for missing things, setters and deletes, and Save. Most checks read the whole content
 * back through Save, whose lines end in CR LF, so the order of comments, values and sections is
 * seen too.
 */
#include "runtime/ini_file.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::ReadFile;
using qvtest::WriteFile;

// The directory's names other than . and ..; an empty set if it cannot be opened.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* listing = opendir(dir.c_str())) {
    while (const struct dirent* entry = readdir(listing)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.insert(entry->d_name);
    }
    closedir(listing);
  }
  return names;
}

// The text with every LF preceded by a CR, as Save ends its lines.
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n') ? std::string("\r\n") : std::string(1, c);
  return out;
}

class IniFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_.File(name); }
  // What Save writes for the content, as a way to see all of it.
  std::string Saved(CIniFile& ini) {
    // The path stays changed after the call, so a later Load or Save on the same object uses
    // saved.ini.
    ini.SetPath(Path("saved.ini"));
    EXPECT_TRUE(ini.Save());
    return ReadFile(Path("saved.ini"));
  }
  qvtest::TempDir dir_;
};

TEST_F(IniFileTest, LoadParsesEachKindOfLine) {
  struct Case {
    const char* file;
    bool loaded;
    const char* content;  // as Save writes it, with LF for CR LF
  } cases[] = {
      {"k=v\nx\n", true, "[]\nk=v\nx\n\n"},  // values before any header
      {"=v\n", true, "[]\n=v\n\n"},
      {";\n[A]\n", true, ";\n\n[A]\n\n"},
      {"[a]b]\n]x[\n", true, "[a]b]\n\n"},
      {"[A\nk=v\n", true, "[]\nk=v\n\n"},  // no "]": not a header
      {"[S]\n key = value \n", true, "[S]\n key = value \n\n"},
      {"[A]\r\nk=v\r\n\r\n", true, "[A]\nk=v\n\n"},
      {"[A]\nk=v;c#x\n", true, "[A]\nk=v;c#x\n\n"},
      {"#c\n[A]\n#d\nk=v\n;e\n", true, ";c\n\n[A]\n;d\n;e\nk=v\n\n"},
      {"lead ; note\n[A]\n", true, "; note\n\n[A]\n\n"},
      {"[A]\nk=\nj\n", true, "[A]\nk\nj\n\n"},
      {"[A]\nk=1\n[B]\n[A]\nk=2\nj=3\n", true, "[A]\nk=2\nj=3\n\n[B]\n\n[A]\n\n"},
      {"[A]\nk=v\n\tbad\n[B]\n", false, "[A]\nk=v\n\n"},
      {"[A]\n\x80x=1\n", false, "[A]\n\n"},
      {";only a comment\n", false, ";only a comment\n\n"},
      {"", false, ""},
  };
  // As the cases show, lines before any header go into a section with an empty name. Comments, ';'
  // or '#', before the first header are saved as header comments with ';', and those in a section
  // are listed before its values. An empty value is saved as its bare name, and a repeated header
  // puts its values into the first section of that name but still adds an empty section. A tab or
  // byte 0x80 at a line's start makes Load false and keeps what came before, and a file with no
  // section loads false.
  for (const Case& c : cases) {
    WriteFile(Path("in.ini"), c.file);
    CIniFile ini(Path("in.ini"));
    EXPECT_EQ(ini.Load(), c.loaded) << c.file;
    EXPECT_EQ(Saved(ini), Crlf(c.content)) << c.file;
  }
}

// Load adds to the content already there: [a] in b.ini finds [A] case-blind, so k becomes 3, yet
// an empty [a] is still appended; a missing file fails and changes nothing.
TEST_F(IniFileTest, LoadAddsToTheContentAndFailsOnAMissingFile) {
  WriteFile(Path("a.ini"), "[A]\nk=1\n");
  WriteFile(Path("b.ini"), "[B]\nj=2\n[a]\nk=3\n");
  CIniFile ini(Path("a.ini"));
  ASSERT_TRUE(ini.Load());
  ini.SetPath(Path("b.ini"));
  ASSERT_TRUE(ini.Load());
  ini.SetPath(Path("missing.ini"));
  EXPECT_FALSE(ini.Load());
  EXPECT_EQ(Saved(ini), Crlf("[A]\nk=3\n\n[B]\nj=2\n\n[a]\n\n"));
}

TEST_F(IniFileTest, LookupsIgnoreCaseAndKeepTheSpelling) {
  WriteFile(Path("in.ini"), "[Sec]\nKey=1\n key =2\n");
  CIniFile ini(Path("in.ini"));
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.FindSection("SEC"), 0);
  EXPECT_EQ(ini.GetValue("sec", "KEY"), "1");
  EXPECT_EQ(ini.GetValue("sec", "key ", "absent"), "absent");  // the blanks are part of the name
  EXPECT_EQ(ini.GetValue("sec", " KEY "), "2");
  EXPECT_EQ(ini.SectionName(0), "Sec");
  EXPECT_EQ(ini.ValueName("sec", 0), "Key");
  // With false nothing may be created; kEy matches Key, so only the text changes and the spelling
  // Key stays.
  EXPECT_TRUE(ini.SetValue("SEC", "kEy", "9", false));
  EXPECT_EQ(Saved(ini), Crlf("[Sec]\nKey=9\n key =2\n\n"));
}

// Index 0 is section S and value a; other indexes and unknown names give -1, 0, an empty name or
// the default.
TEST_F(IniFileTest, MissingThingsGiveDefaults) {
  CIniFile ini;
  ini.SetValue("S", "a", "x");
  EXPECT_EQ(ini.FindSection("T"), -1);
  EXPECT_EQ(ini.FindValue(0, "b"), -1);
  EXPECT_EQ(ini.FindValue(1, "a"), -1);
  EXPECT_EQ(ini.FindValue(-1, "a"), -1);
  EXPECT_EQ(ini.ValueCount("T"), 0);
  EXPECT_EQ(ini.ValueCount(5), 0);
  EXPECT_EQ(ini.SectionName(1), "");
  EXPECT_EQ(ini.ValueName(0, 1), "");
  EXPECT_EQ(ini.ValueName("T", 0), "");
  EXPECT_EQ(ini.GetValue(0, 1, "d"), "d");
  EXPECT_EQ(ini.GetValue(-1, 0, "d"), "d");
  EXPECT_EQ(ini.GetValue("S", "b", "d"), "d");
  EXPECT_EQ(ini.GetValue("T", "a", "d"), "d");
  EXPECT_EQ(ini.GetValue(0, 0, "d"), "x");
}

TEST_F(IniFileTest, NumbersAndBooleans) {
  struct Case {
    const char* text;  // nullptr: no such value
    int number;
  } cases[] = {
      {"", 0},      {"12abc", 12},  {" -7", -7},          {"x1", 0},
      {nullptr, 42}, {"0", 0},      {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
  };
  // GetValueInt reads blanks, a sign and digits up to the first other character, gives 0 for text
  // without a number, clamps overflow to INT_MAX or INT_MIN, and uses the default 42 only for a
  // missing value; GetValueBool is true when that number is nonzero.
  for (const Case& c : cases) {
    CIniFile ini;
    ini.AddSection("S");
    if (c.text != nullptr) ini.SetValue("S", "n", c.text);
    EXPECT_EQ(ini.GetValueInt("S", "n", 42), c.number) << (c.text ? c.text : "(none)");
    EXPECT_EQ(ini.GetValueBool("S", "n", true), c.number != 0) << (c.text ? c.text : "(none)");
  }
  CIniFile ini;
  EXPECT_TRUE(ini.SetValueInt("S", "n", -15));
  EXPECT_TRUE(ini.SetValueBool("S", "b", true));
  EXPECT_TRUE(ini.SetValueBool("S", "c", false));
  EXPECT_EQ(Saved(ini), Crlf("[S]\nn=-15\nb=1\nc=0\n\n"));
}

TEST_F(IniFileTest, SettersAndDeletes) {
  CIniFile ini;
  EXPECT_FALSE(ini.SetValue("S", "a", "1", false));  // no section: nothing added
  EXPECT_EQ(ini.GetSectionCount(), 0);
  EXPECT_TRUE(ini.SetValue("S", "a", "1"));
  EXPECT_FALSE(ini.SetValue("S", "b", "2", false));  // no value: nothing added
  EXPECT_TRUE(ini.SetValue("S", "b", "2"));
  EXPECT_TRUE(ini.SetValue("S", "c", "3"));
  EXPECT_TRUE(ini.SetValue("S", "A", "4", false));
  EXPECT_EQ(ini.AddSection("S"), 1);  // a second section of that name
  // Index 1 is the second S, while the name s finds the first.
  EXPECT_TRUE(ini.AddSectionComment(1, "second"));
  EXPECT_TRUE(ini.AddSectionComment("s", "first"));
  EXPECT_FALSE(ini.AddSectionComment("T", "none"));
  EXPECT_FALSE(ini.AddSectionComment(2, "none"));
  ini.AddHeaderComment("head");

  EXPECT_TRUE(ini.DeleteValue("S", "b"));  // c moves up
  EXPECT_EQ(ini.ValueName("S", 1), "c");
  EXPECT_FALSE(ini.DeleteValue("S", "b"));
  EXPECT_FALSE(ini.DeleteValue("T", "a"));
  // Section comments are saved before values, and a holds 4 because setting A matched it.
  EXPECT_EQ(Saved(ini), Crlf(";head\n\n[S]\n;first\na=4\nc=3\n\n[S]\n;second\n\n"));

  EXPECT_TRUE(ini.DeleteSection("s"));  // only the first of the two
  EXPECT_EQ(Saved(ini), Crlf(";head\n\n[S]\n;second\n\n"));
  EXPECT_FALSE(ini.DeleteSection("T"));
  ini.Reset();
  EXPECT_EQ(ini.GetSectionCount(), 0);
  EXPECT_EQ(Saved(ini), "");
}

TEST_F(IniFileTest, SaveAndLoadRoundTrip) {
  // Round trip: '#' comments come back with ';', a comment before a value is listed ahead of the
  // section's values, and blanks around '=' are kept.
  WriteFile(Path("in.ini"), "#about\n;more\n[Paths]\nroot=/usr/local/okyra_qv\n#why\nbare\n[Empty]\n[x]\nk = v \n");
  CIniFile ini(Path("in.ini"));
  ASSERT_TRUE(ini.Load());
  const std::string saved = Saved(ini);
  EXPECT_EQ(saved, Crlf(";about\n;more\n\n[Paths]\n;why\nroot=/usr/local/okyra_qv\nbare\n\n[Empty]\n\n[x]\nk = v \n\n"));

  CIniFile again(Path("saved.ini"));
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.GetValue("paths", "ROOT"), "/usr/local/okyra_qv");
  again.SetPath(Path("again.ini"));
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(ReadFile(Path("again.ini")), saved);
}

TEST_F(IniFileTest, SaveReplacesTheFileWholeAndKeepsItsMode) {
  const std::string path = Path("conf.ini");
  WriteFile(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  CIniFile ini(path);
  ini.SetValue("S", "k", "v");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(ReadFile(path), Crlf("[S]\nk=v\n\n"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Failures are reported, leave the file as it was and no temporary behind.
  ASSERT_EQ(mkdir(Path("dir.ini").c_str(), 0700), 0);
  ini.SetPath(Path("dir.ini"));
  // Save fails when a directory stands at the path or the path's directory is missing.
  EXPECT_FALSE(ini.Save());
  ini.SetPath(Path("missing/conf.ini"));
  EXPECT_FALSE(ini.Save());

  ini.SetPath(path);
  ini.SetValue("S", "big", std::string(100000, 'x'));
  // In a child, a 1000-byte file size limit with SIGXFSZ ignored makes writing the 100000-byte
  // value fail. Exit status 0 means Save reported that failure, and the file keeps its earlier
  // content.
  qvtest::ChildProcess limited([&] {
    // The disk "fills up" after 1000 bytes.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    return ini.Save() ? 1 : 0;
  });
  EXPECT_EQ(limited.Wait(), 0);
  EXPECT_EQ(ReadFile(path), Crlf("[S]\nk=v\n\n"));

  // Only the two entries the test made remain, so no Save, failed or not, leaves a temporary file.
  EXPECT_EQ(Entries(dir_.Path()), (std::set<std::string>{"conf.ini", "dir.ini"}));
}

}  // namespace
