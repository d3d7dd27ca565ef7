// Checks a FAT8 volume from the bytes of its data file, apart from the code
// that wrote it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Fat8Check {
  // What can lose or mix data: an unmountable header, a link outside the
  // volume or onto a free cluster, a chain that loops, ends before its size
  // or shares a cluster with another, two entries with one id, an attribute
  // the module never writes.
  std::vector<std::string> faults;
  // Clusters marked used that no chain reaches: how many, and which.
  uint32_t ulLeaked = 0;
  std::vector<uint8_t> leaked;
  // Clusters of chains beyond what their file's size needs.
  uint32_t ulExcess = 0;
  // The header's free count less the clusters actually free.
  int iFreeCountError = 0;
  // The content of every file whose chain checks out, by id (0: directory).
  std::map<uint8_t, std::vector<uint8_t>> contents;

  bool Sound() const { return faults.empty(); }
  bool Clean() const { return faults.empty() && ulLeaked == 0 && ulExcess == 0 && iFreeCountError == 0; }
  std::string Describe() const;
};

Fat8Check CheckFat8Image(const std::vector<uint8_t>& image);
