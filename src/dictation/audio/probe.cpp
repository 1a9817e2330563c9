/*
 * Runs this program again as a child that opens the default input device once, and turns the
 * child's timeout, exit or output into a Status carrying a message for the user. On the child's
 * side, a stream is built and started with a do-nothing data callback, then dropped at once.
 * probe_microphone blocks its caller until the child ends or is given up.
 */
#include "dictation/audio/probe.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/process.h"
#include "common/utf8.h"
#include "state/log.h"

namespace murro {

Status probe_microphone(const std::string& executable, std::chrono::milliseconds deadline,
                        std::chrono::milliseconds start_deadline) {
    // A missing or non-executable file reports errno's text under the same prefix as a failed
    // spawn.
    if (::access(executable.c_str(), X_OK) != 0)
        return fail(fmt::format("probe spawn failed: {}", std::strerror(errno)));

    RunOptions options;
    options.timeout = deadline;
    options.start_timeout = start_deadline;
    options.capture_stdout = true;
    options.inherit_stderr = false;
    options.own_process_group = true;  // a hung child's helpers die with it
    auto run = run_process({executable, "--mic-probe"}, options);
    if (!run) return fail(fmt::format("probe spawn failed: {}", run.error().message));

    const ProcessOutcome& outcome = *run;
    // A timeout is checked before the exit state, so a killed child always gets the sound-setup
    // message.
    if (outcome.timed_out) {
        write_log_line("mic probe: TIMED OUT — audio system not answering");
        return fail("the audio system did not answer; check your sound setup");
    }
    if (outcome.success()) {
        write_log_line("mic probe: ok (child)");
        return {};
    }
    // The child's standard output becomes the message only when it is valid UTF-8 and not blank
    // after trimming.
    std::string text = valid_utf8(outcome.output) ? trim_unicode(outcome.output) : std::string();
    if (text.empty()) text = "the audio system failed while opening the microphone";
    write_log_line(fmt::format("mic probe: failed (child): {}", text));
    return fail(std::move(text));
}

void on_probe_capture_error(std::string_view message) {
    const std::string line = fmt::format("mic probe stream error: {}\n", message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

Status mic_probe_child(AudioHost& host) {
    // Readiness is reported first, so the parent's deadline covers only the device work and not
    // the program's start.
    report_ready();
    auto device = host.default_input_device();
    if (!device) return fail("no input device");
    auto config = device->default_input_config();
    if (!config) return fail(fmt::format("input device not usable: {}", config.error().message));
    auto stream = device->build_input_stream(
        *config, [](const SampleBuffer&) {},
        [](std::string_view message) { on_probe_capture_error(message); });
    if (!stream) return fail(fmt::format("microphone blocked: {}", stream.error().message));
    auto started = (*stream)->start();
    // The stream is dropped before the start result is checked, so it is stopped whether start
    // failed or not.
    stream->reset();
    if (!started) return fail(fmt::format("microphone blocked: {}", started.error().message));
    return {};
}

}  // namespace murro
