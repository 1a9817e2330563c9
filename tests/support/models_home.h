#pragma once
// A private home for the model tests, so settings.json, murro.log and models/ are the
// test's own.
#include <filesystem>
#include <string>

#include "models/catalogue.h"
#include "state/settings.h"
#include "support/http_test_server.h"
#include "support/test_home.h"

namespace murro::test {

class ModelsHome : public TestHome {
  public:
    fs::path models() const { return data() / "models"; }
    fs::path nemotron() const { return models() / "nemotron-multi"; }

    void settings(const std::string& speak, const std::string& translate_to) const {
        Settings s;
        s.speak_language = speak;
        s.translate_to = translate_to;
        (void)save_settings(s);
    }
};

}  // namespace murro::test
