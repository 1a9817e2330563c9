#pragma once
// The start-up model preload: warm the recogniser the first dictation will use, so
// the first hotkey press does not wait seconds for a model load.
#include "common/error.h"
#include "state/settings.h"

namespace murro {

enum class PreloadChoice { none, whisper, transducer };

// The rule on the settings as stored (exact texts, no trimming or case folding):
// Hebrew, or translating into English from another language, uses whisper.cpp and
// preloads it only when ggml-small.bin is present (and then never the transducer);
// every other case preloads the transducer when its four files are present.
PreloadChoice preload_choice(const Settings& settings, bool whisper_small_present,
                             bool transducer_installed);

// Starts the detached preload thread the rule asks for, if any, and does not wait for
// it. Fails only when the thread cannot be started.
Status start_model_preload(const Settings& settings);

}  // namespace murro
