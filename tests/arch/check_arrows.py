#!/usr/bin/env python3
"""Checks that every include under src/ follows the map, that the areas include each
other without a cycle, that no function is declared by hand across areas, that no two
headers share a file name, and that only the program's entry point ends the process.

    check_arrows.py SRC_DIR      check a source tree; prints each fault, exit 1 if any
    check_arrows.py --self-test  runs the checker on small trees with known faults

The map (ARCHITECTURE.md draws the same table): an area is a folder of src/, and a
folder split into rooms (dictation/) has each room as an area of its own. Each area lists
what it may include besides itself; everything else is a fault, and so is an area the
map does not know. Bottom up: common; state; host (the GUI-free application layer); the
subsystems, which use the three below them and each other only where listed; shell (GTK
and WebKit); main, which wires everything.
"""
import os
import re
import sys
import tempfile

BELOW_SUBSYSTEMS = frozenset({"common", "state", "host"})
ROOMED = {"dictation"}
MAP = {
    "common": frozenset(),
    "state": frozenset({"common"}),
    "host": frozenset({"common", "state"}),
    "models": BELOW_SUBSYSTEMS,
    "transducer": BELOW_SUBSYSTEMS,
    # Dictation asks for tidying through host's text-service interface, which main wires
    # to tidy; the hotkey starts dictation through host's application interface.
    "hotkey": BELOW_SUBSYSTEMS,
    "auth": BELOW_SUBSYSTEMS,
    "tidy": BELOW_SUBSYSTEMS,
    "dictation/audio": BELOW_SUBSYSTEMS,
    "dictation/typing": BELOW_SUBSYSTEMS,
    "dictation/whisper": BELOW_SUBSYSTEMS | {"models"},
    "dictation/session": BELOW_SUBSYSTEMS
    | {"models", "transducer", "dictation/audio", "dictation/typing", "dictation/whisper"},
    "shell": BELOW_SUBSYSTEMS,
    "main": None,  # every area
}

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
# A call that ends the process, however it is spelled; a member of the same name
# (app.request_exit, obj.exit(), Foo::abort) is not one.
PROCESS_END = re.compile(
    r"(?<![\w.>:])(?:::)?(?:std::)?(abort|terminate|_exit|_Exit|exit|quick_exit)\s*\(")
ENTRY_POINT = "main/main.cpp"
# Intended process ends outside the entry point, each with its reason.
PROCESS_END_EXCEPTIONS = {
    # The children fork makes for a program run: one that cannot exec (or has done its
    # part) must leave at once, without the parent's exit handlers and buffers.
    ("common/process.cpp", "_exit"),
}
SOURCE_EXT = (".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx", ".c", ".inc", ".ipp")
HEADER_EXT = (".h", ".hpp", ".hh")

# A function's name at the start of a line (namespace scope in our layout), after at
# least one word of return type: the head of a free function's declaration or definition.
FUNCTION_HEAD = re.compile(
    r"^(?:(?:static|inline|extern|constexpr|\[\[\w+\]\])\s+)*"
    r"(?:[\w:<>,]+[\s*&]+)+?(\w+(?:::\w+)*)\s*\(", re.M)
NOT_A_TYPE = {"return", "co_return", "throw", "delete", "new", "else", "case", "goto",
              "using", "typedef", "namespace", "class", "struct", "enum", "operator"}


def strip_comments_and_strings(text):
    # Good enough for our code: string and character literals, then comments.
    text = re.sub(r'R"([^(]*)\((?:.|\n)*?\)\1"', '""', text)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)
    text = re.sub(r"/\*(?:.|\n)*?\*/", " ", text)
    text = re.sub(r"//[^\n]*", "", text)
    return text


def area_of(rel):
    """The area of a path relative to src/: its first folder, or folder/room for a folder
    split into rooms. None for a file directly in src/."""
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    if parts[0] in ROOMED and len(parts) > 2:
        return f"{parts[0]}/{parts[1]}"
    return parts[0]


def included_file(src, areas, including_dir, kind, target):
    """The file in src/ an include reaches, as the compiler finds it: a quoted name beside
    the including file first, then from src/. None for anything outside src/ (system and
    library headers)."""
    paths = [os.path.join(including_dir, target)] if kind == '"' else []
    paths.append(os.path.join(src, target))
    for i, path in enumerate(paths):
        if i < len(paths) - 1 and not os.path.exists(path):
            continue
        rel = os.path.relpath(os.path.normpath(path), src)
        if rel.startswith("..") or os.sep not in rel or rel.split(os.sep, 1)[0] not in areas:
            return None
        return rel.replace(os.sep, "/")
    return None


def allowed(area, used):
    rule = MAP[area]
    return rule is None or used in rule


def cycles(edges):
    """Each strongly connected group of more than one area, as one path round it."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(path_round(edges, sorted(group)))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def path_round(edges, group):
    # The shortest way from the group's first area back to itself inside the group.
    start, members = group[0], set(group)
    paths = {start: [start]}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(edges.get(v, ())):
            if w == start:
                return paths[v] + [start]
            if w in members and w not in paths:
                paths[w] = paths[v] + [w]
                queue.append(w)
    return group


def parameter_types(params):
    """The parameter list with names and defaults dropped: 'int a, Foo& b = {}' ->
    ('int', 'Foo&')."""
    types, depth, current = [], 0, ""
    for ch in params + ",":
        if ch in "<([{":
            depth += 1
        elif ch in ">)]}":
            depth -= 1
        if ch == "," and depth == 0:
            current = current.split("=", 1)[0].strip()
            words = re.findall(r"[\w:]+|[^\w\s]", current)
            if len(words) > 1 and re.fullmatch(r"\w+", words[-1]) and words[-2] not in ("::",):
                words = words[:-1]
            if words and words != ["void"]:
                types.append(" ".join(words))
            current = ""
        else:
            current += ch
    return tuple(types)


def free_functions(text):
    """(name, parameter types, is_definition) for each free function declared or defined
    at the start of a line."""
    found = []
    for m in FUNCTION_HEAD.finditer(text):
        name = m.group(1)
        head = text[m.start():m.end()].split()
        if "::" in name or head[0] in NOT_A_TYPE or name in NOT_A_TYPE:
            continue
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        params = text[m.end():i - 1]
        rest = re.match(r"[^;{=:]*([;{=:])", text[i:])
        if not rest or rest.group(1) in "=:":
            continue
        found.append((name, parameter_types(params), rest.group(1) == "{"))
    return found


def map_edges(rules):
    # Main may use every area, and nothing uses main: it closes no cycle.
    return {area: set(used) for area, used in rules.items() if used is not None}


def check(src):
    faults = []
    areas = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    headers = {}
    edges = {}
    unknown = set()
    definitions = {}  # (name, parameter types) -> areas defining it
    declarations = []  # (file, area, name, parameter types), outside headers of their own
    for top in sorted(areas):
        for root, _, files in os.walk(os.path.join(src, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, src).replace(os.sep, "/")
                area = area_of(rel)
                if area not in MAP:
                    if area not in unknown:
                        unknown.add(area)
                        faults.append(f"{area}/ has no place in the map")
                    continue
                if name.endswith(HEADER_EXT):
                    headers.setdefault(name, []).append(rel)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                if COMPUTED_INCLUDE.search(text):
                    faults.append(f"{rel}: includes through a macro; name the header so its arrow can be checked")
                for kind, target in INCLUDE.findall(text):
                    reached = included_file(src, areas, root, kind, target)
                    used = area_of(reached) if reached else None
                    if reached and reached != target:
                        target = f"{target} ({reached})"
                    if used and used != area:
                        edges.setdefault(area, set()).add(used)
                        if used not in MAP:
                            faults.append(f"{rel}: includes {target}, but {used}/ has no place in the map")
                        elif not allowed(area, used):
                            faults.append(f"{rel}: includes {target}: {area}/ may not include {used}/")
                    if not reached and GUI_HEADER.search(target) and area not in GUI_AREAS:
                        faults.append(f"{rel}: includes <{target}>: only shell/ and main/ may use GTK or WebKit")
                code = strip_comments_and_strings(text)
                if rel != ENTRY_POINT:
                    for call in sorted(set(PROCESS_END.findall(code))):
                        if (rel, call) not in PROCESS_END_EXCEPTIONS:
                            faults.append(f"{rel}: calls {call}(); only {ENTRY_POINT} ends the process, the rest returns a status")
                for fn, types, is_definition in free_functions(code):
                    if is_definition:
                        definitions.setdefault((fn, types), set()).add(area)
                    else:
                        declarations.append((rel, area, fn, types))
    for rel, area, fn, types in declarations:
        owners = definitions.get((fn, types), set())
        if owners and area not in owners:
            owner = sorted(owners)[0]
            why = "" if allowed(area, owner) else f"; {area}/ may not use {owner}/"
            faults.append(f"{rel}: declares {fn}(), defined in {owner}/{why}; include the header of"
                          " the file that defines it")
    for cycle in cycles(edges):
        faults.append(f"areas include each other: {' -> '.join(cycle)}")
    for cycle in cycles(map_edges(MAP)):
        faults.append(f"the map lets areas include each other: {' -> '.join(cycle)}")
    for name, paths in sorted(headers.items()):
        if len(paths) > 1:
            faults.append(f"header name {name} is used by {', '.join(sorted(paths))}")
    return faults


def self_test():
    session = "dictation/session"
    cases = [
        # (files, expected fault fragments)
        ({"common/a.h": '#include "state/b.h"\n', "state/b.h": ""}, ["common/a.h: includes state/b.h"]),
        ({"state/a.cpp": '#include "host/b.h"\n', "host/b.h": ""}, ["state/ may not include host/"]),
        ({"host/a.cpp": '#include "shell/b.h"\n', "shell/b.h": ""}, ["host/ may not include shell/"]),
        ({"models/a.cpp": '#include "main/b.h"\n', "main/b.h": ""}, ["models/ may not include main/"]),
        ({f"{session}/a.cpp": '#include "tidy/b.h"\n', "tidy/b.h": ""}, [f"{session}/ may not include tidy/"]),
        ({"hotkey/a.cpp": f'#include "{session}/b.h"\n', f"{session}/b.h": ""},
         [f"hotkey/ may not include {session}/"]),
        ({"auth/a.cpp": '#include "tidy/b.h"\n', "tidy/b.h": ""}, ["auth/ may not include tidy/"]),
        ({"tidy/a.h": '#include "auth/b.h"\n', "auth/b.h": ""}, ["tidy/ may not include auth/"]),
        ({"shell/a.cpp": f'#include "{session}/b.h"\n', f"{session}/b.h": ""},
         [f"shell/ may not include {session}/"]),
        # The rooms of dictation point one way: the session uses the other three.
        ({"dictation/typing/a.cpp": f'#include "{session}/b.h"\n', f"{session}/b.h": ""},
         [f"dictation/typing/ may not include {session}/"]),
        ({"dictation/audio/a.cpp": '#include "dictation/whisper/b.h"\n', "dictation/whisper/b.h": ""},
         ["dictation/audio/ may not include dictation/whisper/"]),
        ({"dictation/typing/a.cpp": '#include "models/b.h"\n', "models/b.h": ""},
         ["dictation/typing/ may not include models/"]),
        # An area the map does not know, and a file beside the rooms instead of in one.
        ({"plugins/a.cpp": '#include "common/b.h"\n', "common/b.h": ""}, ["plugins/ has no place in the map"]),
        ({"dictation/a.cpp": ""}, ["dictation/ has no place in the map"]),
        # Cycles: each wrong include, and the loop they close.
        ({"transducer/a.h": f'#include "{session}/b.h"\n', f"{session}/b.h": '#include "transducer/a.h"\n'},
         [f"transducer/ may not include {session}/",
          f"areas include each other: {session} -> transducer -> {session}"]),
        ({"hotkey/a.h": '#include "models/b.h"\n', "models/b.h": '#include "hotkey/a.h"\n'},
         ["hotkey/ may not include models/", "models/ may not include hotkey/",
          "areas include each other: hotkey -> models -> hotkey"]),
        # A declaration written by hand reaches another area without an include.
        ({"state/a.cpp": "void show_window(int id);\nvoid f() { show_window(1); }\n",
          "shell/w.cpp": "void show_window(int window_id) {}\n"},
         ["state/a.cpp: declares show_window(), defined in shell/; state/ may not use shell/"]),
        ({"models/a.cpp": "std::string read_text(std::string_view path);\n",
          "common/files.cpp": "std::string read_text(std::string_view p) {\n    return {};\n}\n"},
         ["models/a.cpp: declares read_text(), defined in common/; include"]),
        # Ending the process anywhere but the entry point.
        ({f"{session}/a.cpp": "void f() { std::abort(); }\n", "transducer/b.cpp": "void g() { std::terminate(); }\n",
          "state/c.cpp": "void h() {\n    _exit(1);\n    ::_Exit(2);\n    quick_exit(3);\n}\n",
          "common/process.cpp": "void k() { ::_exit(127); abort(); }\n"},
         [f"{session}/a.cpp: calls abort()", "transducer/b.cpp: calls terminate()", "state/c.cpp: calls _Exit()",
          "state/c.cpp: calls _exit()", "state/c.cpp: calls quick_exit()", "common/process.cpp: calls abort()"]),
        ({"host/a.cpp": '#include "gtk/gtk.h"\n'}, ["only shell/ and main/ may use GTK"]),
        ({f"{session}/a.cpp": "#include <webkit2/webkit2.h>\n"}, ["only shell/ and main/ may use GTK"]),
        ({"shell/x.h": "", "main/x.h": ""}, ["header name x.h is used by main/x.h, shell/x.h"]),
        ({"main/preload.cpp": "void f() { std::exit(101); }\n"}, ["main/preload.cpp: calls exit()"]),
        ({"state/a.cpp": "void f() { exit (1); }\n"}, ["state/a.cpp: calls exit()"]),
        ({"state/a.cpp": "void f() { ::exit(1); }\n"}, ["state/a.cpp: calls exit()"]),
        # A way round the layers is still an include of the same file.
        ({f"{session}/a.cpp": '#include "../../tidy/b.h"\n', "tidy/b.h": ""}, [f"{session}/ may not include tidy/"]),
        ({f"{session}/a.cpp": '#include "common/../shell/b.h"\n', "shell/b.h": ""},
         [f"{session}/ may not include shell/"]),
        ({"dictation/typing/a.cpp": '#include "../session/b.h"\n', f"{session}/b.h": ""},
         [f"dictation/typing/ may not include {session}/"]),
        ({"hotkey/a.cpp": f'#include "./{session}/b.h"\n', f"{session}/b.h": ""},
         [f"hotkey/ may not include {session}/"]),
        ({"common/a.ipp": '#include "../main/b.h"\n', "main/b.h": ""}, ["common/ may not include main/"]),
        ({"host/a.cpp": "#include <gtk-3.0/gtk/gtk.h>\n"}, ["only shell/ and main/ may use GTK"]),
        ({f"{session}/a.cpp": '#define H "tidy/b.h"\n#include H\n', "tidy/b.h": ""}, ["through a macro"]),
        ({"host/a.cpp": '#import "shell/b.h"\n', "shell/b.h": ""}, ["host/ may not include shell/"]),
        ({"host/a.h": "#include_next <gtk/gtk.h>\n"}, ["only shell/ and main/ may use GTK"]),
        # What is allowed.
        ({"main/main.cpp": "int main() { std::exit(0); }\n",
          "main/a.cpp": '#include "shell/b.h"\n#include <gtk/gtk.h>\n#include "dictation/audio/k.h"\n',
          "shell/b.h": '#include "host/c.h"\n#include <glib.h>\n', "host/c.h": '#include "state/d.h"\n',
          "state/d.h": '#include "common/e.h"\n#include <fmt/format.h>\n', "common/e.h": "int twice(int x);\n",
          "common/e.cpp": "int twice(int value) { return 2 * value; }\n",
          "state/d.cpp": "int twice(const char* text) {\n    return 0;\n}\nint thrice(int x);\nint thrice(int x) { return 3 * x; }\n",
          "models/f.cpp": '#include "host/c.h"\n#include "common/e.h"\n', "transducer/g.h": "",
          f"{session}/h.cpp": '#include "host/c.h"\n#include "own.h"\n#include "../session/own.h"\n'
                              '#include "dictation/audio/k.h"\n#include "dictation/typing/l.h"\n'
                              '#include "dictation/whisper/m.h"\n#include "transducer/g.h"\n',
          f"{session}/own.h": '#include <alsa/asoundlib.h>\n#include "glib.h"\n',
          "dictation/audio/k.h": '#include "host/c.h"\n', "dictation/typing/l.h": '#include "state/d.h"\n',
          "dictation/whisper/m.h": '#include "models/f.h"\n', "models/f.h": "",
          "common/process.cpp": "void child() { ::_exit(127); }\n",
          "common/i.cpp": "void f() { app.request_exit(0); obj.exit(); job->abort(); Task::terminate(); } // exit(1)\n"
                          'const char* s = "abort()";\n'},
         []),
    ]
    failed = 0
    # The map itself must point one way.
    loop = dict(MAP, common=frozenset({"tidy"}))
    if cycles(map_edges(loop)) != [["common", "tidy", "common"]] or cycles(map_edges(MAP)):
        failed += 1
        print(f"the map's cycle check: expected one loop through common and tidy, got {cycles(map_edges(loop))}")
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
    print(f"{len(cases) + 1 - failed} passed, {failed} failed")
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
