// A FAT8 writer apart from the module's, changing a data file's bytes the way
// any software that follows the format's own allocation does: every cluster a
// file or the directory takes is the lowest free one, so the directory grows
// into whatever cluster is free when its last one fills and lies spread among
// the files; a file's chain runs through the holes deletions left; nothing is
// ever moved or overwritten with zeros. A file of a size above 0 owns a chain
// whatever its first cluster, which may be cluster 254 (0xFE, also the mark
// of a file without clusters). Tokens written by such software are
// the volumes the module must keep whole.
#pragma once

#include <cstdint>
#include <vector>

#include "p11/token_records/fat8_records.h"

class CLowestFreeWriter {
 public:
  // Works on a formatted volume's bytes, which must outlive the writer.
  explicit CLowestFreeWriter(std::vector<uint8_t>& image);

  // A new empty file; false when the id exists or no cluster is free for a
  // directory that must grow.
  bool Create(uint8_t ucFileId, uint8_t ucAttribute);
  // Gives an existing file these bytes: its size is set first (the chain cut
  // or grown cluster by cluster), then the bytes go over its chain. False
  // when clusters run out; the clusters taken so far stay in its chain.
  bool Write(uint8_t ucFileId, const std::vector<uint8_t>& bytes);
  // Frees the file's chain, removes its entry and frees the directory's last
  // cluster when it is no longer needed.
  bool Delete(uint8_t ucFileId);
  // Create and Write in one.
  bool Add(uint8_t ucFileId, uint8_t ucAttribute, const std::vector<uint8_t>& bytes);

  uint8_t FreeClusters() const { return Header().ucFreeCount; }
  uint32_t ClusterSize() const { return Header().ucClusterSize; }

 private:
  FAT8_HEADER Header() const;
  void SetHeader(const FAT8_HEADER& header);
  uint8_t& Fat(uint32_t ucCluster);
  std::vector<FAT8_DIR_ENTRY> Directory() const;
  void SetDirectory(const std::vector<FAT8_DIR_ENTRY>& directory);
  std::vector<uint8_t> ChainFrom(uint8_t ucFirst) const;
  // The lowest free cluster from ucFrom up; 0 when none is.
  uint8_t LowestFree(uint32_t ucFrom) const;
  void Take(uint8_t ucCluster);
  void Release(uint8_t ucCluster);
  bool SetSize(FAT8_DIR_ENTRY* pEntry, uint16_t usSize);
  uint32_t ClustersFor(uint32_t ulBytes) const;

  std::vector<uint8_t>& m_Image;
};
