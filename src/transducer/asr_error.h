#pragma once
// The recogniser's error value. Every failure of loading, streaming or prompt selection
// is one of four kinds, shown with a fixed prefix so a log line tells where it came from.
#include <expected>
#include <string>
#include <utility>

namespace murro {

enum class AsrErrorKind { OnnxRuntime, Model, Tokenizer, Config };

struct AsrError {
    AsrErrorKind kind;
    std::string message;

    static AsrError onnx_runtime(std::string m) {
        return {AsrErrorKind::OnnxRuntime, std::move(m)};
    }
    static AsrError model(std::string m) { return {AsrErrorKind::Model, std::move(m)}; }
    static AsrError tokenizer(std::string m) { return {AsrErrorKind::Tokenizer, std::move(m)}; }
    static AsrError config(std::string m) { return {AsrErrorKind::Config, std::move(m)}; }

    bool operator==(const AsrError&) const = default;
};

template <class T>
using AsrResult = std::expected<T, AsrError>;

inline std::unexpected<AsrError> asr_fail(AsrError e) {
    return std::unexpected<AsrError>(std::move(e));
}

// "ONNX Runtime error: ...", "Model error: ...", "Tokenizer error: ..." or "Config error: ...".
std::string fmt_asr_error(const AsrError& error);

}  // namespace murro
