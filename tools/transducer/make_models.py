#!/usr/bin/python3
"""Writes stand-in transducer models: the four files of a model directory, with the
exact input and output names, types and shapes of the real export.

    make_models.py KIND OUT_DIR

KIND:
  probe            encoder echoes what it was fed into the caches it returns
  probe-noprompt   the same without the prompt_index input (not multilingual)
  probe-badlen     encoded_len larger than the frames of encoded
  probe-symbolic   cache_last_channel with a symbolic layer dimension
  probe-failing    every step fails (no output named "encoded")
  scripted         encoder plays a fixed script of frames, chunk by chunk
  scripted-badstate  decoder returns states of rank 2
  tones            encoder turns tone bursts into known words, silence into nothing
  heavy            real cache shapes and about 2.4 GB of weights (benchmark only)

Run with Debian's interpreter (/usr/bin/python3), which has python3-onnx and numpy.
"""
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
F = TensorProto.FLOAT
I64 = TensorProto.INT64
I32 = TensorProto.INT32

# Vocabulary of the small stand-ins. Ids 3 and 4 are language tags; 9 to 11 look like
# tags but are not (upper case, three letters, underscore).
PIECES = ["<unk>", "<s>", "</s>", "<en>", "<en-US>", "\u2581hello", "\u2581wor", "ld", "\u2581",
          "<EN>", "<eng>", "<en_US>", "\u2581mur", "ro", "!"]
V = len(PIECES)
BLANK = V
# Frame layout of the scripted models: V+1 scores, then a stamp, then a "once" flag.
FW = V + 3
STAMP = V + 1
ONCE = V + 2


# ---- tokenizer.model (SentencePiece ModelProto)

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, wire, payload):
    tag = varint((num << 3) | wire)
    if wire == 2:
        return tag + varint(len(payload)) + payload
    return tag + payload


def write_tokenizer(path, pieces):
    data = bytearray()
    # A trainer-spec-like field before the pieces: readers must skip it.
    data += field(2, 2, field(3, 0, varint(len(pieces))) + field(1, 2, b"stand-in"))
    for i, p in enumerate(pieces):
        msg = field(1, 2, p.encode("utf-8")) + field(2, 5, struct.pack("<f", -float(i)))
        if p.startswith("<") and p.endswith(">"):
            msg += field(3, 0, varint(3))  # CONTROL
        data += field(1, 2, msg)
    data += field(3, 2, field(1, 2, b"nmt_nfkc"))
    with open(path, "wb") as f:
        f.write(data)


# ---- graph helpers

def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(model_graph, path, external):
    model = helper.make_model(model_graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    # no checker: outputs are declared without shapes, which ONNX Runtime accepts
    if external:
        # Float weights go to <model>.data as the real export's do; small integer
        # constants stay inline, where shape inference needs to read them.
        location = os.path.basename(path) + ".data"
        with open(path + ".data", "wb") as f:
            offset = 0
            for t in model.graph.initializer:
                if t.data_type != F:
                    continue
                b = numpy_helper.to_array(t).tobytes()
                f.write(b)
                t.ClearField("raw_data")
                t.ClearField("float_data")
                t.data_location = TensorProto.EXTERNAL
                for k, v in (("location", location), ("offset", str(offset)), ("length", str(len(b)))):
                    e = t.external_data.add()
                    e.key, e.value = k, v
                offset += len(b)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def encoder_io(layers, cache_len, width, time_len, prompt, symbolic=False):
    layer_dim = "layers" if symbolic else layers
    inputs = [
        helper.make_tensor_value_info("processed_signal", F, [1, 128, 65]),
        helper.make_tensor_value_info("processed_signal_length", I64, [1]),
        helper.make_tensor_value_info("cache_last_channel", F, [layer_dim, 1, cache_len, width]),
        helper.make_tensor_value_info("cache_last_time", F, [layers, 1, width, time_len]),
        helper.make_tensor_value_info("cache_last_channel_len", I64, [1]),
    ]
    if prompt:
        inputs.append(helper.make_tensor_value_info("prompt_index", I64, [1]))
    return inputs


def encoder_outputs(encoded_name="encoded"):
    return [
        helper.make_tensor_value_info(encoded_name, F, None),
        helper.make_tensor_value_info("encoded_len", I64, None),
        helper.make_tensor_value_info("cache_last_channel_next", F, None),
        helper.make_tensor_value_info("cache_last_time_next", F, None),
        helper.make_tensor_value_info("cache_last_channel_len_next", I64, None),
    ]


def decoder_io(width):
    inputs = [
        helper.make_tensor_value_info("encoder_outputs", F, [1, width, 1]),
        helper.make_tensor_value_info("targets", I32, [1, 1]),
        helper.make_tensor_value_info("target_length", I32, [1]),
        helper.make_tensor_value_info("input_states_1", F, [2, 1, 640]),
        helper.make_tensor_value_info("input_states_2", F, [2, 1, 640]),
    ]
    outputs = [
        helper.make_tensor_value_info("outputs", F, None),
        helper.make_tensor_value_info("output_states_1", F, None),
        helper.make_tensor_value_info("output_states_2", F, None),
    ]
    return inputs, outputs


# ---- probe: the caches it returns show what it was fed

def probe(out, prompt=True, badlen=False, symbolic=False, failing=False):
    # layers 1, channel cache 128 x 65 (one mel chunk), time cache 65 x 4
    n = []
    inits = [const("ones", np.ones((1, 128, 1), np.float32)),
             const("chan_shape", np.array([1, 1, 128, 65], np.int64)),
             const("vec_shape", np.array([1, 1, 1, 4], np.int64)),
             const("time_shape", np.array([1, 1, 65, 4], np.int64)),
             const("one64", np.array([1], np.int64)),
             const("len", np.array([1000 if badlen else 2], np.int64))]
    n.append(helper.make_node("Mul", ["processed_signal", "ones"], ["signal"]))
    n.append(helper.make_node("Identity", ["signal"], ["encoded_x" if failing else "encoded"]))
    n.append(helper.make_node("Identity", ["len"], ["encoded_len"]))
    n.append(helper.make_node("Reshape", ["signal", "chan_shape"], ["cache_last_channel_next"]))
    if prompt:
        n.append(helper.make_node("Cast", ["prompt_index"], ["p_f"], to=F))
    else:
        inits.append(const("p_f", np.array([-1.0], np.float32)))
    n.append(helper.make_node("Cast", ["processed_signal_length"], ["l_f"], to=F))
    n.append(helper.make_node("Cast", ["cache_last_channel_len"], ["c_f"], to=F))
    n.append(helper.make_node("ReduceSum", ["cache_last_channel"], ["s_f"], keepdims=0))
    n.append(helper.make_node("Reshape", ["s_f", "one64"], ["s_f1"]))
    n.append(helper.make_node("Concat", ["p_f", "l_f", "c_f", "s_f1"], ["vec"], axis=0))
    n.append(helper.make_node("Reshape", ["vec", "vec_shape"], ["vec4"]))
    n.append(helper.make_node("Expand", ["vec4", "time_shape"], ["cache_last_time_next"]))
    n.append(helper.make_node("Add", ["cache_last_channel_len", "one64"], ["cache_last_channel_len_next"]))
    g = helper.make_graph(n, "probe_encoder", encoder_io(1, 128, 65, 4, prompt, symbolic),
                          encoder_outputs("encoded_x" if failing else "encoded"), inits)
    save(g, os.path.join(out, "encoder.onnx"), external=True)
    blank_decoder(out, 128)
    write_tokenizer(os.path.join(out, "tokenizer.model"), PIECES)


def blank_decoder(out, width):
    scores = np.zeros((1, 1, 1, V + 1), np.float32)
    scores[..., BLANK] = 1.0
    inputs, outputs = decoder_io(width)
    n = [helper.make_node("Identity", ["scores"], ["outputs"]),
         helper.make_node("Identity", ["input_states_1"], ["output_states_1"]),
         helper.make_node("Identity", ["input_states_2"], ["output_states_2"])]
    g = helper.make_graph(n, "blank_decoder", inputs, outputs, [const("scores", scores)])
    save(g, os.path.join(out, "decoder_joint.onnx"), external=False)


# ---- scripted decoder: scores come from the frame; a "once" frame emits one symbol

def scripted_decoder(out, bad_state=False, v=V):
    fw, stamp, once = v + 3, v + 1, v + 2
    inputs, outputs = decoder_io(fw)
    blank_hot = np.zeros((v + 1,), np.float32)
    blank_hot[v] = 1000.0
    inits = [const("flat", np.array([fw], np.int64)),
             const("s0", np.array([0], np.int64)), const("sV", np.array([v + 1], np.int64)),
             const("st0", np.array([stamp], np.int64)), const("st1", np.array([stamp + 1], np.int64)),
             const("on0", np.array([once], np.int64)), const("on1", np.array([once + 1], np.int64)),
             const("zero3", np.array([0, 0, 0], np.int64)), const("one3", np.array([1, 1, 1], np.int64)),
             const("blank_hot", blank_hot),
             const("out_shape", np.array([1, 1, 1, v + 1], np.int64)),
             const("state_shape", np.array([2, 1, 640], np.int64)),
             const("bad_shape", np.array([2, 640], np.int64)),
             const("s111", np.array([1, 1, 1], np.int64))]
    n = [helper.make_node("Reshape", ["encoder_outputs", "flat"], ["e"]),
         helper.make_node("Slice", ["e", "s0", "sV"], ["logits"]),
         helper.make_node("Slice", ["e", "st0", "st1"], ["stamp"]),
         helper.make_node("Slice", ["e", "on0", "on1"], ["once"]),
         helper.make_node("Slice", ["input_states_1", "zero3", "one3"], ["prev3"]),
         helper.make_node("Reshape", ["prev3", "sV"], ["prev_dummy"]) if False else
         helper.make_node("Flatten", ["prev3"], ["prev2"], axis=0),
         helper.make_node("Squeeze", ["prev2"], ["prev"]),
         helper.make_node("Equal", ["stamp", "prev"], ["same_b"]),
         helper.make_node("Cast", ["same_b"], ["same"], to=F),
         helper.make_node("Mul", ["same", "once"], ["gate"]),
         helper.make_node("Mul", ["gate", "blank_hot"], ["boost"]),
         helper.make_node("Add", ["logits", "boost"], ["scores"]),
         helper.make_node("Reshape", ["scores", "out_shape"], ["outputs"]),
         helper.make_node("Reshape", ["stamp", "s111"], ["stamp3"]),
         helper.make_node("Expand", ["stamp3", "state_shape"], ["st1_full"]),
         helper.make_node("Cast", ["targets"], ["tgt_f"], to=F),
         helper.make_node("Reshape", ["tgt_f", "s111"], ["tgt3"]),
         helper.make_node("Expand", ["tgt3", "state_shape"], ["st2_full"])]
    if bad_state:
        n.append(helper.make_node("Reshape", ["st1_full", "bad_shape"], ["output_states_1"]))
    else:
        n.append(helper.make_node("Identity", ["st1_full"], ["output_states_1"]))
    n.append(helper.make_node("Identity", ["st2_full"], ["output_states_2"]))
    g = helper.make_graph(n, "scripted_decoder", inputs, outputs, inits)
    save(g, os.path.join(out, "decoder_joint.onnx"), external=False)


def frame(token=None, stamp=0, once=True, scores=None, v=V):
    f = np.zeros((v + 3,), np.float32)
    if scores is not None:
        f[:v + 1] = scores
    else:
        f[v] = 1.0  # blank
        if token is not None:
            f[token] = 5.0
    f[v + 1] = stamp
    f[v + 2] = 1.0 if once else 0.0
    return f


# The script the tests expect, chunk by chunk (see tests/transducer).
def script():
    ties = np.zeros((V + 1,), np.float32)
    ties[12] = ties[13] = 7.0  # first of equal maxima wins: 12
    nans = np.full((V + 1,), np.nan, np.float32)
    chunks = [
        [frame(4, 1), frame(5, 2)],                       # <en-US> ▁hello -> " hello"
        [frame(6, 3), frame(7, 4), frame(8, 5), frame(scores=ties, stamp=6)],  # " wor" "ld" " " " mur"
        [frame(13, 7, once=False), frame(14, 8)],         # ten "ro" in one frame, then "!"
        [],                                               # no frames
        [frame(9, 9), frame(10, 10), frame(11, 11), frame(3, 12), frame(14, 13),
         frame(scores=nans, stamp=14)],                  # look-alike tags kept, <en> dropped, NaN -> 0
    ]
    return chunks


def scripted(out, bad_state=False):
    chunks = script()
    tmax = max(1, max(len(c) for c in chunks))
    table = np.zeros((len(chunks), 1, FW, tmax), np.float32)
    lens = np.zeros((len(chunks),), np.int64)
    for k, c in enumerate(chunks):
        for t, f in enumerate(c):
            table[k, 0, :, t] = f
        lens[k] = len(c)
    inits = [const("table", table), const("lens", lens),
             const("K", np.array([len(chunks)], np.int64)), const("one64", np.array([1], np.int64))]
    n = [helper.make_node("Mod", ["cache_last_channel_len", "K"], ["k"]),
         helper.make_node("Squeeze", ["k"], ["k0"]),
         helper.make_node("Gather", ["table", "k0"], ["encoded"], axis=0),
         helper.make_node("Gather", ["lens", "k"], ["encoded_len"], axis=0),
         helper.make_node("Identity", ["cache_last_channel"], ["cache_last_channel_next"]),
         helper.make_node("Identity", ["cache_last_time"], ["cache_last_time_next"]),
         helper.make_node("Add", ["cache_last_channel_len", "one64"], ["cache_last_channel_len_next"])]
    g = helper.make_graph(n, "scripted_encoder", encoder_io(1, 2, 4, 2, True), encoder_outputs(), inits)
    save(g, os.path.join(out, "encoder.onnx"), external=True)
    scripted_decoder(out, bad_state)
    write_tokenizer(os.path.join(out, "tokenizer.model"), PIECES)


# ---- tones: a tone burst chooses a word, silence gives nothing

# One word per tone, up to three pieces each (language tags among them are dropped by
# the decoder). The first three are the words of tones.wav; the rest are the words of
# voice commands, in English and German, and a lone full stop.
TONE_WORDS = [
    (500.0, ["<en-US>", "\u2581hello"]),
    (1500.0, ["\u2581wor", "ld"]),
    (3000.0, ["<en>", "\u2581mur", "ro"]),
    (750.0, ["\u2581velmora"]),
    (1000.0, ["\u2581delete"]),
    (2000.0, ["\u2581all"]),
    (2500.0, ["\u2581send"]),
    (3500.0, ["\u2581new"]),
    (4000.0, ["\u2581line"]),
    (4500.0, ["\u2581stop"]),
    (5000.0, ["."]),
    (5500.0, ["\u2581alles"]),
    (6000.0, ["\u2581l\u00f6schen"]),
]
TONES_HZ = [hz for hz, _ in TONE_WORDS]
# The small stand-ins' pieces keep their ids; the command words come after them.
TONE_PIECES = PIECES + [p for _, ps in TONE_WORDS for p in ps if p not in PIECES]


def mel_band_centres():
    mel_max = 45.245640471924965
    pts = []
    for k in range(130):
        m = (k * mel_max) / 129
        pts.append(m * 66.66666666666667 if m < 14.999999999999998
                   else 1000.0 * np.exp((m - 14.999999999999998) * 0.06875177742094912))
    return np.array(pts[1:129])


def tones(out):
    v = len(TONE_PIECES)
    fw = v + 3
    centres = mel_band_centres()
    band_to_word = np.array([int(np.argmin([abs(c - f) for f in TONES_HZ])) for c in centres], np.int64)
    words = [[TONE_PIECES.index(p) for p in ps] + [None] * (3 - len(ps)) for _, ps in TONE_WORDS]
    frames = np.zeros((len(words) + 1, 1, fw, 3), np.float32)
    for w, toks in enumerate(words + [[None, None, None]]):
        for t, tok in enumerate(toks):
            frames[w, 0, :, t] = frame(tok, t + 1, v=v)
    stamp_step = np.zeros((1, fw, 3), np.float32)
    stamp_step[0, v + 1, :] = 4.0
    inits = [const("band_to_word", band_to_word), const("frames", frames), const("stamp_step", stamp_step),
             const("c9", np.array([9], np.int64)), const("c65", np.array([65], np.int64)),
             const("ax2", np.array([2], np.int64)), const("threshold", np.array(-8.0, np.float32)),
             const("silence", np.array([len(words)], np.int64)), const("one64", np.array([1], np.int64)),
             const("three", np.array([3], np.int64))]
    n = [helper.make_node("Slice", ["processed_signal", "c9", "c65", "ax2"], ["new"]),
         helper.make_node("ReduceMean", ["new"], ["band_mean"], axes=[2], keepdims=0),   # (1,128)
         helper.make_node("ReduceMax", ["band_mean"], ["peak"], keepdims=0),
         helper.make_node("ArgMax", ["band_mean"], ["band"], axis=1, keepdims=0),          # (1)
         helper.make_node("Gather", ["band_to_word", "band"], ["word"], axis=0),
         helper.make_node("Greater", ["peak", "threshold"], ["loud"]),
         helper.make_node("Where", ["loud", "word", "silence"], ["choice"]),
         helper.make_node("Squeeze", ["choice"], ["choice0"]),
         helper.make_node("Gather", ["frames", "choice0"], ["base"], axis=0),
         helper.make_node("Cast", ["cache_last_channel_len"], ["k_f"], to=F),
         helper.make_node("Mul", ["stamp_step", "k_f"], ["stamps"]),
         helper.make_node("Add", ["base", "stamps"], ["encoded"]),
         helper.make_node("Identity", ["three"], ["encoded_len"]),
         helper.make_node("Identity", ["cache_last_channel"], ["cache_last_channel_next"]),
         helper.make_node("Identity", ["cache_last_time"], ["cache_last_time_next"]),
         helper.make_node("Add", ["cache_last_channel_len", "one64"], ["cache_last_channel_len_next"])]
    g = helper.make_graph(n, "tones_encoder", encoder_io(1, 2, 4, 2, True), encoder_outputs(), inits)
    save(g, os.path.join(out, "encoder.onnx"), external=True)
    scripted_decoder(out, v=v)
    write_tokenizer(os.path.join(out, "tokenizer.model"), TONE_PIECES)


def write_tones_wav(path, pattern):
    """pattern: list of word indices or None (silence), one per 8960-sample chunk."""
    sr = 16000
    chunk = 8960
    samples = []
    for p in pattern:
        if p is None:
            samples.append(np.zeros(chunk))
        else:
            t = np.arange(chunk) / sr
            samples.append(0.5 * np.sin(2 * np.pi * TONES_HZ[p] * t))
    pcm = (np.concatenate(samples) * 32767).astype("<i2").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, sr, sr * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(pcm)) + pcm)


# ---- heavy: real cache shapes, ~2.4 GB of distinct weights written straight to disk

def heavy(out):
    """Real cache shapes (24 layers, 70 x 1024 channel cache, 1024 x 8 time cache) and
    about 2.4 GB of distinct float weights: per layer an attention over the channel
    cache and a 1024 -> 12288 -> 1024 feed-forward block on 8 subsampled frames, about
    10 GFLOP per step like the real encoder."""
    L, C, W, TC = 24, 70, 1024, 8
    HID = 12288
    VH = 1024  # pieces
    rng = np.random.default_rng(7)
    inits = []
    offset = 0
    with open(os.path.join(out, "encoder.onnx.data"), "wb") as f:
        def external(name, shape, scale):
            nonlocal offset
            b = (rng.standard_normal(shape, dtype=np.float32) * np.float32(scale)).tobytes()
            f.write(b)
            t = TensorProto()
            t.name = name
            t.data_type = F
            t.dims.extend(shape)
            t.data_location = TensorProto.EXTERNAL
            for k, v in (("location", "encoder.onnx.data"), ("offset", str(offset)), ("length", str(len(b)))):
                e = t.external_data.add()
                e.key, e.value = k, v
            offset += len(b)
            inits.append(t)
        external("proj", [8 * 128, W], 0.02)
        for layer in range(L):
            external(f"w1_{layer}", [W, HID], 0.01)
            external(f"w2_{layer}", [HID, W], 0.01)
    inits += [const("sig_shape", np.array([8, 8 * 128], np.int64)),
              const("c0", np.array([0], np.int64)), const("c64", np.array([64], np.int64)),
              const("c8", np.array([8], np.int64)), const("c_end", np.array([C + 8], np.int64)),
              const("ax0", np.array([0], np.int64)), const("ax1", np.array([1], np.int64)),
              const("ax2", np.array([2], np.int64)), const("one64", np.array([1], np.int64)),
              const("len8", np.array([8], np.int64)), const("c_max", np.array([C], np.int64))]
    # (1,128,65) -> 64 columns -> (8, 1024): 8 frames, as an 8x subsampling gives
    n = [helper.make_node("Slice", ["processed_signal", "c0", "c64", "ax2"], ["sig64"]),
         helper.make_node("Transpose", ["sig64"], ["sigT"], perm=[0, 2, 1]),
         helper.make_node("Reshape", ["sigT", "sig_shape"], ["sub"]),
         helper.make_node("MatMul", ["sub", "proj"], ["x0"])]
    chan_parts, time_parts = [], []
    x = "x0"
    for i in range(L):
        inits.append(const(f"li{i}", np.array(i, np.int64)))
        n += [helper.make_node("Gather", ["cache_last_channel", f"li{i}"], [f"cc{i}"], axis=0),  # (1,C,W)
              helper.make_node("Squeeze", [f"cc{i}", "ax0"], [f"ccs{i}"]),                       # (C,W)
              helper.make_node("Concat", [f"ccs{i}", x], [f"ctx{i}"], axis=0),                   # (C+8,W)
              helper.make_node("Transpose", [f"ctx{i}"], [f"ctxT{i}"], perm=[1, 0]),
              helper.make_node("MatMul", [x, f"ctxT{i}"], [f"att{i}"]),                          # (8,C+8)
              helper.make_node("Softmax", [f"att{i}"], [f"attp{i}"], axis=1),
              helper.make_node("MatMul", [f"attp{i}", f"ctx{i}"], [f"mix{i}"]),                  # (8,W)
              helper.make_node("MatMul", [f"mix{i}", f"w1_{i}"], [f"h{i}"]),                     # (8,HID)
              helper.make_node("Relu", [f"h{i}"], [f"hr{i}"]),
              helper.make_node("MatMul", [f"hr{i}", f"w2_{i}"], [f"y{i}"]),                      # (8,W)
              helper.make_node("Add", [x, f"y{i}"], [f"x{i + 1}"]),
              helper.make_node("Slice", [f"ctx{i}", "c8", "c_end", "ax0"], [f"keep{i}"]),        # last C
              helper.make_node("Unsqueeze", [f"keep{i}", "ax0"], [f"cn{i}"]),                     # (1,C,W)
              helper.make_node("Transpose", [f"x{i + 1}"], [f"tn{i}"], perm=[1, 0]),              # (W,8)
              helper.make_node("Unsqueeze", [f"tn{i}", "ax0"], [f"tu{i}"])]                       # (1,W,8)
        chan_parts.append(f"cn{i}")
        time_parts.append(f"tu{i}")
        x = f"x{i + 1}"
    n += [helper.make_node("Concat", chan_parts, ["chan"], axis=0),                       # (L,C,W)
          helper.make_node("Unsqueeze", ["chan", "ax1"], ["cache_last_channel_next"]),   # (L,1,C,W)
          helper.make_node("Concat", time_parts, ["timec"], axis=0),                      # (L,W,8)
          helper.make_node("Unsqueeze", ["timec", "ax1"], ["cache_last_time_next"]),      # (L,1,W,8)
          helper.make_node("Tanh", [x], ["xn"]),  # bounded, so the joint mostly says blank
          helper.make_node("Transpose", ["xn"], ["xt"], perm=[1, 0]),
          helper.make_node("Unsqueeze", ["xt", "ax0"], ["encoded"]),                      # (1,W,8)
          helper.make_node("Identity", ["len8"], ["encoded_len"]),
          helper.make_node("Add", ["cache_last_channel_len", "one64"], ["clen"]),
          helper.make_node("Min", ["clen", "c_max"], ["cache_last_channel_len_next"])]
    g = helper.make_graph(n, "heavy_encoder", encoder_io(L, C, W, TC, True), encoder_outputs(), inits)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    with open(os.path.join(out, "encoder.onnx"), "wb") as f:
        f.write(model.SerializeToString())
    heavy_decoder(out, W, VH, rng)
    pieces = ["<unk>", "<s>", "</s>"] + ["<%s>" % c for c in ("en", "de", "fr", "es")] + \
             ["\u2581w%d" % i for i in range(VH - 7)]
    write_tokenizer(os.path.join(out, "tokenizer.model"), pieces)


def heavy_decoder(out, W, VH, rng):
    H = 640
    inputs, outputs = decoder_io(W)

    def w(name, shape, scale=0.02):
        return numpy_helper.from_array((rng.standard_normal(shape, dtype=np.float32) * scale), name)
    bias = np.zeros((VH + 1,), np.float32)
    bias[VH] = 4.0  # mostly blank, as in speech: about one symbol per few frames
    inits = [w("emb", [VH + 1, H]), w("wx", [H, 4 * H]), w("wh", [H, 4 * H]),
             w("enc_proj", [W, H]), w("pred_proj", [H, H]), w("out_proj", [H, VH + 1]),
             numpy_helper.from_array(bias, "out_bias"),
             const("i0", np.array(0, np.int64)), const("i1", np.array(1, np.int64)),
             const("flatW", np.array([1, W], np.int64)), const("ax0", np.array([0], np.int64)),
             const("s3", np.array([1, 1, 1, VH + 1], np.int64))]
    n = [helper.make_node("Cast", ["targets"], ["t64"], to=I64),
         helper.make_node("Gather", ["emb", "t64"], ["e3"], axis=0),                     # (1,1,H)
         helper.make_node("Squeeze", ["e3", "ax0"], ["e"])]                              # (1,H)
    h = "e"
    outs1, outs2 = [], []
    for l in range(2):
        n += [helper.make_node("Gather", ["input_states_1", f"i{l}"], [f"h{l}"], axis=0),  # (1,H)
              helper.make_node("Gather", ["input_states_2", f"i{l}"], [f"c{l}"], axis=0),
              helper.make_node("MatMul", [h, "wx"], [f"gx{l}"]),
              helper.make_node("MatMul", [f"h{l}", "wh"], [f"gh{l}"]),
              helper.make_node("Add", [f"gx{l}", f"gh{l}"], [f"g{l}"]),
              helper.make_node("Split", [f"g{l}"], [f"gi{l}", f"gf{l}", f"gg{l}", f"go{l}"], axis=1),
              helper.make_node("Sigmoid", [f"gi{l}"], [f"si{l}"]),
              helper.make_node("Sigmoid", [f"gf{l}"], [f"sf{l}"]),
              helper.make_node("Tanh", [f"gg{l}"], [f"tg{l}"]),
              helper.make_node("Sigmoid", [f"go{l}"], [f"so{l}"]),
              helper.make_node("Mul", [f"sf{l}", f"c{l}"], [f"fc{l}"]),
              helper.make_node("Mul", [f"si{l}", f"tg{l}"], [f"ig{l}"]),
              helper.make_node("Add", [f"fc{l}", f"ig{l}"], [f"cn{l}"]),
              helper.make_node("Tanh", [f"cn{l}"], [f"tc{l}"]),
              helper.make_node("Mul", [f"so{l}", f"tc{l}"], [f"hn{l}"]),
              helper.make_node("Unsqueeze", [f"hn{l}", "ax0"], [f"hu{l}"]),
              helper.make_node("Unsqueeze", [f"cn{l}", "ax0"], [f"cu{l}"])]
        outs1.append(f"hu{l}")
        outs2.append(f"cu{l}")
        h = f"hn{l}"
    n += [helper.make_node("Concat", outs1, ["output_states_1"], axis=0),
          helper.make_node("Concat", outs2, ["output_states_2"], axis=0),
          helper.make_node("Reshape", ["encoder_outputs", "flatW"], ["ef"]),
          helper.make_node("MatMul", ["ef", "enc_proj"], ["ep"]),
          helper.make_node("MatMul", [h, "pred_proj"], ["pp"]),
          helper.make_node("Add", ["ep", "pp"], ["j"]),
          helper.make_node("Relu", ["j"], ["jr"]),
          helper.make_node("MatMul", ["jr", "out_proj"], ["lo"]),
          helper.make_node("Add", ["lo", "out_bias"], ["lb"]),
          helper.make_node("Reshape", ["lb", "s3"], ["outputs"])]
    g = helper.make_graph(n, "heavy_decoder", inputs, outputs, inits)
    save(g, os.path.join(out, "decoder_joint.onnx"), external=False)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    kind, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    if kind == "probe":
        probe(out)
    elif kind == "probe-noprompt":
        probe(out, prompt=False)
    elif kind == "probe-badlen":
        probe(out, badlen=True)
    elif kind == "probe-symbolic":
        probe(out, symbolic=True)
    elif kind == "probe-failing":
        probe(out, failing=True)
    elif kind == "scripted":
        scripted(out)
    elif kind == "scripted-badstate":
        scripted(out, bad_state=True)
    elif kind == "tones":
        tones(out)
        # one word per loud chunk: hello, world, murro, hello
        write_tones_wav(os.path.join(out, "tones.wav"), [0, None, 1, 2, None, None, 0, None])
    elif kind == "heavy":
        heavy(out)
    else:
        print("unknown kind: " + kind, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
