/*
 * Creates a unique directory with mkdtemp under $TMPDIR, or /tmp when that is unset or empty, and
 * deletes its whole tree depth-first when the object is destroyed. The free helpers let tests
 * write and read files, print an entry's kind, mode, owner, inode, times and content or link
 * target, and list a directory's names by prefix.
 */
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qvtest {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // mkdtemp overwrites the six X's in the buffer itself, so pattern holds the created path
  // afterwards.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvtest.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits every entry before its directory, so each directory is already empty when
  // remove() reaches it. FTW_PHYS removes symbolic links themselves rather than their targets.
  // Returning 0 keeps the walk going after a failed remove.
  nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) {
        remove(path);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing before the check makes a failed final flush count. ASSERT_TRUE returns only from this
  // function, so the caller keeps running after the test is marked failed.
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // When the file cannot be opened, nothing is inserted and the result is empty.
  content << in.rdbuf();
  return content.str();
}

std::string DescribeEntry(const std::string& path) {
  struct stat st;
  // lstat describes a link as itself, not the file it points to.
  if (lstat(path.c_str(), &st) != 0) return path + ": absent\n";
  std::ostringstream text;
  // The mode is printed in octal, so a regular file with mode 0644 shows as 100644. The nanosecond
  // parts make two changes within the same second give different descriptions.
  text << path << ": mode " << std::oct << st.st_mode << std::dec << ", uid " << st.st_uid << ", inode " << st.st_ino
       << ", modified " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << ", changed " << st.st_ctim.tv_sec << "."
       << st.st_ctim.tv_nsec;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    // readlink writes no terminator, so the returned length bounds the string. A failure (-1) is
    // clamped to an empty target.
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    text << ", to " << std::string(target, static_cast<size_t>(std::max<ssize_t>(length, 0)));
  } else if (S_ISREG(st.st_mode)) {
    text << ", holding \"" << ReadFile(path) << "\"";
  }
  return text.str() + "\n";
}

std::vector<std::string> EntriesStartingWith(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // This is a prefix match, so an empty prefix matches every name, including "." and "..".
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qvtest
