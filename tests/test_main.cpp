// Every suite runs inside a private mount namespace, where the simulated board's fakes may
// stand at the fixed paths. Without one the suite cannot run, and says so by failing.
#include <gtest/gtest.h>

#include <cstdio>

#include "simboard.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::string why = simboard::enterPrivateNamespace();
  if (!why.empty()) {
    std::fprintf(stderr, "FAILED: cannot enter a private mount namespace: %s\n"
                         "Run the tests as root, or where user namespaces are allowed.\n",
                 why.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
