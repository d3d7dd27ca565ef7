#pragma once

#include <string>
#include <vector>

namespace qvtest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path of an entry inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a whole file, replacing it; fails the current test on error.
void WriteFile(const std::string& path, const std::string& content);
// The whole content of a file, empty when it cannot be read.
std::string ReadFile(const std::string& path);
// An entry as it stands: kind and mode, owner, inode, modification and
// change times, and a regular file's content or a link's target; "absent"
// when there is none. Whatever changes, replaces or removes the entry
// changes the description.
std::string DescribeEntry(const std::string& path);
// The names of the entries of a directory that start with prefix, sorted.
std::vector<std::string> EntriesStartingWith(const std::string& directory, const std::string& prefix);

}  // namespace qvtest
