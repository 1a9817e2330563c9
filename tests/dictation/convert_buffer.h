#pragma once
// One buffer through the capture's own per-format callbacks, with a private channel to
// catch the chunk they send: the reference the conversion and capture tests compare with.
#include <cstdint>
#include <span>

#include "dictation/audio/capture.h"

namespace murro::test {

inline AudioChunk convert_buffer(CaptureState& state, const SampleBuffer& b) {
    auto [tx, rx] = make_channel<AudioChunk>();
    AudioSender saved = std::move(state.sender);
    state.sender = std::move(tx);
    auto typed = [&]<class T>(T*) {
        return std::span<const T>(static_cast<const T*>(b.data), b.samples);
    };
    switch (b.format) {
        case SampleFormat::I16:
            on_capture_i16(state, typed(static_cast<int16_t*>(nullptr)));
            break;
        case SampleFormat::I32:
            on_capture_i32(state, typed(static_cast<int32_t*>(nullptr)));
            break;
        case SampleFormat::U8:
            on_capture_u8(state, typed(static_cast<uint8_t*>(nullptr)));
            break;
        case SampleFormat::U16:
            on_capture_u16(state, typed(static_cast<uint16_t*>(nullptr)));
            break;
        case SampleFormat::F32:
            on_capture_f32(state, typed(static_cast<float*>(nullptr)));
            break;
        case SampleFormat::F64:
            on_capture_f64(state, typed(static_cast<double*>(nullptr)));
            break;
        default:
            break;
    }
    state.sender = std::move(saved);
    return rx.try_recv().value_or(AudioChunk{});
}

}  // namespace murro::test
