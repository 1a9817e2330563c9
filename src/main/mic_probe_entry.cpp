#include "main/mic_probe_entry.h"

namespace murro {

Status run_mic_probe_child() { return fail("microphone capture is not part of this build"); }

}  // namespace murro
