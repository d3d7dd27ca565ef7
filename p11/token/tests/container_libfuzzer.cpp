// libFuzzer entry over the same input as the bounded container record fuzz test;
// built only with clang (see docs/testing.md). The FIFOs and locks of the
// run's daemon live in an IPC directory and namespace of the run's own and go
// when it ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "p11/token/tests/container_fuzz_input.h"
#include "tests/support/ipc_isolation.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static qvtest::IpcIsolation isolation;
  for (const std::string& lock : ContainerFuzzLocks()) isolation.RemoveSemaphoreAtEnd(lock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
  std::string why;
  if (!RunContainerFuzzInput(pData, size, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}
