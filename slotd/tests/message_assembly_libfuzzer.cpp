// libFuzzer entry over the same input as the bounded message-assembly fuzz
// test; built only with clang (see docs/testing.md).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "slotd/tests/message_assembly_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
  std::string why;
  if (!RunMessageAssemblyFuzzInput(pData, size, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}
