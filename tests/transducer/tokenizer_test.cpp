#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "transducer/tokenizer.h"

namespace murro {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes varint(uint64_t n) {
    Bytes out;
    do {
        uint8_t b = n & 0x7f;
        n >>= 7;
        out.push_back(n ? b | 0x80 : b);
    } while (n);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes str(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// field `num` of wire type 2 holding `payload`
Bytes ld(uint64_t num, const Bytes& payload) {
    return cat({varint(num << 3 | 2), varint(payload.size()), payload});
}
Bytes piece(std::string_view text) {
    return ld(1, ld(1, str(text)));
}

TEST(TakeVarint, Cases) {
    struct Case {
        Bytes in;
        bool ok;
        uint64_t value;
        size_t used;
    } cases[] = {
        {{0x00}, true, 0, 1},
        {{0x7f, 0xff}, true, 127, 1},
        {{0xac, 0x02}, true, 300, 2},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, true, UINT64_MAX, 10},
        // bits beyond 64 are lost, not an error
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, true, UINT64_MAX, 10},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         false,
         0,
         0},                          // 10th byte >= 128
        {{0x80, 0x80}, false, 0, 0},  // cut off
        {{}, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = take_varint(c.in);
        ASSERT_EQ(r.has_value(), c.ok) << ::testing::PrintToString(c.in);
        if (c.ok) {
            EXPECT_EQ(r->first, c.value);
            EXPECT_EQ(r->second, c.used);
        } else {
            EXPECT_EQ(r.error(), AsrError::tokenizer("Invalid varint"));
        }
    }
}

TEST(ReadVocabulary, WalksFieldsAndPieces) {
    const Bytes f32 = {0, 0, 0x80, 0x3f};
    const Bytes f64 = {0, 0, 0, 0, 0, 0, 0xf0, 0x3f};
    // A trainer spec (wire type 2), a varint field, a fixed64 and a fixed32 before pieces.
    Bytes file = cat({ld(2, str("trainer spec")), varint(3 << 3 | 0), varint(99999),
                      varint(4 << 3 | 1), f64, varint(5 << 3 | 5), f32, piece("\xE2\x96\x81the")});
    // score (wire 5) and type (wire 0) around the text; two texts: the second wins
    file = cat({file, ld(1, cat({varint(2 << 3 | 5), f32, ld(1, str("first")), varint(3 << 3 | 0),
                                 varint(2), ld(1, str("second"))}))});
    file = cat({file, ld(1, {})});                         // empty piece: empty text, keeps its id
    file = cat({file, ld(1, ld(1, str("bad\xFF\xC3")))});  // invalid UTF-8
    auto v = read_vocabulary(file);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, (std::vector<std::string>{"\xE2\x96\x81the", "second", "",
                                            "bad\xEF\xBF\xBD\xEF\xBF\xBD"}));
}

TEST(ReadVocabulary, PieceLevelFaultsDropOrEndThePiece) {
    // a malformed varint inside a piece drops only that piece
    Bytes dropped = ld(1, Bytes{0x08, 0x80});
    // a text running past its piece ends the piece with what it has
    Bytes short_text = ld(1, cat({ld(1, str("kept")), varint(1 << 3 | 2), varint(50), str("xy")}));
    // a group wire type ends the piece
    Bytes group = ld(1, cat({ld(1, str("grp")), varint(1 << 3 | 3), str("ignored")}));
    auto v = read_vocabulary(cat({piece("a"), dropped, short_text, group, piece("b")}));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<std::string>{"a", "kept", "grp", "b"}));
}

TEST(ReadVocabulary, TopLevelEndsAndErrors) {
    // a file cut in the middle of the last piece keeps the earlier ones
    Bytes whole = cat({piece("one"), piece("two")});
    Bytes cut(whole.begin(), whole.end() - 2);
    EXPECT_EQ(*read_vocabulary(cut), std::vector<std::string>{"one"});
    // the only piece cut off
    Bytes lone = piece("only");
    lone.pop_back();
    EXPECT_EQ(read_vocabulary(lone).error(), AsrError::tokenizer("No tokens found in model"));
    EXPECT_EQ(read_vocabulary({}).error(), AsrError::tokenizer("No tokens found in model"));
    // a hostile length near 2^64 must not wrap the offset around
    Bytes huge = cat({piece("x"), varint(1 << 3 | 2), varint(UINT64_MAX - 1), str("abc")});
    EXPECT_EQ(*read_vocabulary(huge), std::vector<std::string>{"x"});
    Bytes huge_skip =
        cat({piece("x"), varint(7 << 3 | 2), varint(UINT64_MAX), str("abc"), piece("never")});
    EXPECT_EQ(*read_vocabulary(huge_skip), std::vector<std::string>{"x"});
    // a group or unknown wire type stops the walk
    EXPECT_EQ(*read_vocabulary(cat({piece("x"), varint(2 << 3 | 4), piece("y")})),
              std::vector<std::string>{"x"});
    // malformed top-level varints fail the load
    EXPECT_EQ(read_vocabulary(cat({piece("x"), Bytes{0x80}})).error(),
              AsrError::tokenizer("Invalid varint"));
    EXPECT_EQ(read_vocabulary(cat({piece("x"), varint(1 << 3 | 2), Bytes{0xff}})).error(),
              AsrError::tokenizer("Invalid varint"));
    EXPECT_EQ(read_vocabulary(cat({piece("x"), varint(6 << 3 | 0), Bytes{0xff, 0xff}})).error(),
              AsrError::tokenizer("Invalid varint"));
}

TEST(ReadVocabulary, RealSentencePieceModel) {
    const std::string dir = MURRO_SOURCE_DIR "/tests/transducer/fixtures/";
    std::ifstream model(dir + "tokenizer.model", std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(model)), std::istreambuf_iterator<char>());
    std::ifstream vocab(dir + "tokenizer.vocab");
    std::vector<std::string> expected;
    for (std::string line; std::getline(vocab, line);)
        expected.push_back(line.substr(0, line.find('\t')));
    ASSERT_EQ(expected.size(), 150u);
    auto v = read_vocabulary(bytes);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, expected);
}

TEST(LanguageTags, Cases) {
    for (const char* yes : {"<en>", "<fr-FR>", "<zh-CN>"})
        EXPECT_TRUE(is_language_tag_piece(yes)) << yes;
    for (const char* no : {"<EN>", "<En>", "<eng>", "<de_DE>", "<fr-fr>", "en", "<e>", "<en-USA>",
                           "<s>", "</s>", "<unk>", "[en]", "<en-US"})
        EXPECT_FALSE(is_language_tag_piece(no)) << no;
}

}  // namespace
}  // namespace murro
