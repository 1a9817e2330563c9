#!/usr/bin/env python3
"""Checks that every include under src/ points down the layers, that no two headers
share a file name, and that only the program's entry point ends the process.

    check_arrows.py SRC_DIR      check a source tree; prints each fault, exit 1 if any
    check_arrows.py --self-test  runs the checker on small trees with known faults

Layers, bottom up: common; state; host (the GUI-free application layer); the
subsystems; shell (GTK and WebKit); main. A file may include its own area and the
areas its rule allows. Subsystems reach each other only where the pairs below allow:
dictation and tidy never include each other (dictation asks a text-service interface
that main wires to tidy), neither do auth and tidy (main hands the sign-in the service's
location), and the hotkey reaches dictation only through an interface.
"""
import os
import re
import sys
import tempfile

SUBSYSTEMS = {"models", "transducer", "dictation", "hotkey", "auth", "tidy"}
BELOW_SUBSYSTEMS = {"common", "state", "host"}
ALLOWED = {
    "common": set(),
    "state": {"common"},
    "host": {"common", "state"},
    "shell": {"common", "state", "host"},
    "main": None,  # anything
}
for area in SUBSYSTEMS:
    ALLOWED[area] = BELOW_SUBSYSTEMS | SUBSYSTEMS
FORBIDDEN_PAIRS = {("dictation", "tidy"), ("tidy", "dictation"), ("hotkey", "dictation"),
                   ("auth", "tidy"), ("tidy", "auth")}

# Only the windowing side may see the toolkit and the web engine, under whichever
# directory of the system's include tree it is reached (<gtk-3.0/gtk/gtk.h> too).
GUI_HEADER = re.compile(
    r"(^|/)(gtk/|gdk/|gdk-pixbuf/|webkit2/|webkit/|JavaScriptCore/|jsc/|gtk-layer-shell|"
    r"libayatana-appindicator/|libappindicator/)")
GUI_AREAS = {"shell", "main"}

# #include, and the compiler's #include_next and #import, which include just the same.
INCLUDE = re.compile(r'^\s*#\s*(?:include|include_next|import)\s*([<"])([^>"]+)[>"]', re.M)
# An include whose file only the preprocessor knows (#include SOME_MACRO).
COMPUTED_INCLUDE = re.compile(r'^\s*#\s*(?:include|include_next|import)(?![\w])\s*[^<"\s]', re.M)
EXIT_CALL = re.compile(
    r"(?<![\w.>:])(?:std::)?exit\s*\(|std::exit\s*\(|(?<![\w.>:])::exit\s*\(|\bquick_exit\s*\(")
ENTRY_POINT = os.path.join("main", "main.cpp")
SOURCE_EXT = (".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx", ".c", ".inc", ".ipp")


def strip_comments_and_strings(text):
    # Good enough for our code: string and character literals, then comments.
    text = re.sub(r'R"([^(]*)\((?:.|\n)*?\)\1"', '""', text)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)
    text = re.sub(r"/\*(?:.|\n)*?\*/", " ", text)
    text = re.sub(r"//[^\n]*", "", text)
    return text


def included_area(src, areas, including_dir, kind, target):
    """The area of src/ an include reaches and the file's path in src/, as the compiler
    finds it: a quoted name beside the including file first, then from src/. None for
    anything outside src/ (system and library headers)."""
    paths = [os.path.join(including_dir, target)] if kind == '"' else []
    paths.append(os.path.join(src, target))
    for i, path in enumerate(paths):
        if i < len(paths) - 1 and not os.path.exists(path):
            continue
        rel = os.path.relpath(os.path.normpath(path), src)
        first = rel.split(os.sep, 1)[0]
        if rel.startswith("..") or os.sep not in rel or first not in areas:
            return None
        return first, rel.replace(os.sep, "/")
    return None


def check(src):
    faults = []
    areas = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    headers = {}
    for area in sorted(areas):
        for root, _, files in os.walk(os.path.join(src, area)):
            for name in sorted(files):
                if not name.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, src)
                if name.endswith((".h", ".hpp")):
                    headers.setdefault(name, []).append(rel)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                if COMPUTED_INCLUDE.search(text):
                    faults.append(f"{rel}: includes through a macro; name the header so its arrow can be checked")
                for kind, target in INCLUDE.findall(text):
                    reached = included_area(src, areas, root, kind, target)
                    if reached and reached[1] != target:
                        target = f"{target} ({reached[1]})"
                    first = reached[0] if reached else None
                    if first and first != area:
                        allowed = ALLOWED.get(area, set())
                        if first not in ALLOWED:
                            faults.append(f"{rel}: includes {target}, but {first}/ has no place in the layers")
                        elif allowed is not None and first not in allowed:
                            faults.append(f"{rel}: includes {target}: {area}/ may not include {first}/")
                        elif (area, first) in FORBIDDEN_PAIRS:
                            faults.append(f"{rel}: includes {target}: {area}/ reaches {first}/ only through an interface main wires")
                    if not reached and GUI_HEADER.search(target) and area not in GUI_AREAS:
                        faults.append(f"{rel}: includes <{target}>: only shell/ and main/ may use GTK or WebKit")
                if rel != ENTRY_POINT and EXIT_CALL.search(strip_comments_and_strings(text)):
                    faults.append(f"{rel}: calls exit(); only {ENTRY_POINT} ends the process, the rest returns a status")
    for name, paths in sorted(headers.items()):
        if len(paths) > 1:
            faults.append(f"header name {name} is used by {', '.join(sorted(paths))}")
    return faults


def self_test():
    cases = [
        # (files, expected fault fragments)
        ({"common/a.h": '#include "state/b.h"\n', "state/b.h": ""}, ["common/a.h: includes state/b.h"]),
        ({"state/a.cpp": '#include "host/b.h"\n', "host/b.h": ""}, ["state/ may not include host/"]),
        ({"host/a.cpp": '#include "shell/b.h"\n', "shell/b.h": ""}, ["host/ may not include shell/"]),
        ({"models/a.cpp": '#include "main/b.h"\n', "main/b.h": ""}, ["models/ may not include main/"]),
        ({"dictation/a.cpp": '#include "tidy/b.h"\n', "tidy/b.h": ""}, ["only through an interface"]),
        ({"hotkey/a.cpp": '#include "dictation/b.h"\n', "dictation/b.h": ""}, ["only through an interface"]),
        ({"auth/a.cpp": '#include "tidy/b.h"\n', "tidy/b.h": ""}, ["auth/ reaches tidy/ only through"]),
        ({"tidy/a.h": '#include "auth/b.h"\n', "auth/b.h": ""}, ["tidy/ reaches auth/ only through"]),
        ({"shell/a.cpp": '#include "dictation/b.h"\n', "dictation/b.h": ""}, ["shell/ may not include dictation/"]),
        ({"host/a.cpp": "#include <gtk/gtk.h>\n"}, ["only shell/ and main/ may use GTK"]),
        ({"dictation/a.cpp": "#include <webkit2/webkit2.h>\n"}, ["only shell/ and main/ may use GTK"]),
        ({"shell/x.h": "", "main/x.h": ""}, ["header name x.h is used by main/x.h, shell/x.h"]),
        ({"main/preload.cpp": "void f() { std::exit(101); }\n"}, ["main/preload.cpp: calls exit()"]),
        ({"state/a.cpp": "void f() { exit (1); }\n"}, ["state/a.cpp: calls exit()"]),
        ({"state/a.cpp": "void f() { ::exit(1); }\n"}, ["state/a.cpp: calls exit()"]),
        # A way round the layers is still an include of the same file.
        ({"dictation/a.cpp": '#include "../tidy/b.h"\n', "tidy/b.h": ""}, ["only through an interface"]),
        ({"dictation/a.cpp": '#include "common/../shell/b.h"\n', "shell/b.h": ""},
         ["dictation/ may not include shell/"]),
        ({"hotkey/a.cpp": '#include "./dictation/b.h"\n', "dictation/b.h": ""}, ["only through an interface"]),
        ({"common/a.ipp": '#include "../main/b.h"\n', "main/b.h": ""}, ["common/ may not include main/"]),
        ({"host/a.cpp": '#include "gtk/gtk.h"\n'}, ["only shell/ and main/ may use GTK"]),
        ({"host/a.cpp": "#include <gtk-3.0/gtk/gtk.h>\n"}, ["only shell/ and main/ may use GTK"]),
        ({"dictation/a.cpp": '#define H "tidy/b.h"\n#include H\n', "tidy/b.h": ""}, ["through a macro"]),
        ({"host/a.cpp": '#import "shell/b.h"\n', "shell/b.h": ""}, ["host/ may not include shell/"]),
        ({"host/a.h": "#include_next <gtk/gtk.h>\n"}, ["only shell/ and main/ may use GTK"]),
        # What is allowed.
        ({"main/main.cpp": "int main() { std::exit(0); }\n",
          "main/a.cpp": '#include "shell/b.h"\n#include <gtk/gtk.h>\n',
          "shell/b.h": '#include "host/c.h"\n#include <glib.h>\n', "host/c.h": '#include "state/d.h"\n',
          "state/d.h": '#include "common/e.h"\n#include <fmt/format.h>\n', "common/e.h": "",
          "models/f.cpp": '#include "host/c.h"\n#include "transducer/g.h"\n', "transducer/g.h": "",
          "dictation/h.cpp": '#include "host/c.h"\n#include "own.h"\n#include "../dictation/own.h"\n',
          "dictation/own.h": '#include <alsa/asoundlib.h>\n#include "glib.h"\n',
          "common/i.cpp": "void f() { _exit(1); app.request_exit(0); obj.exit(); } // exit(1)\n"
                          'const char* s = "exit(1)";\n'},
         []),
    ]
    failed = 0
    for files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            faults = check(root)
        ok = len(faults) == len(expected) and all(
            any(e in fault for fault in faults) for e in expected)
        if not ok:
            failed += 1
            print(f"case {sorted(files)}: expected {expected}, got {faults}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    print("arrows: " + ("ok" if not faults else f"{len(faults)} faults"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
