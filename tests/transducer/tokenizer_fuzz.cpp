// libFuzzer target for the tokenizer walker: any bytes must give pieces or an error,
// never a crash or a read past the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transducer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto pieces = murro::read_vocabulary(std::span(data, size));
    if (pieces) {
        for (const auto& p : *pieces) (void)murro::is_language_tag_piece(p);
    }
    return 0;
}
