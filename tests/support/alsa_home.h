#pragma once
// A private HOME whose .asoundrc decides what ALSA's "default" capture device is.
// ALSA caches its configuration per process, so every change reloads it.
#include <alsa/asoundlib.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_home.h"

namespace murro::test {

class AlsaHome : public TestHome {
  public:
    AlsaHome() {
        ::unsetenv("ALSA_CONFIG_PATH");
        reload();
    }
    ~AlsaHome() { reload(); }

    void set_asoundrc(const std::string& text) {
        std::ofstream(root() / ".asoundrc", std::ios::binary) << text;
        reload();
    }
    // The default capture device reads `raw` byte for byte (no pacing).
    void use_file(const std::filesystem::path& raw) {
        set_asoundrc(
            "pcm.!default { type asym capture.pcm \"cap\" playback.pcm \"null\" }\n"
            "pcm.cap { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
            raw.string() + "\" format \"raw\" }\n");
    }
    // The default capture device is the test plugin with these extra fields.
    void use_plugin(const std::string& fields) {
        set_asoundrc(std::string("pcm_type.murrotest { lib \"") + MURRO_TEST_PCM_PLUGIN +
                     "\" }\npcm.!default { type murrotest " + fields + " }\n");
    }

    static void reload() { snd_config_update_free_global(); }
};

// A WAV file whose data chunk holds `data` as is; the header's format fields are only
// informative (the plugin takes format, channels and rate from its configuration).
inline void write_wav(const std::filesystem::path& p, const std::vector<unsigned char>& data,
                      uint16_t channels, uint32_t rate, uint16_t bits, uint16_t tag) {
    std::string out;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<char>(v));
        out.push_back(static_cast<char>(v >> 8));
    };
    auto tag4 = [&](const char* t) { out.append(t, 4); };
    tag4("RIFF");
    u32(static_cast<uint32_t>(36 + data.size()));
    tag4("WAVE");
    tag4("fmt ");
    u32(16);
    u16(tag);
    u16(channels);
    u32(rate);
    u32(rate * channels * bits / 8);
    u16(static_cast<uint16_t>(channels * bits / 8));
    u16(bits);
    tag4("data");
    u32(static_cast<uint32_t>(data.size()));
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    write_bytes(p, out.data(), out.size());
}

template <class T>
std::vector<unsigned char> as_bytes(const std::vector<T>& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    return std::vector<unsigned char>(p, p + v.size() * sizeof(T));
}

}  // namespace murro::test
