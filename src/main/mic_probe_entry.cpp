/*
 * Gives process entry the microphone probe child mode by forwarding to mic_probe_child.
 */
#include "main/mic_probe_entry.h"

#include "dictation/audio/probe.h"

namespace murro {

Status run_mic_probe_child() {
    return mic_probe_child();
}

}  // namespace murro
