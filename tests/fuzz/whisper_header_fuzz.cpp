// A downloaded model file holds whatever reached the disk: a torn download, another
// file under the model's name, a damaged header. The check before whisper.cpp must
// answer for any bytes without crashing, and a file it accepts stays accepted only
// while every byte it counted on is there.
//
// Real model files run to hundreds of megabytes, so the input describes one: its first
// eight bytes choose the file's length (at most 2 GiB), and the check's reads take the
// input's bytes in order while what it passes over (mel filters, words, tensor names and
// data) costs length but no input. The walk so reaches every tensor header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "dictation/whisper/whisper_model_check.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

class DescribedFile final : public murro::ModelBytes {
  public:
    DescribedFile(std::span<const uint8_t> reads, uint64_t length) : reads_(reads), left_(length) {}
    bool read(void* out, size_t n) override {
        if (n > left_ || n > reads_.size() - at_) return false;
        std::memcpy(out, reads_.data() + at_, n);
        at_ += n;
        left_ -= n;
        return true;
    }
    bool skip(uint64_t n) override {
        if (n > left_) return false;
        left_ -= n;
        return true;
    }
    uint64_t left() const override { return left_; }

  private:
    std::span<const uint8_t> reads_;
    size_t at_ = 0;
    uint64_t left_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t length = 0;
    std::memcpy(&length, data, 8);
    const std::span<const uint8_t> head(data + 8, size - 8);
    length %= uint64_t{1} << 31;

    DescribedFile whole(head, length);
    const bool accepted = !murro::whisper_model_problem(whole);
    // The same bytes give the same answer.
    DescribedFile again(head, length);
    check(accepted == !murro::whisper_model_problem(again));
    if (accepted) {
        // Fewer bytes than the last tensor header: the last tensor's data is cut short,
        // and the file is refused.
        DescribedFile cut(head, length - 12);
        check(murro::whisper_model_problem(cut).has_value());
    }
    // The input as a whole file.
    (void)murro::whisper_model_problem(head);
    return 0;
}
