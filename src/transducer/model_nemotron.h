#pragma once
// ONNX Runtime plumbing of the transducer: the process-wide environment, session
// options, the two sessions behind their mutex, and tensors that move between runs
// without copies.
//
// Thread safety: ort_env() and ort_cpu_memory() may be called from any thread; they are
// made once and never released (a preload still running at exit must not find them
// gone). An OrtTensor belongs to one thread. TransducerSessions is used only under its
// SessionMutex.
#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transducer/asr_error.h"

namespace murro {

// The ONNX Runtime API table (version 24), or an OnnxRuntime error when the library is
// missing.
AsrResult<const OrtApi*> ort_api();
AsrResult<OrtEnv*> ort_env();
AsrResult<const OrtMemoryInfo*> ort_cpu_memory();

// Turns a status into an OnnxRuntime error carrying the runtime's message.
AsrResult<void> ort_ok(const OrtApi* api, OrtStatus* status);

struct SessionSettings {
    int graph_optimization_level = 3;  // the C API's enum value, cast
    int intra_op_threads = 4;
    int inter_op_threads = 1;
    // Spinning intra-op threads made a 2-core machine 2.5x slower and burn CPU in a
    // background program that is idle most of the time.
    bool allow_spinning = false;
};

// Graph optimisation level, then intra-op, then inter-op threads, then spinning.
AsrResult<void> apply_session_options(const OrtApi* api, OrtSessionOptions* options,
                                      const SessionSettings& settings);

// A session from a model file's path (external weights are found beside it).
AsrResult<OrtSession*> create_session(const std::filesystem::path& model,
                                      const SessionSettings& settings);

// A dense tensor: either our own storage, or a value ONNX Runtime returned from a run
// (kept as is, so a cache output becomes the next run's input without a copy).
class OrtTensor {
  public:
    OrtTensor() = default;
    OrtTensor(OrtTensor&& other) noexcept { *this = std::move(other); }
    OrtTensor& operator=(OrtTensor&& other) noexcept;
    OrtTensor(const OrtTensor&) = delete;
    OrtTensor& operator=(const OrtTensor&) = delete;
    ~OrtTensor();

    static OrtTensor zeros(ONNXTensorElementDataType type, std::vector<int64_t> shape);
    static OrtTensor of_int64(std::vector<int64_t> shape, std::span<const int64_t> values);
    static OrtTensor of_float(std::vector<int64_t> shape, std::span<const float> values);
    // Takes ownership of a run's output; a value that is not a tensor gets the type
    // ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED.
    static OrtTensor adopt(const OrtApi* api, OrtValue* value);

    ONNXTensorElementDataType type() const { return type_; }
    const std::vector<int64_t>& shape() const { return shape_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    template <class T>
    std::span<const T> data() const {
        return {static_cast<const T*>(data_), count_};
    }
    template <class T>
    std::span<T> mutable_data() {
        return {static_cast<T*>(data_), count_};
    }

    // The same elements under the first `rank` dimensions of the shape; fails when the
    // tensor has fewer dimensions or the leading ones do not cover every element.
    AsrResult<void> reshape_leading(size_t rank);

    // The value to hand to a run: the adopted value itself, or a new view of our storage
    // that the caller releases (second = true).
    AsrResult<std::pair<OrtValue*, bool>> as_input(const OrtApi* api) const;

  private:
    const OrtApi* api_ = nullptr;  // set for adopted values
    OrtValue* value_ = nullptr;
    std::vector<std::byte> storage_;
    void* data_ = nullptr;
    size_t count_ = 0;
    std::vector<int64_t> shape_;
    ONNXTensorElementDataType type_ = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
};

std::string describe_tensor(const OrtTensor& t);  // "float32 [24, 1, 70, 1024]"

// A mutex that remembers a holder that ended by an exception: like a poisoned lock, it
// refuses every later holder, because the sessions' state may be half-updated.
class SessionMutex {
  public:
    class Guard {
      public:
        Guard(Guard&&) noexcept = default;
        ~Guard();

      private:
        friend class SessionMutex;
        Guard(SessionMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        SessionMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Model "Failed to acquire model lock: poisoned lock: another task failed inside".
    AsrResult<Guard> lock();
    bool poisoned() const { return poisoned_.load(); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// The encoder and decoder-joint sessions, released with the model (the process-wide
// model is never released).
struct TransducerSessions {
    const OrtApi* api = nullptr;
    OrtSession* encoder = nullptr;
    OrtSession* decoder_joint = nullptr;

    TransducerSessions() = default;
    TransducerSessions(const TransducerSessions&) = delete;
    TransducerSessions& operator=(const TransducerSessions&) = delete;
    ~TransducerSessions();
};

struct LockedSessions {
    SessionMutex mutex;
    TransducerSessions sessions;
};

// One named input of a run.
struct RunInput {
    const char* name;
    const OrtTensor* tensor;
};

// Runs a session; the outputs come back in the order of the names. A failed run is an
// OnnxRuntime error.
AsrResult<std::vector<OrtTensor>> run_session(const OrtApi* api, OrtSession* session,
                                              std::span<const RunInput> inputs,
                                              std::span<const char* const> output_names);

// Facts read from the encoder's declared inputs.
struct EncoderInputInfo {
    std::string name;
    bool is_tensor = false;
    std::vector<int64_t> dims;
};
AsrResult<std::vector<EncoderInputInfo>> session_inputs(const OrtApi* api, OrtSession* session);

}  // namespace murro
