/*
 * Wraps the ONNX Runtime C API for the transducer. The environment and CPU memory info are created
 * once per process, sessions are created with thread and optimisation settings, and OrtTensor
 * either owns a zeroed byte buffer or adopts a runtime OrtValue and releases it. run_session turns
 * owned tensors into borrowed OrtValue views for one Run and adopts the outputs, and
 * session_inputs lists a session's input names and dimensions. Runtime statuses become OnnxRuntime
 * errors; shape mismatches and a poisoned SessionMutex become Model errors.
 */
#include "transducer/model_nemotron.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "transducer/ort_runtime.h"

namespace murro {

namespace {

// Gives the bytes per element for the four types handled here; any other type counts as one byte.
size_t element_size(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            return 4;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
            return 8;
        default:
            return 1;
    }
}

const char* type_name(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
            return "float32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
            return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
            return "float64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED:
            return "non-tensor";
        default:
            return "other";
    }
}

// A zero or negative dimension makes the count 0, so [1, -1, 128] counts 0 elements, while an
// empty shape counts 1.
size_t element_count(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (int64_t d : shape) n *= d > 0 ? static_cast<size_t>(d) : 0;
    return n;
}

}  // namespace

AsrResult<const OrtApi*> ort_api() {
    auto rt = ort_runtime();
    if (!rt) return asr_fail(AsrError::onnx_runtime(rt.error().message));
    return (*rt)->api;
}

AsrResult<void> ort_ok(const OrtApi* api, OrtStatus* status) {
    if (auto st = ort_check(api, status); !st)
        return asr_fail(AsrError::onnx_runtime(st.error().message));
    return {};
}

// The first call decides for the whole process. A failure is stored too, so every later call
// returns the same error without retrying. The cell is heap-allocated and never freed, so it stays
// readable during exit.
AsrResult<OrtEnv*> ort_env() {
    static std::once_flag once;
    static AsrResult<OrtEnv*>* cell = nullptr;  // never destroyed
    std::call_once(once, [] {
        auto api = ort_api();
        if (!api) {
            cell = new AsrResult<OrtEnv*>(asr_fail(api.error()));
            return;
        }
        OrtEnv* env = nullptr;
        // Errors come back as statuses; the runtime's own coloured stderr log is noise.
        auto ok = ort_ok(*api, (*api)->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "murro", &env));
        cell = ok ? new AsrResult<OrtEnv*>(env) : new AsrResult<OrtEnv*>(asr_fail(ok.error()));
    });
    return *cell;
}

// Uses the same once-only pattern as ort_env; as_input uses this CPU memory description to wrap
// owned buffers.
AsrResult<const OrtMemoryInfo*> ort_cpu_memory() {
    static std::once_flag once;
    static AsrResult<const OrtMemoryInfo*>* cell = nullptr;  // never destroyed
    std::call_once(once, [] {
        auto api = ort_api();
        if (!api) {
            cell = new AsrResult<const OrtMemoryInfo*>(asr_fail(api.error()));
            return;
        }
        OrtMemoryInfo* info = nullptr;
        auto ok =
            ort_ok(*api, (*api)->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &info));
        cell = ok ? new AsrResult<const OrtMemoryInfo*>(info)
                  : new AsrResult<const OrtMemoryInfo*>(asr_fail(ok.error()));
    });
    return *cell;
}

AsrResult<void> apply_session_options(const OrtApi* api, OrtSessionOptions* options,
                                      const SessionSettings& settings) {
    // Options are applied in order, and the first failing status is returned, leaving the later
    // options unset.
    if (auto r = ort_ok(api, api->SetSessionGraphOptimizationLevel(
                                 options, static_cast<GraphOptimizationLevel>(
                                              settings.graph_optimization_level)));
        !r)
        return r;
    if (auto r = ort_ok(api, api->SetIntraOpNumThreads(options, settings.intra_op_threads)); !r)
        return r;
    if (auto r = ort_ok(api, api->SetInterOpNumThreads(options, settings.inter_op_threads)); !r)
        return r;
    return ort_ok(api, api->AddSessionConfigEntry(options, "session.intra_op.allow_spinning",
                                                  settings.allow_spinning ? "1" : "0"));
}

AsrResult<OrtSession*> create_session(const std::filesystem::path& model,
                                      const SessionSettings& settings) {
    auto api = ort_api();
    if (!api) return asr_fail(api.error());
    auto env = ort_env();
    if (!env) return asr_fail(env.error());
    OrtSessionOptions* options = nullptr;
    if (auto r = ort_ok(*api, (*api)->CreateSessionOptions(&options)); !r)
        return asr_fail(r.error());
    OrtSession* session = nullptr;
    auto r = apply_session_options(*api, options, settings);
    // The session is created only when every option applied, and the options object is released on
    // both paths.
    if (r) r = ort_ok(*api, (*api)->CreateSession(*env, model.c_str(), options, &session));
    (*api)->ReleaseSessionOptions(options);
    if (!r) return asr_fail(r.error());
    return session;
}

// ---- OrtTensor

OrtTensor& OrtTensor::operator=(OrtTensor&& other) noexcept {
    // A self-move does nothing. Otherwise any adopted value this tensor held is released before it
    // takes over the other tensor's state.
    if (this == &other) return *this;
    if (value_) api_->ReleaseValue(value_);
    api_ = std::exchange(other.api_, nullptr);
    value_ = std::exchange(other.value_, nullptr);
    storage_ = std::move(other.storage_);  // the buffer moves, so data_ stays valid
    data_ = std::exchange(other.data_, nullptr);
    count_ = std::exchange(other.count_, 0);
    shape_ = std::move(other.shape_);
    type_ = std::exchange(other.type_, ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED);
    // The moved-from tensor is left with no value, no data and no shape, so its destructor
    // releases nothing.
    other.storage_.clear();
    other.shape_.clear();
    return *this;
}

OrtTensor::~OrtTensor() {
    if (value_) api_->ReleaseValue(value_);
}

OrtTensor OrtTensor::zeros(ONNXTensorElementDataType type, std::vector<int64_t> shape) {
    OrtTensor t;
    t.type_ = type;
    // A shape with a non-positive dimension gets 0 elements but still an 8-byte buffer. For
    // float32 [1, 128, 10], the buffer is 5120 bytes.
    t.count_ = element_count(shape);
    t.shape_ = std::move(shape);
    // Never empty, so a zero-element tensor still has a valid address to hand over.
    t.storage_.assign(std::max<size_t>(t.count_ * element_size(type), 8), std::byte{0});
    t.data_ = t.storage_.data();
    return t;
}

OrtTensor OrtTensor::of_int64(std::vector<int64_t> shape, std::span<const int64_t> values) {
    OrtTensor t = zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, std::move(shape));
    // At most count_ values are copied: extra values are dropped and missing ones stay zero, so
    // shape [3] with values {7} gives 7, 0, 0.
    std::memcpy(t.data_, values.data(), std::min(values.size(), t.count_) * sizeof(int64_t));
    return t;
}

OrtTensor OrtTensor::of_float(std::vector<int64_t> shape, std::span<const float> values) {
    OrtTensor t = zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, std::move(shape));
    std::memcpy(t.data_, values.data(), std::min(values.size(), t.count_) * sizeof(float));
    return t;
}

// The tensor owns value even when its metadata cannot be read, so the destructor still releases
// it. On any failed query, type, shape and data are left untouched, and each failed status is
// released.
OrtTensor OrtTensor::adopt(const OrtApi* api, OrtValue* value) {
    OrtTensor t;
    t.api_ = api;
    t.value_ = value;
    if (!value) return t;
    auto ok_call = [api](OrtStatus* st) {
        if (!st) return true;
        api->ReleaseStatus(st);
        return false;
    };
    int is_tensor = 0;
    if (!ok_call(api->IsTensor(value, &is_tensor)) || !is_tensor) return t;
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (!ok_call(api->GetTensorTypeAndShape(value, &info))) return t;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t rank = 0;
    bool ok = ok_call(api->GetTensorElementType(info, &type)) &&
              ok_call(api->GetDimensionsCount(info, &rank));
    std::vector<int64_t> shape(rank);
    ok = ok && ok_call(api->GetDimensions(info, shape.data(), rank));
    api->ReleaseTensorTypeAndShapeInfo(info);
    void* data = nullptr;
    // data points into the runtime's own buffer and stays valid only while the value is held.
    ok = ok && ok_call(api->GetTensorMutableData(value, &data));
    if (!ok) return t;
    t.type_ = type;
    t.shape_ = std::move(shape);
    t.count_ = element_count(t.shape_);
    t.data_ = data;
    return t;
}

// Keeps only the first rank dimensions, and only when the dropped ones multiply to 1. For example,
// [1, 128, 40, 1] with rank 3 becomes [1, 128, 40], while [1, 128, 20, 2] fails, because the lead
// product of 2560 is not the count of 5120.
AsrResult<void> OrtTensor::reshape_leading(size_t rank) {
    if (shape_.size() < rank)
        return asr_fail(AsrError::model(
            fmt::format("expected {} dimensions, got {}", rank, describe_tensor(*this))));
    if (shape_.size() == rank) return {};
    std::vector<int64_t> lead(shape_.begin(), shape_.begin() + static_cast<ptrdiff_t>(rank));
    if (element_count(lead) != count_)
        return asr_fail(AsrError::model(
            fmt::format("cannot view {} as {} dimensions", describe_tensor(*this), rank)));
    // An owned tensor only changes its recorded shape, since its storage is flat.
    if (!value_) {
        shape_ = std::move(lead);
        return {};
    }
    // An adopted value keeps its own shape: copy into storage under the new one.
    OrtTensor copy = zeros(type_, std::move(lead));
    std::memcpy(copy.data_, data_, count_ * element_size(type_));
    *this = std::move(copy);
    return {};
}

// Returns the value to pass to Run and whether it was created here. An adopted value is passed as
// it is (false). An owned buffer gets a new OrtValue that points at data_ (true), which the caller
// must release while this tensor is still alive.
AsrResult<std::pair<OrtValue*, bool>> OrtTensor::as_input(const OrtApi* api) const {
    if (value_) return std::pair{value_, false};
    auto mem = ort_cpu_memory();
    if (!mem) return asr_fail(mem.error());
    OrtValue* v = nullptr;
    if (auto r = ort_ok(
            api, api->CreateTensorWithDataAsOrtValue(*mem, data_, count_ * element_size(type_),
                                                     shape_.data(), shape_.size(), type_, &v));
        !r)
        return asr_fail(r.error());
    return std::pair{v, true};
}

std::string describe_tensor(const OrtTensor& t) {
    // Example: a float32 tensor of shape [1, 128, 40] reads "float32 [1, 128, 40]".
    return fmt::format("{} [{}]", type_name(t.type()), fmt::join(t.shape(), ", "));
}

// ---- SessionMutex

SessionMutex::Guard::~Guard() {
    // Marks the mutex poisoned when the guard is destroyed while still holding the lock and more
    // exceptions are in flight than the exceptions_ count it recorded.
    if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_ = true;
}

AsrResult<SessionMutex::Guard> SessionMutex::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once the mutex is poisoned, every later lock fails with the same Model error.
    if (poisoned_)
        return asr_fail(AsrError::model(
            "Failed to acquire model lock: poisoned lock: another task failed inside"));
    return Guard(this, std::move(lock));
}

TransducerSessions::~TransducerSessions() {
    // Nothing is released when api is unset; otherwise each session is released only when present.
    if (!api) return;
    if (encoder) api->ReleaseSession(encoder);
    if (decoder_joint) api->ReleaseSession(decoder_joint);
}

// ---- runs

AsrResult<std::vector<OrtTensor>> run_session(const OrtApi* api, OrtSession* session,
                                              std::span<const RunInput> inputs,
                                              std::span<const char* const> output_names) {
    std::vector<const char*> names;
    std::vector<const OrtValue*> values;
    std::vector<OrtValue*> views;
    // Views created for owned tensors are collected so they can be released on every exit path.
    auto release_views = [&] {
        for (OrtValue* v : views) api->ReleaseValue(v);
    };
    for (const auto& in : inputs) {
        auto v = in.tensor->as_input(api);
        if (!v) {
            release_views();
            return asr_fail(v.error());
        }
        if (v->second) views.push_back(v->first);
        names.push_back(in.name);
        values.push_back(v->first);
    }
    std::vector<OrtValue*> outputs(output_names.size(), nullptr);
    auto r = ort_ok(api, api->Run(session, nullptr, names.data(), values.data(), values.size(),
                                  output_names.data(), output_names.size(), outputs.data()));
    // Views are released right after Run, while the tensors they point into are still alive.
    release_views();
    std::vector<OrtTensor> out;
    out.reserve(outputs.size());
    // Outputs are adopted even when Run failed, so any value the runtime did fill is released
    // along with out.
    for (OrtValue* v : outputs) out.push_back(OrtTensor::adopt(api, v));
    if (!r) return asr_fail(r.error());
    return out;
}

AsrResult<std::vector<EncoderInputInfo>> session_inputs(const OrtApi* api, OrtSession* session) {
    size_t count = 0;
    if (auto r = ort_ok(api, api->SessionGetInputCount(session, &count)); !r)
        return asr_fail(r.error());
    OrtAllocator* alloc = nullptr;
    if (auto r = ort_ok(api, api->GetAllocatorWithDefaultOptions(&alloc)); !r)
        return asr_fail(r.error());
    std::vector<EncoderInputInfo> out;
    for (size_t i = 0; i < count; ++i) {
        EncoderInputInfo info;
        char* name = nullptr;
        if (auto r = ort_ok(api, api->SessionGetInputName(session, i, alloc, &name)); !r)
            return asr_fail(r.error());
        info.name = name;
        (void)alloc->Free(alloc, name);
        OrtTypeInfo* type_info = nullptr;
        if (auto r = ort_ok(api, api->SessionGetInputTypeInfo(session, i, &type_info)); !r)
            return asr_fail(r.error());
        ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
        const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
        auto r = ort_ok(api, api->GetOnnxTypeFromTypeInfo(type_info, &onnx_type));
        // Only tensor inputs get their dims and is_tensor set here; for other input types the
        // entry keeps its initial values.
        if (r && onnx_type == ONNX_TYPE_TENSOR) {
            r = ort_ok(api, api->CastTypeInfoToTensorInfo(type_info, &tensor_info));
            size_t rank = 0;
            if (r && tensor_info) r = ort_ok(api, api->GetDimensionsCount(tensor_info, &rank));
            if (r && tensor_info) {
                info.dims.resize(rank);
                r = ort_ok(api, api->GetDimensions(tensor_info, info.dims.data(), rank));
                info.is_tensor = static_cast<bool>(r);
            }
        }
        api->ReleaseTypeInfo(type_info);
        // A failed type or shape query fails the whole list, after the type info has been
        // released.
        if (!r) return asr_fail(r.error());
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace murro
