// The real ProcessRunner: wtype, wl-copy and wl-paste through the program's one child
// process helper.
#include <string_view>

#include "common/process.h"
#include "dictation/typing/typing_ports.h"

namespace murro {
namespace {

class SystemRunner final : public ProcessRunner {
  public:
    Result<ProcessExit> run(const ProcessSpec& spec) override {
        RunOptions options;
        options.timeout = spec.timeout;
        options.capture_stdout = spec.capture_stdout;
        // One byte more than allowed tells a cut-off output from one that just fits.
        options.max_output = spec.max_output + 1;
        options.inherit_stdout = !spec.capture_stdout;
        options.inherit_stderr = !spec.discard_stderr;
        options.input = spec.stdin_bytes;
        options.environment = spec.env;
        auto outcome = run_process(spec.argv, options);
        if (!outcome) {
            // The helper names the program; the typing log wants the OS error's text.
            std::string_view message = outcome.error().message;
            const std::string prefix = "cannot start " + spec.argv.at(0) + ": ";
            if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
            return fail(std::string(message));
        }
        ProcessExit out;
        out.timed_out = outcome->timed_out;
        out.exit_code = outcome->exit_code;
        out.term_signal = outcome->term_signal;
        out.output = std::move(outcome->output);
        if (out.output.size() > spec.max_output) {
            out.output.resize(spec.max_output);
            out.output_truncated = true;
        }
        return out;
    }
};

}  // namespace

ProcessRunner& system_process_runner() {
    static SystemRunner* runner = new SystemRunner;  // never destroyed: threads may outlive main
    return *runner;
}

}  // namespace murro
