// main() for suites that run real widgets in-process: Qt's offscreen platform, so no
// display is needed, and one QApplication for the whole run.
#include "TestEnvironment.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    const sveltor::test::TIsolatedEnvironment environment;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
