// Process-wide settings of the driver library: the environment root that the
// daemon hands over with TSPSetEnvRoot.
#pragma once

#include <string>

namespace tsp {

void SetEnvRoot(const std::string& root);
std::string GetEnvRoot();

}  // namespace tsp
