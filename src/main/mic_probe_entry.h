#pragma once
#include "common/error.h"

namespace murro {

// The --mic-probe child mode: open the default microphone once.
Status run_mic_probe_child();

}  // namespace murro
