// The preview's sequencer, made on a thread of its own while the window is built.
#include "SequencerAhead.h"

#include <fontconfig/fontconfig.h>

namespace sveltor {

TSequencerAhead::TSequencerAhead(TMediaPlayer::TDeviceFactory make) : FMake(std::move(make)) {
    // Where no thread can be had, the window's construction does this work itself.
    FDevice = std::async(std::launch::async | std::launch::deferred, [make = FMake] {
        // The window's first text needs the font configuration, which takes a few
        // milliseconds to read; fontconfig is safe across threads, and Qt finds it loaded
        // when it makes its font database.
        (void)FcInit();
        return make();
    });
}

TMediaPlayer::TDeviceFactory TSequencerAhead::Maker() {
    if (!FDevice.valid())
        return FMake;
    // A future of std::async waits for its thread when it goes, so whoever holds the
    // last copy of this maker destroys a sequencer nobody took only once it is whole.
    return [ahead = std::make_shared<std::future<std::unique_ptr<TSequencer>>>(std::move(FDevice)),
            make = FMake] { return ahead->valid() ? ahead->get() : make(); };
}

} // namespace sveltor
