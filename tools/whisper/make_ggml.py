#!/usr/bin/python3
"""Writes small ggml whisper models that whisper.cpp loads and runs.

    make_ggml.py OUT [--dims test|tiny] [--random SEED] [--lang CODE] [--f32]
                [--text-layers N] [--] TOKEN...
    make_ggml.py OUT --corrupt

Greedy decoding of the written model yields TOKEN... (in order) for any audio, in
every task (transcribe, translate) and language, and language detection picks CODE
(default "he"). Each TOKEN is one vocabulary entry, taken as UTF-8 with backslash
escapes decoded, so '\\xff' is a lone invalid byte. The decoder is steered by its
positional embedding: position p carries a large component on slot p, and the token
wanted at that step is the only one whose embedding (tied with the output projection)
has weight on that slot. Every other weight is zero, or small random values with
--random (realistic cost, same output). 2-D weights are stored as F16: whisper.cpp's
conv kernel aborts on F32.

The output of one run: a timestamp token (so a 30 s window ending without one is not
taken for a failed decode), the text tokens, end of text. Audio longer than 30 s gives
one segment per window, each with the same text.

--dims test: 64-wide, one layer each (a pass takes tens of milliseconds).
--dims tiny: the shapes of whisper tiny (4 layers, 384 wide, 6 heads).
--dims small: the shapes of whisper small (12 layers, 768 wide, 12 heads), about 480 MB.
--f32: every weight stored as F32 (weight type 0): whisper.cpp loads it, and its
first pass aborts in the convolution.
--text-layers N: N decoder layers instead of the shape's own count.
--corrupt: a file that is no model (whisper.cpp refuses its magic).

Run with Debian's interpreter (/usr/bin/python3), which has numpy.
"""
import argparse
import codecs
import struct
import sys

import numpy as np

MAGIC = 0x67676D6C
N_TEXT_VOCAB = 50257          # ids below this are text tokens
N_VOCAB = 51865               # multilingual, 99 languages
EOT = 50257
SOT = 50258
LANGS = ["en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl",
         "ar", "sv", "it", "id", "hi", "fi", "vi", "he"]  # prefix of whisper's order
TIMESTAMP_BEGIN = 50364
A = 1000.0  # positional steering strength
B = 8.0     # weight of a wanted token on its slot

DIMS = {
    # audio_state, audio_head, audio_layer, text_state, text_head, text_layer
    "test": (64, 1, 1, 64, 1, 1),
    "tiny": (384, 6, 4, 384, 6, 4),
    "small": (768, 12, 12, 768, 12, 12),
}
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201


def token_bytes(arg):
    return codecs.escape_decode(arg.encode("utf-8"))[0]


class Writer:
    def __init__(self, f, rng, f32=False):
        self.f = f
        self.rng = rng
        self.f32 = f32

    def tensor(self, name, shape, data=None, f16=False):
        """shape in ggml order (ne0 innermost); data as numpy array in C order of
        reversed(shape), or None for zeros / random."""
        count = int(np.prod(shape))
        if data is None:
            if self.rng is not None:
                data = (self.rng.standard_normal(count) * 0.02).astype(np.float32)
            else:
                data = np.zeros(count, dtype=np.float32)
        data = np.asarray(data, dtype=np.float32).reshape(-1)
        assert data.size == count, name
        nb = name.encode()
        f16 = f16 and not self.f32
        self.f.write(struct.pack("<iii", len(shape), len(nb), 1 if f16 else 0))
        self.f.write(struct.pack("<" + "i" * len(shape), *shape))
        self.f.write(nb)
        self.f.write(data.astype(np.float16 if f16 else np.float32).tobytes())

    def ones(self, name, n):
        self.tensor(name, (n,), np.ones(n, dtype=np.float32))


def write_model(path, tokens, dims, seed, lang, f32=False):
    a_state, a_head, a_layer, t_state, t_head, t_layer = dims
    rng = np.random.default_rng(seed) if seed is not None else None
    text = [token_bytes(t) for t in tokens]
    # The written vocabulary: " " (suppress-blank needs it), then the wanted tokens.
    # whisper.cpp names the rest of the 51865 ids itself.
    vocab = [b" "]
    ids = []
    for t in text:
        if t not in vocab:
            vocab.append(t)
        ids.append(vocab.index(t))
    lang_id = LANGS.index(lang)
    wanted = [TIMESTAMP_BEGIN + 1] + ids + [EOT]
    # Slot 0: language detection decodes <sot> at position 0. Output k is produced at
    # position 2 + k (the prompt is <sot>, language, task).
    slots = {0: SOT + 1 + lang_id}
    for k, tok in enumerate(wanted):
        slots[2 + k] = tok
    if max(slots) >= t_state:
        sys.exit("too many tokens for the model width")

    te = np.zeros((N_VOCAB, t_state), dtype=np.float32)
    if rng is not None:
        te += (rng.standard_normal(te.shape) * 0.02).astype(np.float32)
    pe = np.zeros((N_TEXT_CTX, t_state), dtype=np.float32)
    for pos, tok in slots.items():
        te[tok, pos] = B
        pe[pos, pos] = A

    with open(path, "wb") as f:
        f.write(struct.pack("<I", MAGIC))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, a_state, a_head, a_layer, N_TEXT_CTX,
                            t_state, t_head, t_layer, N_MELS, 0 if f32 else 1))
        f.write(struct.pack("<ii", N_MELS, N_FFT))
        f.write(np.zeros(N_MELS * N_FFT, dtype=np.float32).tobytes())
        f.write(struct.pack("<i", len(vocab)))
        for t in vocab:
            f.write(struct.pack("<I", len(t)))
            f.write(t)

        w = Writer(f, rng, f32)
        w.tensor("encoder.positional_embedding", (a_state, N_AUDIO_CTX))
        w.tensor("encoder.conv1.weight", (3, N_MELS, a_state), f16=True)
        w.tensor("encoder.conv1.bias", (1, a_state))
        w.tensor("encoder.conv2.weight", (3, a_state, a_state), f16=True)
        w.tensor("encoder.conv2.bias", (1, a_state))
        w.ones("encoder.ln_post.weight", a_state)
        w.tensor("encoder.ln_post.bias", (a_state,))
        for i in range(a_layer):
            p = f"encoder.blocks.{i}."
            w.ones(p + "mlp_ln.weight", a_state)
            w.tensor(p + "mlp_ln.bias", (a_state,))
            w.tensor(p + "mlp.0.weight", (a_state, 4 * a_state), f16=True)
            w.tensor(p + "mlp.0.bias", (4 * a_state,))
            w.tensor(p + "mlp.2.weight", (4 * a_state, a_state), f16=True)
            w.tensor(p + "mlp.2.bias", (a_state,))
            w.ones(p + "attn_ln.weight", a_state)
            w.tensor(p + "attn_ln.bias", (a_state,))
            w.tensor(p + "attn.query.weight", (a_state, a_state), f16=True)
            w.tensor(p + "attn.query.bias", (a_state,))
            w.tensor(p + "attn.key.weight", (a_state, a_state), f16=True)
            w.tensor(p + "attn.value.weight", (a_state, a_state), f16=True)
            w.tensor(p + "attn.value.bias", (a_state,))
            w.tensor(p + "attn.out.weight", (a_state, a_state), f16=True)
            w.tensor(p + "attn.out.bias", (a_state,))

        w.tensor("decoder.positional_embedding", (t_state, N_TEXT_CTX), pe)
        w.tensor("decoder.token_embedding.weight", (t_state, N_VOCAB), te, f16=True)
        w.ones("decoder.ln.weight", t_state)
        w.tensor("decoder.ln.bias", (t_state,), np.zeros(t_state))
        for i in range(t_layer):
            p = f"decoder.blocks.{i}."
            w.ones(p + "mlp_ln.weight", t_state)
            w.tensor(p + "mlp_ln.bias", (t_state,))
            w.tensor(p + "mlp.0.weight", (t_state, 4 * t_state), f16=True)
            w.tensor(p + "mlp.0.bias", (4 * t_state,))
            w.tensor(p + "mlp.2.weight", (4 * t_state, t_state), f16=True)
            w.tensor(p + "mlp.2.bias", (t_state,))
            for kind in ("attn", "cross_attn"):
                w.ones(p + kind + "_ln.weight", t_state)
                w.tensor(p + kind + "_ln.bias", (t_state,))
                w.tensor(p + kind + ".query.weight", (t_state, t_state), f16=True)
                w.tensor(p + kind + ".query.bias", (t_state,))
                w.tensor(p + kind + ".key.weight", (t_state, t_state), f16=True)
                w.tensor(p + kind + ".value.weight", (t_state, t_state), f16=True)
                w.tensor(p + kind + ".value.bias", (t_state,))
                w.tensor(p + kind + ".out.weight", (t_state, t_state), f16=True)
                w.tensor(p + kind + ".out.bias", (t_state,))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--dims", choices=sorted(DIMS), default="test")
    ap.add_argument("--random", type=int, metavar="SEED")
    ap.add_argument("--lang", default="he", choices=LANGS)
    ap.add_argument("--f32", action="store_true")
    ap.add_argument("--text-layers", type=int)
    ap.add_argument("--corrupt", action="store_true")
    ap.add_argument("tokens", nargs="*")
    args = ap.parse_intermixed_args()
    if args.corrupt:
        with open(args.out, "wb") as f:
            f.write(b"this is not a ggml model\n")
        return
    if not args.tokens:
        ap.error("at least one token")
    dims = DIMS[args.dims]
    if args.text_layers:
        dims = dims[:5] + (args.text_layers,)
    write_model(args.out, args.tokens, dims, args.random, args.lang, args.f32)


if __name__ == "__main__":
    main()
