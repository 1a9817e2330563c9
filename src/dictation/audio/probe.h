#pragma once
// The microphone probe. Opening an audio device can hang inside the sound system, so
// the caller never opens it itself: it runs this program again with --mic-probe, and the
// child (mic_probe_child) opens the default input device once and exits. The parent
// gives up at the deadline, kills the child's process group and reaps the child.
// The deadline counts from the moment the child reports it is running: starting the
// whole program (some 180 shared libraries) can itself take seconds on a loaded machine,
// and that is no sign of a hung sound system. A child that never gets that far is given
// up at the start deadline.
#include <chrono>
#include <string>

#include "common/error.h"
#include "dictation/audio/audio_input.h"

namespace murro {

inline constexpr std::chrono::milliseconds kProbeDeadline{6000};
inline constexpr std::chrono::milliseconds kProbeStartDeadline{30000};

// Runs `executable --mic-probe` and waits at most `deadline` (reading its output
// included) once the child runs, and at most `start_deadline` for it to report that.
// Success, or the text to show the user. Blocks the calling thread.
Status probe_microphone(const std::string& executable = "/proc/self/exe",
                        std::chrono::milliseconds deadline = kProbeDeadline,
                        std::chrono::milliseconds start_deadline = kProbeStartDeadline);

// The child's side: reports to the parent that it runs, then default device, its default
// configuration, a stream built and started with a do-nothing callback, then dropped; a build or
// start failure is "microphone blocked: {}". Writes no log lines.
Status mic_probe_child(AudioHost& host = default_audio_host());

// Error callback of the probe's stream: "mic probe stream error: {}" on standard error.
void on_probe_capture_error(std::string_view message);

}  // namespace murro
