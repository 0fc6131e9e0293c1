// main() for suites that run under the program's own application object, offscreen.
#include "Application.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    const sveltor::test::TIsolatedEnvironment environment;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    sveltor::TApplication app(argc, argv);
    app.Initialize();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
