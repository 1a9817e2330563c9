#pragma once
// Reader of the piece texts of a SentencePiece model file (a protocol-buffers message).
// Only the text of each piece is taken; scores, types and the trainer and normaliser
// specs are skipped. The file comes from a download, so every length is checked against
// what remains before it is used.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transducer/asr_error.h"

namespace murro {

// A base-128 varint of at most 10 bytes: (value, bytes used), or Tokenizer "Invalid
// varint" when no terminating byte comes within the bytes available.
AsrResult<std::pair<uint64_t, size_t>> take_varint(std::span<const uint8_t> bytes);

// Piece texts in file order (a token id is an index into the list). Tokenizer errors:
// "Invalid varint" for a malformed top-level varint, "No tokens found in model" when no
// piece was read. A malformed piece is dropped; a cut-off file keeps what came before.
AsrResult<std::vector<std::string>> read_vocabulary(std::span<const uint8_t> bytes);

// "<xx>" or "<xx-YY>": a language tag the multilingual model emits and the text drops.
bool is_language_tag_piece(std::string_view text);

}  // namespace murro
