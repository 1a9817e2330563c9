#pragma once
// The ALSA implementation of the audio input layer.
//
// Device: the PCM "default", opened for capture in non-blocking mode. When ALSA has no
// such device (no configuration, no card: ENOENT, ENODEV, ENXIO) there is no default
// input device; any other open failure makes a device whose configuration query
// reports that failure.
//
// Default input configuration (ALSA has none of its own, so this policy is ours):
//   format    the first the device offers of I16, F32, I32, F64, U16, U8, then I8 and
//             U32 (offered only so the probe can open such a device; capture refuses them);
//   channels  1 when offered, else the fewest the device offers;
//   rate      16000 Hz when offered, else the lowest offered rate above 16000 Hz,
//             else the highest offered rate.
// Most desktops route "default" through a sound server that offers everything, which
// gives I16 mono at 16 kHz: no conversion, down-mix or resampling at all.
//
// Period policy: a period of 100 ms (rate / 10 frames, as near as the device allows) and
// a buffer of 10 periods. Each period is one read and one data callback, so at 16 kHz
// every chunk the session sees holds 1600 samples; the voice gate's noise-floor dynamics
// are tuned per chunk and rely on this steady size. A dropped stream reads out what the
// buffer still holds (up to a second) before it stops.
#include <memory>

#include "dictation/audio/audio_input.h"

namespace murro {

std::unique_ptr<AudioHost> make_alsa_host();

}  // namespace murro
