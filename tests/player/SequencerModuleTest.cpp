// The synthesizer module the window program loads: found, loaded and working, and every
// way it can be missing named in the start-up error.
#include "SequencerModule.h"

#include "MidiFixtures.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

namespace sveltor {
namespace {

using test::TTempDir;

TEST(SequencerModule, TheModuleMakesASequencerThatJudgesSongs) {
    const std::unique_ptr<TSequencer> device = LoadSequencerModule({SVELTOR_FLUID_MODULE});
    ASSERT_NE(device, nullptr);
    TTempDir dir;
    test::WriteBytes(dir / "SONG.MID", test::MakeSong({.Quarters = 2}));
    test::WriteBytes(dir / "WRAPPED.MID", test::Wrap(test::MakeSong({.Quarters = 2})));
    device->Open(dir / "SONG.MID");
    EXPECT_TRUE(device->CanPlay());
    // Its failure is ours, caught as ours across the module's boundary.
    EXPECT_THROW(device->Open(dir / "WRAPPED.MID"), EMCIDeviceError);
}

TEST(SequencerModule, TheProgramLooksBesideItselfInstalledAndInTheBuildTree) {
    const std::vector<std::string> paths = SequencerModulePaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0].find("/../lib/"), std::string::npos) << paths[0];
    EXPECT_NE(paths[0].find("/sveltor/sveltor_fluid.so"), std::string::npos) << paths[0];
    EXPECT_NE(paths[1].find("/player/sveltor_fluid.so"), std::string::npos) << paths[1];
}

// Nothing there, a file that is no module, and a module without our entry point: the
// error names each place and why, and the first that works after them is taken.
TEST(SequencerModule, EveryPlaceThatFailsIsNamedInTheError) {
    TTempDir dir;
    test::WriteBytes(dir / "garbage.so", {'n', 'o', 't', ' ', 'E', 'L', 'F'});
    const std::vector<std::string> failing = {dir / "missing.so", dir / "garbage.so",
                                              SVELTOR_OTHER_LIBRARY};
    try {
        LoadSequencerModule(failing);
        FAIL() << "no module should have loaded";
    } catch (const EMCIDeviceError& e) {
        const std::string& m = e.Message();
        EXPECT_NE(m.find("Cannot load the synthesizer module"), std::string::npos) << m;
        EXPECT_NE(m.find(dir / "missing.so" + ": not there"), std::string::npos) << m;
        EXPECT_NE(m.find(dir / "garbage.so" + ": "), std::string::npos) << m;
        EXPECT_NE(m.find("no entry point SveltorNewSequencer"), std::string::npos) << m;
    }
    std::vector<std::string> thenWorking = failing;
    thenWorking.push_back(SVELTOR_FLUID_MODULE);
    EXPECT_NE(LoadSequencerModule(thenWorking), nullptr);
}

} // namespace
} // namespace sveltor
