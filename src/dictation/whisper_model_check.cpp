#include "dictation/whisper_model_check.h"

#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace murro {

namespace {

struct Range {
    int32_t low;
    int32_t high;
};

std::optional<std::string> outside(std::string_view name, int32_t value, Range r) {
    if (value >= r.low && value <= r.high) return std::nullopt;
    return fmt::format("{} {} is outside {}..{}", name, value, r.low, r.high);
}

bool read_i32(ModelBytes& in, int32_t& out) {
    return in.read(&out, sizeof(out));
}

class SpanBytes final : public ModelBytes {
  public:
    explicit SpanBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool read(void* out, size_t n) override {
        if (n > bytes_.size() - at_) return false;
        std::memcpy(out, bytes_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool skip(uint64_t n) override {
        if (n > left()) return false;
        at_ += static_cast<size_t>(n);
        return true;
    }
    uint64_t left() const override { return bytes_.size() - at_; }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// Layer, head and width limits: at or above those of every Whisper model (32 layers,
// 20 heads, 1280 wide), below what would make the loader's own sums overflow. Layers
// stop at 32: whisper.cpp's decoder graph has room for about 52 and aborts beyond.
constexpr Range kLayers{1, 32};
constexpr Range kHeads{1, 64};
constexpr Range kWidth{1, 4096};

}  // namespace

std::optional<GgmlTypeSize> ggml_type_size_of(int32_t type) {
    switch (type) {
        case 0:
            return GgmlTypeSize{4, 1};  // F32
        case 1:
            return GgmlTypeSize{2, 1};  // F16
        case 2:
            return GgmlTypeSize{18, 32};  // Q4_0
        case 3:
            return GgmlTypeSize{20, 32};  // Q4_1
        case 6:
            return GgmlTypeSize{22, 32};  // Q5_0
        case 7:
            return GgmlTypeSize{24, 32};  // Q5_1
        case 8:
            return GgmlTypeSize{34, 32};  // Q8_0
        case 10:
            return GgmlTypeSize{84, 256};  // Q2_K
        case 11:
            return GgmlTypeSize{110, 256};  // Q3_K
        case 12:
            return GgmlTypeSize{144, 256};  // Q4_K
        case 13:
            return GgmlTypeSize{176, 256};  // Q5_K
        case 14:
            return GgmlTypeSize{210, 256};  // Q6_K
        case 30:
            return GgmlTypeSize{2, 1};  // BF16
        default:
            return std::nullopt;
    }
}

std::optional<int32_t> ggml_weight_type_of(int32_t ftype) {
    switch (ftype) {
        case 0:
            return 0;  // all F32
        case 1:
            return 1;  // F16
        case 2:
            return 2;  // Q4_0
        case 3:
            return 3;  // Q4_1
        case 7:
            return 8;  // Q8_0
        case 8:
            return 6;  // Q5_0
        case 9:
            return 7;  // Q5_1
        case 10:
            return 10;  // Q2_K
        case 11:
            return 11;  // Q3_K
        case 12:
            return 12;  // Q4_K
        case 13:
            return 13;  // Q5_K
        case 14:
            return 14;  // Q6_K
        case 24:
            return 30;  // BF16
        default:
            return std::nullopt;
    }
}

std::optional<std::string> whisper_model_problem(ModelBytes& in) {
    uint32_t magic = 0;
    if (!in.read(&magic, sizeof(magic))) return "the file is shorter than its header";
    if (magic != kGgmlMagic) return "not a ggml model (bad magic)";

    int32_t h[11];
    for (auto& v : h)
        if (!read_i32(in, v)) return "the file is shorter than its header";
    const auto [n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state,
                text_head, text_layer, n_mels, ftype] = h;
    const std::optional<std::string> ranges[] = {
        outside("vocabulary size", n_vocab, {kWhisperVocabMin, kWhisperVocabMax}),
        outside("audio context", audio_ctx, {kWhisperAudioCtx, kWhisperAudioCtx}),
        outside("audio width", audio_state, kWidth),
        outside("audio heads", audio_head, kHeads),
        outside("audio layers", audio_layer, kLayers),
        // Every Whisper model has 448 text positions. With fewer, a decode that reaches
        // half of them without ending is retried over and over: a 2 s pass ran for more
        // than a quarter of an hour, and its slot never came back.
        outside("text context", text_ctx, {kWhisperTextCtxMax, kWhisperTextCtxMax}),
        outside("text width", text_state, kWidth),
        outside("text heads", text_head, kHeads),
        outside("text layers", text_layer, kLayers),
    };
    for (const auto& r : ranges)
        if (r) return r;
    if (n_mels != 80 && n_mels != 128)
        return fmt::format("mel band count {} is not 80 or 128", n_mels);
    if (text_state != audio_state)
        return fmt::format("text width {} differs from audio width {}", text_state, audio_state);
    if (audio_state % audio_head != 0 || text_state % text_head != 0)
        return "a width does not divide by its head count";
    if (ftype < 0 || !ggml_weight_type_of(ftype % 1000))
        return fmt::format("unknown weight type {}", ftype);
    // With F32 weights whisper.cpp keeps the convolutions in F32 too, and ggml's CPU
    // convolution takes F16 kernels only: the first pass would end the process.
    if (ftype % 1000 == 0) return "F32 weights, which whisper.cpp loads but cannot run";

    int32_t filter_mels = 0;
    int32_t filter_fft = 0;
    if (!read_i32(in, filter_mels) || !read_i32(in, filter_fft))
        return "the file ends in its mel filters";
    if (filter_mels != n_mels || filter_fft != kWhisperNFft)
        return fmt::format("mel filters {}x{} do not fit {} bands", filter_mels, filter_fft,
                           n_mels);
    if (!in.skip(uint64_t(filter_mels) * uint64_t(filter_fft) * sizeof(float)))
        return "the file ends in its mel filters";

    int32_t words = 0;
    if (!read_i32(in, words)) return "the file ends before its vocabulary";
    if (words < 0 || words > n_vocab)
        return fmt::format("vocabulary of {} words for a size of {}", words, n_vocab);
    for (int32_t i = 0; i < words; ++i) {
        uint32_t len = 0;
        if (!in.read(&len, sizeof(len)) || !in.skip(len)) return "the file ends in its vocabulary";
    }

    // The tensors, until fewer bytes are left than a tensor header (where the loader
    // stops too). Each declares its shape and type; its data must all be there.
    const int64_t expected = 11 + 15 * int64_t(audio_layer) + 24 * int64_t(text_layer);
    int64_t count = 0;
    while (in.left() >= 3 * sizeof(int32_t)) {
        int32_t dims = 0, name_len = 0, type = 0;
        (void)(read_i32(in, dims) && read_i32(in, name_len) && read_i32(in, type));
        if (dims < 1 || dims > 4) return fmt::format("tensor {} has {} dimensions", count, dims);
        if (name_len < 1 || name_len > 255)
            return fmt::format("tensor {} has a name of {} bytes", count, name_len);
        const auto size = ggml_type_size_of(type);
        if (!size) return fmt::format("tensor {} has unknown type {}", count, type);
        int64_t values = 1;
        for (int32_t d = 0; d < dims; ++d) {
            int32_t ne = 0;
            if (!read_i32(in, ne)) return "the file ends in a tensor header";
            if (ne < 1) return fmt::format("tensor {} has a dimension of {}", count, ne);
            values *= ne;
            // The loader counts the values in 32 bits.
            if (values > std::numeric_limits<int32_t>::max())
                return fmt::format("tensor {} is too large", count);
        }
        if (values % size->block_values != 0)
            return fmt::format("tensor {} does not fill its blocks", count);
        const uint64_t bytes = uint64_t(values) / size->block_values * size->block_bytes;
        if (!in.skip(uint64_t(name_len)) || !in.skip(bytes))
            return fmt::format("the file ends in tensor {}", count);
        ++count;
    }
    if (count != expected)
        return fmt::format("{} tensors where the header needs {}", count, expected);
    return std::nullopt;
}

std::optional<std::string> whisper_model_problem(std::span<const uint8_t> bytes) {
    SpanBytes in(bytes);
    return whisper_model_problem(in);
}

}  // namespace murro
