// The speech model store's commands: status replies on the main thread, downloads as
// tasks that report through "model-progress" events.
#include "main/dispatcher.h"
#include "models/catalogue.h"
#include "models/download.h"

namespace murro {

// Each command copies the shared env.emit into its own closure when it needs events, so the stored
// body does not depend on env after registration.
void register_models_commands(Dispatcher& d, const CommandEnv& env) {
    // The status JSON text goes to the page unparsed through RawJson, on the main thread.
    d.add("model_status", RunOn::main, [](const CommandArgs&) -> Result<ReplyValue> {
        return RawJson{model_status_json(model_status())};
    });

    d.add("model_status_multi", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
        auto langs = a.text_list("langs");
        // A missing or non-array "langs", or any non-string element, rejects the call with the
        // reader's message before any status is read.
        if (!langs) return std::unexpected(langs.error());
        return RawJson{model_status_json(model_status_multi(*langs))};
    });

    d.add("download_model", RunOn::task,
          [emit = env.emit](const CommandArgs&) -> Result<ReplyValue> {
              if (auto done = download_model(emit); !done) return std::unexpected(done.error());
              return nlohmann::json(nullptr);
          });

    d.add("download_model_multi", RunOn::task,
          [emit = env.emit](const CommandArgs& a) -> Result<ReplyValue> {
              auto langs = a.text_list("langs");
              if (!langs) return std::unexpected(langs.error());
              // The list is validated before this call, so a bad argument rejects the command
              // without starting a download.
              if (auto done = download_model_multi(*langs, emit); !done)
                  return std::unexpected(done.error());
              return nlohmann::json(nullptr);
          });
}

}  // namespace murro
