// The real ProcessRunner: wtype, wl-copy and wl-paste through the program's one child
// process helper.
#include "common/process.h"
#include "dictation/typing_ports.h"

namespace murro {
namespace {

class SystemRunner final : public ProcessRunner {
  public:
    std::expected<ProcessOutcome, StartFailure> run(const std::vector<std::string>& argv,
                                                    const RunOptions& options) override {
        return run_program(argv, options);
    }
};

}  // namespace

ProcessRunner& system_process_runner() {
    static SystemRunner* runner = new SystemRunner;  // never destroyed: threads may outlive main
    return *runner;
}

}  // namespace murro
