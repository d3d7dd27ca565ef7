// Volumes the FAT8 tests start from on the in-memory token, and one
// process's bracket on a volume, as each token lock runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "p11/fat8/io_wrapper.h"
#include "p11/fat8/tests/fat8_session.h"

class CFAT8Volume;
class CMemoryToken;

// A token whose two data files of 4,368 bytes (255 clusters of 16 bytes)
// hold freshly formatted volumes.
CMemoryToken FormattedToken();

// Mounts the volume of that data file in a file system of its own, runs
// work and unmounts (discards when the unmount fails): work's answer.
bool Bracket(CMemoryToken& token, const std::function<bool(CFAT8Volume*)>& work,
             uint8_t ucIndex = REAL_FILE_PUBLIC);

// A volume as earlier modules left it, over a data file formatted to 255
// clusters of 16 bytes: the directory (its own entry and files 1..8, 45
// bytes) in clusters 0, 4 and 8, and each file in the two lowest clusters
// free when it was made (file k: content(k, 20)). With bFull the last file
// takes every cluster left. False when the result does not check out.
bool Fragmented(CMemoryToken& token, bool bFull, uint8_t ucIndex = REAL_FILE_PUBLIC,
                std::vector<uint8_t> (*content)(uint8_t, size_t) = Pattern);
