/*
 * Reads the whole file into memory, checks the RIFF/WAVE header, then walks the chunks from offset
 * 12. The "fmt " chunk's format, channel count, rate and bit depth are remembered, and the first
 * "data" chunk is converted using them. A "fmt " chunk must therefore come before "data":
 * otherwise channels and rate are still 0 and the read fails with "need 16 kHz mono". Every
 * failure is returned as a message string that includes the path.
 */
#pragma once
// Reads a 16 kHz mono WAV file (16-bit PCM or 32-bit float) as samples in [-1, 1].
// For the transducer's tools and tests; the program itself gets audio from ALSA.
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace murro::tools {

inline std::expected<std::vector<float>, std::string> read_wav_16k_mono(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The readers copy through memcpy so unaligned offsets are fine; callers check bounds before
    // using them.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, b.data() + at, 2);
        return v;
    };
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return std::unexpected(path + ": not a WAV file");
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    // A chunk header needs 8 bytes, so fewer trailing bytes than that end the walk silently.
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const uint32_t size = u32(at + 4);
        const size_t body = at + 8;
        // Comparing against the bytes left after the header, rather than computing body + size,
        // keeps a huge declared size from wrapping the sum.
        if (size > b.size() - body) return std::unexpected(path + ": chunk runs past the end");
        // A "fmt " chunk shorter than 16 bytes is skipped, leaving the earlier values in place.
        if (id == "fmt " && size >= 16) {
            format = u16(body);
            channels = u16(body + 2);
            rate = u32(body + 4);
            bits = u16(body + 14);
        } else if (id == "data") {
            if (channels != 1 || rate != 16000) return std::unexpected(path + ": need 16 kHz mono");
            std::vector<float> out;
            if (format == 1 && bits == 16) {
                // An odd trailing byte is dropped. Dividing by 32768 maps -32768 to exactly -1.0
                // and 32767 to about 0.99997.
                for (size_t i = 0; i + 2 <= size; i += 2)
                    out.push_back(static_cast<float>(static_cast<int16_t>(u16(body + i))) /
                                  32768.0f);
            } else if (format == 3 && bits == 32) {
                for (size_t i = 0; i + 4 <= size; i += 4) {
                    float v;
                    // Float samples are passed through unchanged, with no clamping to [-1, 1].
                    std::memcpy(&v, b.data() + body + i, 4);
                    out.push_back(v);
                }
            } else {
                return std::unexpected(path + ": need 16-bit PCM or 32-bit float samples");
            }
            return out;
        }
        // RIFF pads each chunk to an even length, so a chunk of size 5 is followed by the next
        // header at body + 6.
        at = body + size + (size & 1);
    }
    return std::unexpected(path + ": no data chunk");
}

}  // namespace murro::tools
