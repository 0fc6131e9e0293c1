// main() for suites that need no widgets, in an environment of their own.
#include "TestEnvironment.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    const sveltor::test::TIsolatedEnvironment environment;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
