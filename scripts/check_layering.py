#!/usr/bin/env python3
"""Checks the include layering of the source tree.

Three rules, each finding printed as "file:line: rule: what":
  floors    a file includes only headers of its own folder and of the floors
            below it (FLOORS, SAME_FLOOR_EDGES);
  internal  a folder's internal/ headers (backend/web/internal/...) are
            included only by that folder and by the test-only folders
            (INTERNAL_READERS);
  handlers  a file in backend/handlers/ neither includes the object mapper
            (orm/...), nor names a database handle (orm::Conn, orm::DB,
            repository::RepoDatabase; its tests may, to read what a route
            left on disk), nor
            opens a transaction (orm::Tx, the mapper's calls that begin one,
            or a BEGIN statement): database work belongs to the services
            below.

Usage: check_layering.py [SOURCE_ROOT]
  SOURCE_ROOT defaults to the tree this script is in.
Exits 1 when a rule is broken, 0 otherwise.
"""

import os
import re
import sys

# ---------------------------------------------------------------------------
# The tree's layering, written once.
#
# Floors from the bottom up. A folder may include its own headers and those
# of any floor below its own. The folders are those under backend/ (a
# subfolder such as normalization/rulebook/ shares its folder's floor), plus
# platform-api/ and the test-only folders at the top. A test-only testing/
# folder under a folder, like a test beside the code, is of that folder: it
# includes its own folder and below.
#
# platform-api/ and sys/ sit on the bottom floor: their CMake targets
# (ds_platform_api*, ds_sys) depend on ds_settings and ds_base only, and
# handlers/ and main/ are their only users. tests/, fuzz/ and bench/ are
# test-only and drive the whole service, so they sit above main/ (the route
# table's test reads main/routes.h). tests/harness/ is part of tests/, and
# as no edge of the top floor leads to tests/, only tests/ can include it.
FLOORS = [
    ["base", "json", "settings", "web", "sys", "platform-api"],
    ["orm", "models", "legacy"],
    ["fs", "database"],
    ["repository"],
    ["records"],
    ["normalization"],
    ["catalogue", "transfer", "startup"],
    ["handlers"],
    ["main"],
    ["tests", "fuzz", "bench"],
]

# Folders on one floor do not include each other, except along these edges,
# taken from the CMake target dependencies (ds_web links ds_json, ...). They
# form no cycle; check_floor_table() holds the table to that.
SAME_FLOOR_EDGES = {
    ("web", "json"),
    ("web", "base"),
    ("json", "base"),
    ("settings", "base"),
    ("sys", "settings"),
    ("sys", "base"),
    ("platform-api", "settings"),
    ("platform-api", "base"),
    ("models", "orm"),
    ("legacy", "models"),
    ("legacy", "orm"),
}

# Headers generated at build time, by the include's first path component, and
# the folder that owns them. The .pb.h headers of platform-api/ are found
# through their .proto files instead (resolve_include).
GENERATED_PREFIXES = {"platform_api": "platform-api"}

# The folders besides its own that may include a folder's internal/ headers:
# the test-only ones, which drive a layer's parts one by one.
INTERNAL_READERS = ("tests", "fuzz", "bench")

# ---------------------------------------------------------------------------

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".cc", ".cpp", ".inc", ".ipp")
TOP_FOLDERS = ("platform-api", "tests", "fuzz", "bench")
HANDLERS = "backend/handlers/"

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
# Comments and literals, so that comments can be blanked and literals read.
TOKEN = re.compile(
    r'R"(?P<delim>[^(\s]*)\((?P<raw>.*?)\)(?P=delim)"'
    r'|"(?P<str>(?:\\.|[^"\\\n])*)"'
    r"|'(?:\\.|[^'\\\n])*'"
    r"|(?P<comment>//[^\n]*|/\*.*?\*/)",
    re.S,
)
TRANSACTION_USE = re.compile(
    r"\borm::Tx\b"
    r"|(?:\.|->)\s*(?:Begin|BeginWith|Transaction|DeferredTransaction|RunInTransaction)\s*\(")
HANDLE_USE = re.compile(r"\borm::(?:Conn|DB)\b|\brepository::RepoDatabase\b")
BEGIN_STATEMENT = re.compile(
    r"^\s*BEGIN(?:\s+(?:DEFERRED|IMMEDIATE|EXCLUSIVE))?(?:\s+TRANSACTION)?\s*(?:;|$)", re.I)


def floor_of(folder):
    """The index of the folder's floor in FLOORS (0 is the bottom)."""
    for index, floor in enumerate(FLOORS):
        if folder in floor:
            return index
    raise KeyError(folder)


def check_floor_table():
    """Raises ValueError if an edge leaves its floor or the edges form a cycle."""
    for a, b in SAME_FLOOR_EDGES:
        if floor_of(a) != floor_of(b):
            raise ValueError(f"same-floor edge {a} -> {b} joins two floors")
    visiting, done = set(), set()

    def visit(folder):
        if folder in done:
            return
        if folder in visiting:
            raise ValueError(f"same-floor edges form a cycle through {folder}")
        visiting.add(folder)
        for a, b in SAME_FLOOR_EDGES:
            if a == folder:
                visit(b)
        visiting.discard(folder)
        done.add(folder)

    for a, _ in SAME_FLOOR_EDGES:
        visit(a)


def folder_of(path):
    """The layering folder of a path relative to the root, or None if unchecked."""
    parts = path.split("/")
    if parts[0] == "backend" and len(parts) > 2:
        return parts[1]
    if parts[0] in TOP_FOLDERS and len(parts) > 1:
        return parts[0]
    return None


def is_internal(path):
    """Whether a root-relative path is in the internal/ folder of a backend folder."""
    parts = path.split("/")
    return parts[0] == "backend" and len(parts) > 3 and parts[2] == "internal"


def may_include(source_folder, target_folder):
    """Whether a file of source_folder may include a header of target_folder."""
    if source_folder == target_folder:
        return True
    source_floor, target_floor = floor_of(source_folder), floor_of(target_folder)
    if source_floor != target_floor:
        return target_floor < source_floor
    return (source_folder, target_folder) in SAME_FLOOR_EDGES


def resolve_include(root, including_path, name):
    """The root-relative path of the tree's file an include names, or None.

    Searched as the build searches: beside the including file, under backend/,
    under tests/ for tests, under the root, and as a header generated from a
    .proto file of platform-api/ or from GENERATED_PREFIXES.
    """
    bases = [os.path.dirname(including_path), "backend"]
    if including_path.startswith("tests/"):
        bases.append("tests")
    bases.append("")
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    proto = re.sub(r"(\.grpc)?\.pb\.h$", ".proto", name)
    if proto != name and os.path.isfile(os.path.join(root, "platform-api", proto)):
        return os.path.join("platform-api", proto)
    first = name.split("/")[0]
    if first in GENERATED_PREFIXES:
        return os.path.join(GENERATED_PREFIXES[first], name)
    return None


def blank_comments(text):
    """The text with its comments replaced by as many newlines as they held."""
    return TOKEN.sub(
        lambda m: "\n" * m.group(0).count("\n") if m.group("comment") else m.group(0), text)


def string_literals(line):
    """The contents of the string literals on one line (raw strings included)."""
    for m in TOKEN.finditer(line):
        if m.group("str") is not None:
            yield m.group("str")
        elif m.group("raw") is not None:
            yield m.group("raw")


def check_file(root, path):
    """The findings of one file, as (path, line, rule, message) tuples."""
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        lines = blank_comments(f.read()).split("\n")
    findings = []
    for number, line in enumerate(lines, start=1):
        include = INCLUDE.match(line)
        if include:
            findings += include_findings(root, path, number, include.group(1))
        elif path.startswith(HANDLERS):
            if not is_test(path):
                findings += handle_findings(path, number, line)
            findings += transaction_findings(path, number, line)
    return findings


def include_findings(root, path, number, name):
    """The findings of the include of name on line number of path."""
    target = resolve_include(root, path, name)
    if target is None:
        return []
    findings = []
    folder, target_folder = folder_of(path), folder_of(target)
    if target_folder and not may_include(folder, target_folder):
        findings.append((path, number, "floors",
                         f'includes "{name}": {folder} may not include {target_folder} '
                         f"({describe_edge(folder, target_folder)})"))
    if is_internal(target) and folder != target_folder and folder not in INTERNAL_READERS:
        findings.append((path, number, "internal",
                         f'includes "{name}": internal to {target_folder}'))
    if path.startswith(HANDLERS) and target.startswith("backend/orm/"):
        findings.append((path, number, "handlers",
                         f'includes the object mapper "{name}": handlers call a service'))
    return findings


def is_test(path):
    """Whether path is a test or a test helper."""
    return path.endswith("_test.cc") or "/testing/" in path


def handle_findings(path, number, line):
    """A finding if line number of a handler's file names a database handle."""
    use = HANDLE_USE.search(line)
    if not use:
        return []
    return [(path, number, "handlers",
             f'names a database handle ("{use.group(0)}"): handlers call a service')]


def transaction_findings(path, number, line):
    """A finding if line number of a handler's file opens or uses a transaction."""
    use = TRANSACTION_USE.search(line)
    if use:
        what = f'"{use.group(0).strip()}"'
    elif any(BEGIN_STATEMENT.search(s) for s in string_literals(line)):
        what = "a BEGIN statement"
    else:
        return []
    return [(path, number, "handlers", f"uses a transaction ({what}): handlers call a service")]


def describe_edge(source_folder, target_folder):
    """Why the include is refused, in a few words."""
    if floor_of(source_folder) == floor_of(target_folder):
        return "one floor, and no CMake dependency that way"
    return "up a floor"


def source_files(root):
    """The root-relative paths of the checked sources, sorted."""
    found = []
    for top in ("backend",) + TOP_FOLDERS:
        for directory, subdirs, files in os.walk(os.path.join(root, top)):
            subdirs.sort()
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.relpath(os.path.join(directory, name), root)
                    if folder_of(path):
                        found.append(path)
    return sorted(found)


def unplaced_folders(root):
    """Findings for the folders under backend/ that are on no floor."""
    placed = {folder for floor in FLOORS for folder in floor}
    backend = os.path.join(root, "backend")
    return [(f"backend/{name}", 0, "floors", "on no floor: place it in FLOORS")
            for name in sorted(os.listdir(backend))
            if os.path.isdir(os.path.join(backend, name)) and name not in placed]


def check_tree(root):
    """Every finding of the tree, in file order."""
    check_floor_table()
    findings = unplaced_folders(root)
    if findings:
        return findings
    return findings + [f for path in source_files(root) for f in check_file(root, path)]


def main(argv):
    args = argv[1:]
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..")
    findings = check_tree(os.path.abspath(root))
    for path, line, rule, message in findings:
        print(f"{path}:{line}: {rule}: {message}")
    if findings:
        return 1
    print("layering: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
