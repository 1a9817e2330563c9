#pragma once
// The copy of the last transducer session's audio, "last-session.wav" beside the log:
// RIFF/WAVE, PCM 16-bit, mono, 16000 Hz.
//
//   SessionWav wav = SessionWav::open(app_config_dir());  // when listening begins
//   wav.append(chunk);                                    // every chunk the loop receives
//   wav.finish();                                         // at the stop
//
// The samples are streamed to a private temporary file beside the target and renamed
// over it at the stop, so a session left running for hours costs no memory, a crash
// leaves the previous file whole, and two sessions finishing at once never mix their
// audio. The file holds everything the user said: it is created 0600.
//
// A writer holds an exclusive lock on its temporary file while it writes. A process
// killed in the middle leaves its file unlocked; the next session's open removes it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace murro {

// The same path with its file name replaced by "last-session.wav".
std::filesystem::path last_session_path(const std::filesystem::path& log_file);

// The 44-byte header for n samples. The two size fields are unsigned 32-bit; callers
// never pass more than kWavMaxSamples, so they cannot wrap.
std::string wav_header(uint64_t samples);

// The largest sample count whose header sizes fit (36 + 2n <= 2^32 - 1): about 37 h.
inline constexpr uint64_t kWavMaxSamples = (0xFFFFFFFFull - 36) / 2;

// A captured sample as the file stores it: s / 32768 as a float, limited to [-1, 1],
// times 32767, truncated toward zero (so every non-zero value moves one step toward 0).
int16_t wav_sample(int16_t captured);

// Removes the temporary files of sessions that died before their stop (a hard kill, a
// crash, a power cut) from config_dir: only regular files of ours named as SessionWav
// names them, never through a link, never one a live writer (of any process) holds, and
// a file not yet locked under its first name only once its process has ended. Returns
// how many went.
size_t remove_stale_session_wavs(const std::filesystem::path& config_dir);

class SessionWav {
  public:
    // A writer for <config_dir>/last-session.wav, after removing what earlier sessions
    // left unfinished; an inert one (writes nothing, logs nothing) without a
    // configuration directory or when the temporary file cannot be created.
    static SessionWav open(const std::optional<std::filesystem::path>& config_dir);

    SessionWav() = default;
    SessionWav(SessionWav&& other) noexcept;
    SessionWav& operator=(SessionWav&& other) noexcept;
    SessionWav(const SessionWav&) = delete;
    SessionWav& operator=(const SessionWav&) = delete;
    ~SessionWav();  // an unfinished file is removed

    // Appends the chunk's samples; past kWavMaxSamples the rest is dropped (once, with a
    // log line). After a failed write (a full disk) the file keeps what it held before
    // that chunk, and nothing more is written (once, with a log line).
    void append(std::span<const int16_t> chunk);

    // Writes the final header, renames the file into place and logs
    // "debug wav: {} samples -> {}". Does nothing on an inert writer.
    void finish();

    bool active() const { return fd_ >= 0; }
    uint64_t samples() const { return samples_; }

  private:
    int fd_ = -1;
    std::filesystem::path temp_;
    std::filesystem::path target_;
    uint64_t samples_ = 0;
    bool capped_ = false;
    bool write_failed_ = false;
};

}  // namespace murro
