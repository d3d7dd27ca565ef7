// A bounded fuzz run of INI files under CTest: configuration files of the
// system's own kinds, mutated by bytes and by lines, loaded, looked up, saved
// and loaded again. Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/tests/ini_fuzz_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Cases a reader of the format trips over, each kept as found.
const char* const kRegressionSeeds[] = {
    // A value with neither name nor text.
    "[s]\n=\n",
    // Values before the first section, and a section of no name later.
    "a=1\n[]\nb=2\n",
};

TEST(IniFuzz, MutatedFilesLoadSaveAndLoadAgainAlike) {
  const std::vector<Bytes> seeds = {
      Of("LOG_TO_FILE\nIPC_SERVER=error\nSLOTD=debug\n"),
      Of("; the module\n[Settings]\nIdleTimeout=30\r\nCachePin=1\r\n\r\n[Slot]\nName=KX 0\n"),
      Of("[/usr/lib/qv/tsp_kx31.so]\n/usr/lib/qv/tsp_kx31.so=0\n# off\n[B]\nx = y = z\n"),
      Of("[A]\n;c\na=1\n[a]\nA=2\n[A]\nb\n[x]y]\n#h\n"),
  };
  for (const char* seed : kRegressionSeeds) {
    std::string why;
    ASSERT_TRUE(RunIniFuzzInput(reinterpret_cast<const uint8_t*>(seed), std::string(seed).size(), &why)) << why;
  }
  std::mt19937 random(20250214);
  const char pieces[] = {'[', ']', '=', ';', '#', '\r', '\n', ' ', '\0', '\t', 'a', 'A', '\x80', '\x7f'};
  for (int iteration = 0; iteration < 4000; ++iteration) {
    Bytes file = seeds[random() % seeds.size()];
    const int mutations = 1 + static_cast<int>(random() % 8);
    for (int m = 0; m < mutations; ++m) {
      const size_t at = file.empty() ? 0 : random() % (file.size() + 1);
      switch (random() % 4) {
        case 0:
          file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(pieces[random() % sizeof pieces]));
          break;
        case 1:
          if (at < file.size()) file.erase(file.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 2:
          if (at < file.size()) file[at] = static_cast<uint8_t>(random());
          break;
        default: {
          // A line of another seed, where it begins.
          const Bytes& other = seeds[random() % seeds.size()];
          const size_t from = random() % other.size();
          size_t to = from;
          while (to < other.size() && other[to] != '\n') ++to;
          file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                      other.begin() + static_cast<std::ptrdiff_t>(to));
          break;
        }
      }
    }
    std::string why;
    ASSERT_TRUE(RunIniFuzzInput(file.data(), file.size(), &why)) << "iteration " << iteration << ": " << why;
  }
}

}  // namespace
