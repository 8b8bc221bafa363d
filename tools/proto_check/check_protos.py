#!/usr/bin/env python3
"""Compare the platform API definition files with the design document.

The design document (a markdown file) describes every definition file in
numbered sections, each under a first-level heading "# <Word> N.M: title".  Inside a section's
"Data model" block each file is introduced by a line such as

    File `common/gateway.proto`: package "cloud.corvane.apis.common", ...

followed by one bullet per message or enum:

    - `ServiceInfo`: `service_type` 1 `ServiceType`; `service_name` 2 string.
    - `TransportType`: `TCP` 0, `InProcess` 1, `UnixSocket` 2.

Services are markdown tables with the columns Method, Request, Response and
Kind (optionally Service and Requirement), introduced by a line naming the
service ("Service `APIGateway` ...").

The tool compiles the definition files with protoc, decodes the resulting
FileDescriptorSet to text with protoc itself (no Python protobuf module is
needed), and prints every difference between the two: missing or extra
files, messages, fields, enum values, services and methods; field numbers,
types, labels, one-ofs, reserved numbers, deprecation marks, options and
declaration order; method request/reply types, call kinds and access
requirements; imports and packages.

Exit status: 0 when nothing differs, 1 when differences were found, 2 when
the tool could not run (bad arguments, protoc missing, unreadable document).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

SCALARS = {
    "double", "float", "int32", "int64", "uint32", "uint64", "sint32",
    "sint64", "fixed32", "fixed64", "sfixed32", "sfixed64", "bool", "string",
    "bytes",
}

KINDS = {
    "unary": (False, False),
    "server stream": (False, True),
    "client stream": (True, False),
    "bidirectional stream": (True, True),
    "bidirectional": (True, True),
}

SCONTEXT_NUMBER = "70000"
TARGET_UID_NUMBER = "70001"


# ---------------------------------------------------------------------------
# Reading the design document.
# ---------------------------------------------------------------------------


class DocField:
    def __init__(self, name, number, label, type_, key_type=None, oneof=None,
                 deprecated=False):
        self.name = name
        self.number = number
        self.label = label  # "singular", "optional", "repeated" or "map"
        self.type = type_  # scalar name, dotted type name, or map value type
        self.key_type = key_type
        self.oneof = oneof
        self.deprecated = deprecated

    def type_text(self):
        if self.label == "map":
            return "map<%s, %s>" % (self.key_type, self.type)
        return self.type


class DocMessage:
    def __init__(self, name, line):
        self.name = name  # dotted, relative to the package
        self.line = line
        self.fields = []
        self.reserved = set()
        self.options = {}  # message option name -> text value
        self.same_as = None  # name of a message whose fields this one repeats


class DocEnum:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.values = []  # (name, number)


class DocMethod:
    def __init__(self, name, request, response, kind, line, deprecated=False,
                 requirement=None):
        self.name = name
        self.request = request
        self.response = response
        self.kind = kind
        self.line = line
        self.deprecated = deprecated
        self.requirement = requirement  # None or ("user class", X) / ("permission", [..])


class DocService:
    def __init__(self, name, line, file_hint=None):
        self.name = name
        self.line = line
        self.file_hint = file_hint
        self.methods = []


class DocExtension:
    def __init__(self, name, full_name, extendee, number, type_, line):
        self.name = name
        self.full_name = full_name
        self.extendee = extendee
        self.number = number
        self.type = type_
        self.line = line


class DocFile:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.package = None
        self.imports = None  # None when the document does not say
        self.messages = []  # in declaration order, nested under their parent
        self.enums = []
        self.extensions = []


class DocSection:
    def __init__(self, number, title, line):
        self.number = number
        self.title = title
        self.line = line
        self.files = []
        self.services = []
        self.notes = []  # (line, text) the reader could not interpret


def _cut_sentence(text):
    """Returns text up to the first sentence end outside backticks/brackets."""
    in_tick = False
    depth = 0
    for i, ch in enumerate(text):
        if ch == "`":
            in_tick = not in_tick
        elif in_tick:
            continue
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth = max(0, depth - 1)
        elif ch == "." and depth == 0:
            if i + 1 == len(text) or text[i + 1].isspace():
                return text[:i]
    return text


def _split_outside(text, sep):
    """Splits on sep where it stands outside backticks and parentheses."""
    parts = []
    cur = []
    in_tick = False
    depth = 0
    for ch in text:
        if ch == "`":
            in_tick = not in_tick
        elif not in_tick and ch == "(":
            depth += 1
        elif not in_tick and ch == ")":
            depth = max(0, depth - 1)
        if ch == sep and not in_tick and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    parts.append("".join(cur))
    return [p.strip() for p in parts if p.strip()]


def _strip_parens(text):
    out = []
    depth = 0
    in_tick = False
    for ch in text:
        if ch == "`" and depth == 0:
            in_tick = not in_tick
        if not in_tick and ch == "(":
            depth += 1
            continue
        if not in_tick and ch == ")" and depth > 0:
            depth -= 1
            continue
        if depth == 0:
            out.append(ch)
    return re.sub(r"\s+", " ", "".join(out)).strip()


def _unquote_type(text):
    return text.strip().strip("`").strip()


ENUM_ITEM_RE = re.compile(r"^`(\w+)`\s+(-?\d+)$")
FIELD_RE = re.compile(
    r"^`(\w+)`\s+(\d+)\s+"
    r"(?:(optional|repeated)\s+)?"
    r"(?:map from\s+`?([\w.]+)`?\s+to\s+`?([\w.]+)`?|`?([\w.]+)`?)"
    r"(?:\s*,\s*in one-of\s+`(\w+)`)?$")
DEF_RE = re.compile(r"^\s*[-*]\s+`([\w.]+)`\s*(\(([^)]*)\))?\s*:\s*(.*)$")
EXT_RE = re.compile(
    r"^\s*[-*]\s+`(\w+)`,\s*full name\s+\"([\w.]+)\"\s*:\s*extends\s+"
    r"`([\w.]+)`,\s*number\s+(\d+),\s*of type\s+`?(\w+(?:\.\w+)*)`?")
FILE_RE = re.compile(r"^File\s+[`\"]([\w./-]+\.proto)[`\"]\s*:\s*(.*)$")
PROTO_NAME_RE = re.compile(r"[`\"]([\w./-]+\.proto)[`\"]")
PACKAGE_RE = re.compile(r"package\s+[`\"]([\w.]+)[`\"]")
SECTION_RE = re.compile(r"^# [A-Z]\w* (\d+\.\d+):\s*(.*)$")
BLOCK_RE = re.compile(r"^\*\*([^*]+)\*\*\s*$")
ALIAS_RE = re.compile(r"`(\w+)` stands for `([\w.]+)`")
RESERVED_RE = re.compile(r"Reserved numbers?\s+([\d,\s]+(?:(?:and|to)\s+\d+)?)")


def _parse_imports(rest):
    if re.search(r"\bno imports\b|\bimports nothing\b", rest):
        return []
    m = re.search(r"\bimports\b(.*)", rest)
    if not m:
        return None
    clause = m.group(1)
    # The clause ends at the first ';' or sentence end outside names.
    clause = _cut_sentence(clause.split(";")[0])
    return PROTO_NAME_RE.findall(clause)


def _parse_reserved(text):
    numbers = set()
    for m in RESERVED_RE.finditer(text):
        listed = m.group(1)
        for a, b in re.findall(r"(\d+)\s+to\s+(\d+)", listed):
            numbers.update(range(int(a), int(b) + 1))
        listed = re.sub(r"\d+\s+to\s+\d+", "", listed)
        numbers.update(int(n) for n in re.findall(r"\d+", listed))
    return numbers


class DocumentReader:
    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8") as f:
            self.lines = f.read().split("\n")
        self.sections = []
        self._read()

    def _read(self):
        current = None
        start = 0
        for i, line in enumerate(self.lines):
            m = SECTION_RE.match(line)
            if m or (line.startswith("# ") and current is not None):
                if current is not None:
                    self._read_section(current, start, i)
                    current = None
                if m:
                    current = DocSection(m.group(1), m.group(2), i + 1)
                    start = i
        if current is not None:
            self._read_section(current, start, len(self.lines))
        self.sections.sort(key=lambda s: tuple(int(x) for x in s.number.split(".")))

    def _read_section(self, sec, start, end):
        self.sections.append(sec)
        lines = self.lines[start:end]
        aliases = {}
        for line in lines:
            for a, b in ALIAS_RE.findall(line):
                aliases[a] = b
        block = None
        current_file = None
        common_package = None
        pending = []  # definition bullets met before any file line
        i = 0
        while i < len(lines):
            line = lines[i]
            lineno = start + i + 1
            bm = BLOCK_RE.match(line.strip())
            if bm:
                block = bm.group(1).strip().lower()
                i += 1
                continue
            if line.lstrip().startswith("|"):
                j = i
                while j < len(lines) and lines[j].lstrip().startswith("|"):
                    j += 1
                self._read_table(sec, lines, start, i, j, aliases)
                i = j
                continue
            if block == "data model":
                fm = FILE_RE.match(line.strip())
                if fm:
                    current_file = DocFile(fm.group(1), lineno)
                    rest = fm.group(2)
                    pm = PACKAGE_RE.search(rest)
                    current_file.package = pm.group(1) if pm else common_package
                    current_file.imports = _parse_imports(rest)
                    sec.files.append(current_file)
                elif PACKAGE_RE.search(line) and not line.lstrip().startswith("-"):
                    common_package = PACKAGE_RE.search(line).group(1)
                else:
                    em = EXT_RE.match(line)
                    dm = DEF_RE.match(line)
                    if em:
                        if current_file is None:
                            sec.notes.append((lineno, "extension outside a file"))
                        else:
                            current_file.extensions.append(DocExtension(
                                em.group(1), em.group(2), em.group(3),
                                int(em.group(4)), em.group(5), lineno))
                    elif dm:
                        if current_file is None:
                            # Sections without definition files describe
                            # records of other code in the same bullet form.
                            pending.append((lineno, dm.group(1)))
                        else:
                            self._read_definition(sec, current_file, dm, lineno)
            i += 1
        if sec.files:
            for lineno, name in pending:
                sec.notes.append((lineno, "definition of `%s` before any file line" % name))

    def _read_definition(self, sec, dfile, m, lineno):
        name = m.group(1)
        tag = (m.group(3) or "").strip().lower()
        body_full = m.group(4).strip()
        body = _cut_sentence(body_full).strip()
        if tag == "enum" or self._looks_like_enum(body):
            enum = DocEnum(name, lineno)
            for item in _split_outside(_strip_parens(body), ","):
                im = ENUM_ITEM_RE.match(item)
                if im:
                    enum.values.append((im.group(1), int(im.group(2))))
                else:
                    sec.notes.append((lineno, "cannot read enum value %r of `%s`" % (item, name)))
            dfile.enums.append(enum)
            return
        msg = DocMessage(name, lineno)
        msg.reserved = _parse_reserved(body_full)
        for om in re.finditer(r"[Mm]essage option\s+`(\w+)`\s*=\s*([\w.\"-]+)", body_full):
            msg.options[om.group(1)] = om.group(2)
        dfile.messages.append(msg)
        if re.match(r"^no fields\b", body):
            return
        same = re.search(r"\bthe same\b.*?\bas\s+`([\w.]+)`", body)
        if same:
            msg.same_as = same.group(1)
            return
        for seg in _split_outside(body, ";"):
            deprecated = bool(re.search(r"\(\s*deprecated\s*\)", seg))
            plain = _strip_parens(seg)
            fm = FIELD_RE.match(plain)
            if not fm:
                sec.notes.append((lineno, "cannot read field %r of `%s`" % (seg, name)))
                continue
            fname, number, label, mkey, mval, type_, oneof = fm.groups()
            if mkey:
                field = DocField(fname, int(number), "map", mval, key_type=mkey)
            else:
                field = DocField(fname, int(number), label or "singular", type_)
            field.oneof = oneof
            field.deprecated = deprecated
            msg.fields.append(field)

    @staticmethod
    def _looks_like_enum(body):
        items = _split_outside(_strip_parens(body), ",")
        return bool(items) and all(ENUM_ITEM_RE.match(it) for it in items)

    def _read_table(self, sec, lines, start, i, j, aliases):
        rows = []
        for k in range(i, j):
            cells = [c.strip() for c in lines[k].strip().strip("|").split("|")]
            rows.append((start + k + 1, cells))
        if len(rows) < 2:
            return
        header = [c.lower() for c in rows[0][1]]
        if not {"method", "request", "response", "kind"} <= set(header):
            return
        col = {name: header.index(name) for name in header}
        # The service named by the nearest preceding text line.
        intro_service = None
        intro_file = None
        for k in range(i - 1, -1, -1):
            text = lines[k].strip()
            if not text:
                continue
            sm = re.search(r"Services?\s+`(\w+)`", text)
            if sm:
                intro_service = sm.group(1)
                fm = PROTO_NAME_RE.search(text)
                intro_file = fm.group(1) if fm else None
            break
        by_name = {}
        for lineno, cells in rows[1:]:
            if all(re.fullmatch(r":?-+:?", c) for c in cells if c):
                continue
            if len(cells) < len(header):
                cells = cells + [""] * (len(header) - len(cells))
            if "service" in col:
                sname = _unquote_type(cells[col["service"]])
            else:
                sname = intro_service
            if not sname:
                sec.notes.append((lineno, "method table without a service name"))
                return
            svc = by_name.get(sname)
            if svc is None:
                svc = DocService(sname, lineno, intro_file)
                by_name[sname] = svc
                sec.services.append(svc)
            mcell = cells[col["method"]]
            deprecated = bool(re.search(r"\(\s*deprecated\s*\)", mcell))
            mname = _unquote_type(_strip_parens(mcell))
            req = _unquote_type(cells[col["request"]])
            rep = _unquote_type(cells[col["response"]])
            req = aliases.get(req, req)
            rep = aliases.get(rep, rep)
            kind = cells[col["kind"]].strip().lower()
            requirement = None
            if "requirement" in col:
                rtext = cells[col["requirement"]].strip()
                if rtext:
                    rm = re.match(r"user class\s+`(\w+)`", rtext)
                    pm = re.match(r"permissions?\s+(.*)", rtext)
                    if rm:
                        requirement = ("user class", rm.group(1))
                    elif pm:
                        requirement = ("permission", re.findall(r"`(\w+)`", pm.group(1)))
                    else:
                        sec.notes.append((lineno, "cannot read requirement %r" % rtext))
            if kind not in KINDS:
                sec.notes.append((lineno, "unknown call kind %r of `%s`" % (kind, mname)))
            svc.methods.append(DocMethod(mname, req, rep, kind, lineno, deprecated, requirement))

    def enum_lookup(self):
        """All enums of the document by short name (for option values)."""
        out = {}
        for sec in self.sections:
            for f in sec.files:
                for e in f.enums:
                    out.setdefault(e.name, e)
        return out


# ---------------------------------------------------------------------------
# Reading protoc's text form of a FileDescriptorSet.
# ---------------------------------------------------------------------------


class TextFormatError(Exception):
    pass


_TOKEN_RE = re.compile(
    r"\s*(?:(\"(?:[^\"\\]|\\.)*\"|'(?:[^'\\]|\\.)*')"  # string
    r"|(\[[\w.]+\])"  # extension name
    r"|([{}:\[\],;<>])"  # punctuation
    r"|([-+]?[\w.]+))",  # identifier or number
    re.S)


def _unescape(s):
    body = s[1:-1]
    out = bytearray()
    i = 0
    while i < len(body):
        ch = body[i]
        if ch != "\\":
            out.extend(ch.encode("utf-8"))
            i += 1
            continue
        i += 1
        c = body[i]
        if c in "01234567":
            j = i
            while j < len(body) and j < i + 3 and body[j] in "01234567":
                j += 1
            out.append(int(body[i:j], 8) & 0xFF)
            i = j
            continue
        if c == "x":
            j = i + 1
            while j < len(body) and j < i + 3 and body[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(int(body[i + 1:j], 16))
            i = j
            continue
        out.extend({"n": b"\n", "t": b"\t", "r": b"\r", "a": b"\a", "b": b"\b",
                    "f": b"\f", "v": b"\v"}.get(c, c.encode("utf-8")))
        i += 1
    return bytes(out)


def parse_text_format(text):
    """Parses protobuf text format into nested dicts of key -> [values]."""
    tokens = []
    pos = 0
    while pos < len(text):
        m = _TOKEN_RE.match(text, pos)
        if not m or m.end() == pos:
            if text[pos:].strip() == "":
                break
            raise TextFormatError("unexpected text at offset %d: %r" % (pos, text[pos:pos + 30]))
        pos = m.end()
        if m.group(1) is not None:
            tokens.append(("str", _unescape(m.group(1))))
        elif m.group(2) is not None:
            tokens.append(("name", m.group(2)))
        elif m.group(3) is not None:
            tokens.append(("punct", m.group(3)))
        elif m.group(4) is not None:
            tokens.append(("name", m.group(4)))
    idx = [0]

    def peek():
        return tokens[idx[0]] if idx[0] < len(tokens) else (None, None)

    def take():
        tok = peek()
        idx[0] += 1
        return tok

    def parse_message(closing):
        result = {}
        while True:
            kind, val = peek()
            if kind is None:
                if closing is not None:
                    raise TextFormatError("unterminated message")
                return result
            if kind == "punct" and val == closing:
                take()
                return result
            if kind != "name":
                raise TextFormatError("expected a field name, got %r" % (val,))
            take()
            key = val
            kind, val = peek()
            if kind == "punct" and val == ":":
                take()
                kind, val = peek()
            if kind == "punct" and val in "{<":
                take()
                value = parse_message("}" if val == "{" else ">")
            elif kind == "str":
                take()
                value = val
                while peek()[0] == "str":
                    value += take()[1]
            elif kind == "name":
                take()
                value = val
            elif kind == "punct" and val == "[":
                take()
                value = []
                while not (peek()[0] == "punct" and peek()[1] == "]"):
                    k2, v2 = take()
                    if k2 == "punct" and v2 == ",":
                        continue
                    value.append(v2)
                take()
                result.setdefault(key, []).extend(value)
                continue
            else:
                raise TextFormatError("unexpected token %r after %s" % (val, key))
            result.setdefault(key, []).append(value)
            kind, val = peek()
            if kind == "punct" and val in ",;":
                take()

    return parse_message(None)


def _one(d, key, default=None):
    vals = d.get(key)
    return vals[0] if vals else default


def _text(d, key, default=""):
    v = _one(d, key)
    if v is None:
        return default
    return v.decode("utf-8") if isinstance(v, bytes) else v


def _truthy(d, key):
    return _one(d, key) in ("true", "1", "True")


def _varints(data):
    out = []
    cur = 0
    shift = 0
    for b in data:
        cur |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            out.append(cur)
            cur = 0
            shift = 0
    return out


# ---------------------------------------------------------------------------
# Compiling the definition files.
# ---------------------------------------------------------------------------


def compile_files(protoc, root, names, extra_includes):
    """Returns (file descriptors by name, error text by file name)."""
    errors = {}
    present = []
    for name in names:
        if not os.path.isfile(os.path.join(root, name)):
            errors[name] = "file not found under %s" % root
        else:
            present.append(name)
    if not present:
        return {}, errors
    includes = ["-I" + root] + ["-I" + p for p in extra_includes]
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        ok = []
        res = subprocess.run([protoc] + includes + ["--include_imports",
                                                    "--descriptor_set_out=" + out] + present,
                             capture_output=True, text=True)
        if res.returncode == 0:
            ok = present
        else:
            # Compile one at a time to tell which files are at fault.
            for name in present:
                r = subprocess.run([protoc] + includes + ["-o", os.devnull, name],
                                   capture_output=True, text=True)
                if r.returncode == 0:
                    ok.append(name)
                else:
                    errors[name] = "protoc failed: " + r.stderr.strip()
            if not ok:
                return {}, errors
            res = subprocess.run([protoc] + includes + ["--include_imports",
                                                        "--descriptor_set_out=" + out] + ok,
                                 capture_output=True, text=True)
            if res.returncode != 0:
                for name in ok:
                    errors[name] = "protoc failed: " + res.stderr.strip()
                return {}, errors
        with open(out, "rb") as f:
            data = f.read()
    # Decode with the compiled files loaded too, so that custom options show
    # under their names; fall back to the bare descriptor definitions.
    decoded = None
    for extra in (ok, []):
        r = subprocess.run([protoc] + includes +
                           ["--decode=google.protobuf.FileDescriptorSet",
                            "google/protobuf/descriptor.proto"] + extra,
                           input=data, capture_output=True)
        if r.returncode == 0:
            decoded = r.stdout.decode("utf-8", "replace")
            break
    if decoded is None:
        raise RuntimeError("protoc could not decode the descriptor set: " +
                           r.stderr.decode("utf-8", "replace"))
    tree = parse_text_format(decoded)
    files = {}
    for fd in tree.get("file", []):
        files[_text(fd, "name")] = fd
    return files, errors


# ---------------------------------------------------------------------------
# Comparison.
# ---------------------------------------------------------------------------


def default_json_name(name):
    out = []
    upper = False
    for ch in name:
        if ch == "_":
            upper = True
        elif upper:
            out.append(ch.upper())
            upper = False
        else:
            out.append(ch)
    return "".join(out)


def order_difference(actual, expected):
    """Describes where two orderings of the same names first part, or None."""
    if actual == expected:
        return None
    for k, (a, b) in enumerate(zip(actual, expected)):
        if a != b:
            return ("out of order from position %d: declared %s, document gives %s"
                    % (k + 1, ", ".join(actual[k:k + 3]), ", ".join(expected[k:k + 3])))
    return "declared %s, document gives %s" % (", ".join(actual), ", ".join(expected))


TYPE_NAMES = {
    "TYPE_DOUBLE": "double", "TYPE_FLOAT": "float", "TYPE_INT64": "int64",
    "TYPE_UINT64": "uint64", "TYPE_INT32": "int32", "TYPE_FIXED64": "fixed64",
    "TYPE_FIXED32": "fixed32", "TYPE_BOOL": "bool", "TYPE_STRING": "string",
    "TYPE_BYTES": "bytes", "TYPE_UINT32": "uint32", "TYPE_SFIXED32": "sfixed32",
    "TYPE_SFIXED64": "sfixed64", "TYPE_SINT32": "sint32", "TYPE_SINT64": "sint64",
}


class Checker:
    def __init__(self, doc, descriptors, errors):
        self.doc = doc
        self.descriptors = descriptors
        self.errors = errors
        self.enums = doc.enum_lookup()
        self.diffs = []

    def diff(self, where, text, line=None):
        loc = " (document line %d)" % line if line else ""
        self.diffs.append("%s: %s%s" % (where, text, loc))

    # -- type names --------------------------------------------------------

    @staticmethod
    def relative(type_name, package):
        t = type_name.lstrip(".")
        if package and t.startswith(package + "."):
            return t[len(package) + 1:]
        return t

    def flatten_messages(self, fd):
        """Dotted name -> descriptor of every message of a file."""
        out = {}
        order = {}

        def walk(msgs, prefix, key):
            names = []
            for m in msgs:
                name = prefix + _text(m, "name")
                out[name] = m
                names.append(name)
                walk(m.get("nested_type", []), name + ".", name)
            order[key] = names

        walk(fd.get("message_type", []), "", "")
        return out, order

    def flatten_enums(self, fd):
        out = {}
        order = {"": [_text(e, "name") for e in fd.get("enum_type", [])]}
        for e in fd.get("enum_type", []):
            out[_text(e, "name")] = e

        def walk(msgs, prefix):
            for m in msgs:
                name = prefix + _text(m, "name")
                order[name] = [name + "." + _text(e, "name") for e in m.get("enum_type", [])]
                for e in m.get("enum_type", []):
                    out[name + "." + _text(e, "name")] = e
                walk(m.get("nested_type", []), name + ".")

        walk(fd.get("message_type", []), "")
        return out, order

    @staticmethod
    def is_map_entry(msg):
        opts = _one(msg, "options")
        return bool(opts) and _truthy(opts, "map_entry")

    def field_shape(self, field, msg, all_msgs, package):
        """(label, type text, key type, oneof name) of a descriptor field."""
        ftype = _text(field, "type")
        if ftype in ("TYPE_MESSAGE", "TYPE_ENUM", "TYPE_GROUP"):
            tname = self.relative(_text(field, "type_name"), package)
        else:
            tname = TYPE_NAMES.get(ftype, ftype)
        label = _text(field, "label")
        oneof = None
        proto3_optional = _truthy(field, "proto3_optional")
        if _one(field, "oneof_index") is not None and not proto3_optional:
            decls = msg.get("oneof_decl", [])
            k = int(_one(field, "oneof_index"))
            oneof = _text(decls[k], "name") if k < len(decls) else "?"
        if label == "LABEL_REPEATED":
            entry = all_msgs.get(tname)
            if ftype == "TYPE_MESSAGE" and entry is not None and self.is_map_entry(entry):
                kf = vf = None
                for f in entry.get("field", []):
                    if _one(f, "number") == "1":
                        kf = f
                    elif _one(f, "number") == "2":
                        vf = f
                ktype = TYPE_NAMES.get(_text(kf, "type"), "?") if kf else "?"
                if vf and _text(vf, "type") in ("TYPE_MESSAGE", "TYPE_ENUM"):
                    vtype = self.relative(_text(vf, "type_name"), package)
                else:
                    vtype = TYPE_NAMES.get(_text(vf, "type"), "?") if vf else "?"
                return "map", vtype, ktype, None
            return "repeated", tname, None, None
        if label == "LABEL_REQUIRED":
            return "required", tname, None, oneof
        if proto3_optional:
            return "optional", tname, None, None
        return "singular", tname, None, oneof

    # -- options -----------------------------------------------------------

    def read_requirement(self, opts):
        """The scontext option of a method, as ("user class", X)/("permission", [..])."""
        if not opts:
            return None
        value = None
        for key, vals in opts.items():
            if key.startswith("[") and key.endswith(".scontext]"):
                value = vals[0]
                named = True
                break
            if key == SCONTEXT_NUMBER:
                value = vals[0]
                named = False
                break
        if value is None:
            return None
        # Numbers of the unnamed form are turned into value names with the
        # enums that the document gives for the option's fields.
        empty = DocEnum("", 0)
        classes = {num: name for name, num in self.enums.get("UserClass", empty).values}
        perms = {num: name for name, num in self.enums.get("Permission", empty).values}
        parts = []
        if named:
            if "require_user_class" in value:
                parts.append(("user class", _text(value, "require_user_class")))
            if "require_permissions" in value:
                parts.append(("permission", [p.decode() if isinstance(p, bytes) else p
                                             for p in value["require_permissions"]]))
            for extra in ("require_from_backend", "disable_behalf_of_uid"):
                if extra in value:
                    parts.append((extra, _text(value, extra)))
        else:
            if "2" in value:
                n = int(_one(value, "2"))
                parts.append(("user class", classes.get(n, str(n))))
            if "1" in value:
                nums = []
                for v in value["1"]:
                    nums.extend(_varints(v) if isinstance(v, bytes) else [int(v)])
                parts.append(("permission", [perms.get(n, str(n)) for n in nums]))
            for num, extra in (("3", "require_from_backend"), ("4", "disable_behalf_of_uid")):
                if num in value:
                    parts.append((extra, _text(value, num)))
        if len(parts) == 1:
            return parts[0]
        return tuple(parts) if parts else ("empty", None)

    @staticmethod
    def requirement_text(req):
        if req is None:
            return "none"
        if req[0] == "user class":
            return "user class " + str(req[1])
        if req[0] == "permission":
            return "permission " + ", ".join(req[1])
        return repr(req)

    @staticmethod
    def other_options(opts, allowed):
        if not opts:
            return []
        out = []
        for key in opts:
            if key in allowed:
                continue
            out.append(key)
        return out

    # -- per file ----------------------------------------------------------

    def check_section(self, sec):
        for note_line, note in sec.notes:
            self.diffs.append("note: %s (document line %d)" % (note, note_line))
        doc_files = {f.name: f for f in sec.files}
        for dfile in sec.files:
            self.check_file(dfile, sec)
        # Services are matched to the files of this section.
        services_by_file = {}
        for svc in sec.services:
            target = None
            if svc.file_hint and svc.file_hint in doc_files:
                target = svc.file_hint
            else:
                hits = [name for name in doc_files
                        if name in self.descriptors and any(
                            _text(s, "name") == svc.name
                            for s in self.descriptors[name].get("service", []))]
                if len(hits) == 1:
                    target = hits[0]
                elif len(hits) > 1:
                    self.diff("service %s" % svc.name,
                              "declared in several files: " + ", ".join(hits), svc.line)
                    continue
                elif len(doc_files) == 1:
                    target = next(iter(doc_files))
            if target is None:
                avail = [n for n in doc_files if n in self.descriptors]
                self.diff("service %s" % svc.name,
                          "missing (not declared in %s)" % (", ".join(avail) or "any file"),
                          svc.line)
                continue
            services_by_file.setdefault(target, []).append(svc)
        for name, dfile in doc_files.items():
            fd = self.descriptors.get(name)
            if fd is None:
                continue
            self.check_services(name, fd, services_by_file.get(name, []),
                                dfile.package or _text(fd, "package"))

    def check_file(self, dfile, sec):
        name = dfile.name
        fd = self.descriptors.get(name)
        if fd is None:
            self.diff(name, "missing: " + self.errors.get(name, "not compiled"), dfile.line)
            return
        package = _text(fd, "package")
        if dfile.package and dfile.package != package:
            self.diff(name, "package is %r, document says %r" % (package, dfile.package),
                      dfile.line)
        syntax = _text(fd, "syntax", "proto2")
        if syntax != "proto3":
            self.diff(name, "syntax is %s, document says proto3" % syntax, dfile.line)
        deps = [d.decode() if isinstance(d, bytes) else d for d in fd.get("dependency", [])]
        if dfile.imports is not None and deps != dfile.imports:
            if sorted(deps) == sorted(dfile.imports):
                self.diff(name, "imports in order %s, document gives %s" % (deps, dfile.imports),
                          dfile.line)
            else:
                self.diff(name, "imports %s, document says %s" % (deps, dfile.imports or "none"),
                          dfile.line)
        for key in (_one(fd, "options") or {}):
            self.diff(name, "file option %s that the document does not give" % key)

        pkg = dfile.package or package
        all_msgs, msg_order = self.flatten_messages(fd)
        all_enums, enum_order = self.flatten_enums(fd)
        doc_msgs = {m.name: m for m in dfile.messages}
        doc_enums = {e.name: e for e in dfile.enums}
        # Messages.
        for m in dfile.messages:
            desc = all_msgs.get(m.name)
            if desc is None:
                self.diff(name, "message %s missing" % m.name, m.line)
                continue
            if self.is_map_entry(desc):
                continue
            fields = m.fields
            if m.same_as:
                src = doc_msgs.get(m.same_as)
                if src is None:
                    self.diff(name, "message %s repeats the fields of %s, which the document "
                              "does not describe in this file" % (m.name, m.same_as), m.line)
                    continue
                fields = src.fields
            self.check_message(name, pkg, m, fields, desc, all_msgs)
        for dname, desc in all_msgs.items():
            if dname not in doc_msgs and not self.is_map_entry(desc):
                self.diff(name, "message %s not in the document" % dname)
        self.check_order(name, "messages", msg_order,
                         [m.name for m in dfile.messages], all_msgs)
        # Enums.
        for e in dfile.enums:
            desc = all_enums.get(e.name)
            if desc is None:
                self.diff(name, "enum %s missing" % e.name, e.line)
                continue
            self.check_enum(name, e, desc)
        for dname in all_enums:
            if dname not in doc_enums:
                self.diff(name, "enum %s not in the document" % dname)
        self.check_order(name, "enums", enum_order, [e.name for e in dfile.enums], all_enums)
        # Extensions.
        doc_ext = {x.name: x for x in dfile.extensions}
        for ext in fd.get("extension", []):
            xname = _text(ext, "name")
            x = doc_ext.pop(xname, None)
            if x is None:
                self.diff(name, "extension %s not in the document" % xname)
                continue
            extendee = self.relative(_text(ext, "extendee"), pkg)
            if extendee != x.extendee:
                self.diff(name, "extension %s extends %s, document says %s"
                          % (xname, extendee, x.extendee), x.line)
            if int(_one(ext, "number", "0")) != x.number:
                self.diff(name, "extension %s number %s, document says %d"
                          % (xname, _one(ext, "number"), x.number), x.line)
            _, tname, _, _ = self.field_shape(ext, {}, all_msgs, pkg)
            if tname != x.type:
                self.diff(name, "extension %s type %s, document says %s"
                          % (xname, tname, x.type), x.line)
            if pkg + "." + xname != x.full_name:
                self.diff(name, "extension %s full name %s.%s, document says %s"
                          % (xname, pkg, xname, x.full_name), x.line)
        for x in doc_ext.values():
            self.diff(name, "extension %s missing" % x.name, x.line)

    def check_order(self, fname, what, desc_order, doc_names, all_desc):
        doc_set = set(doc_names)
        groups = {}
        for n in doc_names:
            parent = n.rsplit(".", 1)[0] if "." in n else ""
            groups.setdefault(parent, []).append(n)
        for parent, names in groups.items():
            actual = [n for n in desc_order.get(parent, []) if n in doc_set]
            expected = [n for n in names if n in all_desc]
            text = order_difference(actual, expected)
            if text:
                scope = "top-level " + what if not parent else what + " nested in " + parent
                self.diff(fname, "%s %s" % (scope, text))

    def check_message(self, fname, pkg, m, fields, desc, all_msgs):
        where = "%s: message %s" % (fname, m.name)
        dfields = {_text(f, "name"): f for f in desc.get("field", [])}
        seen = []
        for f in fields:
            df = dfields.get(f.name)
            if df is None:
                self.diff(where, "field %s (%d) missing" % (f.name, f.number), m.line)
                continue
            seen.append(f.name)
            num = int(_one(df, "number", "0"))
            if num != f.number:
                self.diff(where, "field %s has number %d, document says %d"
                          % (f.name, num, f.number), m.line)
            label, tname, ktype, oneof = self.field_shape(df, desc, all_msgs, pkg)
            if label != f.label:
                self.diff(where, "field %s is %s, document says %s" % (f.name, label, f.label),
                          m.line)
            if label == "map" and f.label == "map":
                if (ktype, tname) != (f.key_type, f.type):
                    self.diff(where, "field %s is map<%s, %s>, document says %s"
                              % (f.name, ktype, tname, f.type_text()), m.line)
            elif tname != f.type:
                self.diff(where, "field %s has type %s, document says %s"
                          % (f.name, tname, f.type), m.line)
            if oneof != f.oneof:
                self.diff(where, "field %s one-of is %s, document says %s"
                          % (f.name, oneof or "none", f.oneof or "none"), m.line)
            opts = _one(df, "options") or {}
            dep = _truthy(opts, "deprecated")
            if dep != f.deprecated:
                self.diff(where, "field %s deprecated mark is %s, document says %s"
                          % (f.name, "set" if dep else "absent",
                             "set" if f.deprecated else "absent"), m.line)
            for key in self.other_options(opts, {"deprecated"}):
                self.diff(where, "field %s carries option %s that the document does not give"
                          % (f.name, key), m.line)
            json = _text(df, "json_name", default_json_name(f.name))
            if json != default_json_name(f.name):
                self.diff(where, "field %s has JSON name %r, expected the default %r"
                          % (f.name, json, default_json_name(f.name)), m.line)
        for dname, df in dfields.items():
            if dname not in seen and dname not in [f.name for f in fields]:
                self.diff(where, "field %s (%s) not in the document"
                          % (dname, _one(df, "number")), m.line)
        actual = [_text(f, "name") for f in desc.get("field", []) if _text(f, "name") in seen]
        expected = [f.name for f in fields if f.name in seen]
        text = order_difference(actual, expected)
        if text:
            self.diff(where, "fields " + text, m.line)
        # Real one-ofs that the document does not mention.
        used_oneofs = {f.oneof for f in fields if f.oneof}
        for df in desc.get("field", []):
            if _one(df, "oneof_index") is not None and not _truthy(df, "proto3_optional"):
                decls = desc.get("oneof_decl", [])
                k = int(_one(df, "oneof_index"))
                oname = _text(decls[k], "name") if k < len(decls) else "?"
                if oname not in used_oneofs and _text(df, "name") not in [f.name for f in fields]:
                    self.diff(where, "one-of %s not in the document" % oname, m.line)
        # Reserved numbers.
        reserved = set()
        for r in desc.get("reserved_range", []):
            reserved.update(range(int(_one(r, "start", "0")), int(_one(r, "end", "0"))))
        if reserved != m.reserved:
            self.diff(where, "reserved numbers %s, document says %s"
                      % (sorted(reserved) or "none", sorted(m.reserved) or "none"), m.line)
        if desc.get("reserved_name"):
            self.diff(where, "reserved names %s that the document does not give"
                      % [n.decode() if isinstance(n, bytes) else n
                         for n in desc["reserved_name"]], m.line)
        # Message options.
        opts = _one(desc, "options") or {}
        found = {}
        for key, vals in opts.items():
            if key == "map_entry":
                continue
            if key == TARGET_UID_NUMBER or key.endswith(".target_uid_field]"):
                found["target_uid_field"] = str(vals[0])
            else:
                found[key] = str(vals[0])
        if found != m.options:
            self.diff(where, "message options %s, document says %s"
                      % (found or "none", m.options or "none"), m.line)

    def check_enum(self, fname, e, desc):
        where = "%s: enum %s" % (fname, e.name)
        values = [(_text(v, "name"), int(_one(v, "number", "0"))) for v in desc.get("value", [])]
        dnames = dict(values)
        for vname, num in e.values:
            if vname not in dnames:
                self.diff(where, "value %s = %d missing" % (vname, num), e.line)
            elif dnames[vname] != num:
                self.diff(where, "value %s is %d, document says %d"
                          % (vname, dnames[vname], num), e.line)
        doc_names = {n for n, _ in e.values}
        for vname, num in values:
            if vname not in doc_names:
                self.diff(where, "value %s = %d not in the document" % (vname, num), e.line)
        actual = [n for n, _ in values if n in doc_names]
        expected = [n for n, _ in e.values if n in dnames]
        text = order_difference(actual, expected)
        if text:
            self.diff(where, "values " + text, e.line)
        if _one(desc, "options"):
            self.diff(where, "enum options %s that the document does not give"
                      % list(_one(desc, "options").keys()), e.line)
        for v in desc.get("value", []):
            if _one(v, "options"):
                self.diff(where, "value %s carries options" % _text(v, "name"), e.line)

    def check_services(self, fname, fd, doc_services, pkg):
        dservices = {_text(s, "name"): s for s in fd.get("service", [])}
        for svc in doc_services:
            desc = dservices.get(svc.name)
            if desc is None:
                self.diff(fname, "service %s missing" % svc.name, svc.line)
                continue
            where = "%s: service %s" % (fname, svc.name)
            if _one(desc, "options"):
                self.diff(where, "service options %s that the document does not give"
                          % list(_one(desc, "options").keys()), svc.line)
            dmethods = {_text(m, "name"): m for m in desc.get("method", [])}
            for m in svc.methods:
                dm = dmethods.get(m.name)
                if dm is None:
                    self.diff(where, "method %s missing" % m.name, m.line)
                    continue
                req = self.relative(_text(dm, "input_type"), pkg)
                rep = self.relative(_text(dm, "output_type"), pkg)
                if req != m.request:
                    self.diff(where, "method %s takes %s, document says %s"
                              % (m.name, req, m.request), m.line)
                if rep != m.response:
                    self.diff(where, "method %s answers %s, document says %s"
                              % (m.name, rep, m.response), m.line)
                kind = (_truthy(dm, "client_streaming"), _truthy(dm, "server_streaming"))
                want = KINDS.get(m.kind)
                if want is not None and kind != want:
                    actual = [k for k, v in KINDS.items() if v == kind][0]
                    self.diff(where, "method %s is %s, document says %s"
                              % (m.name, actual, m.kind), m.line)
                opts = _one(dm, "options") or {}
                dep = _truthy(opts, "deprecated")
                if dep != m.deprecated:
                    self.diff(where, "method %s deprecated mark is %s, document says %s"
                              % (m.name, "set" if dep else "absent",
                                 "set" if m.deprecated else "absent"), m.line)
                req_opt = self.read_requirement(opts)
                if req_opt != m.requirement:
                    self.diff(where, "method %s requirement is %s, document says %s"
                              % (m.name, self.requirement_text(req_opt),
                                 self.requirement_text(m.requirement)), m.line)
                for key in opts:
                    if key == "deprecated" or key == SCONTEXT_NUMBER or key.endswith(".scontext]"):
                        continue
                    self.diff(where, "method %s carries option %s that the document does "
                              "not give" % (m.name, key), m.line)
            doc_names = [m.name for m in svc.methods]
            for dname in dmethods:
                if dname not in doc_names:
                    self.diff(where, "method %s not in the document" % dname, svc.line)
            actual = [_text(m, "name") for m in desc.get("method", [])
                      if _text(m, "name") in doc_names]
            expected = [n for n in doc_names if n in dmethods]
            text = order_difference(actual, expected)
            if text:
                self.diff(where, "methods " + text, svc.line)
        doc_names = [s.name for s in doc_services]
        for dname in dservices:
            if dname not in doc_names:
                self.diff(fname, "service %s not in the document" % dname)
        actual = [n for n in dservices if n in doc_names]
        expected = [n for n in doc_names if n in dservices]
        text = order_difference(actual, expected)
        if text:
            self.diff(fname, "services " + text)


# ---------------------------------------------------------------------------
# Command line.
# ---------------------------------------------------------------------------


def parse_ranges(text):
    """'5.101-5.105,4.104' -> predicate over section numbers."""
    ranges = []
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        if "-" in item:
            a, b = item.split("-", 1)
        else:
            a = b = item
        try:
            ka = tuple(int(x) for x in a.strip().split("."))
            kb = tuple(int(x) for x in b.strip().split("."))
        except ValueError:
            raise argparse.ArgumentTypeError("bad section range %r" % item)
        ranges.append((ka, kb))
    if not ranges:
        raise argparse.ArgumentTypeError("empty section range")

    def match(number):
        k = tuple(int(x) for x in number.split("."))
        return any(a <= k <= b for a, b in ranges)

    return match


def main(argv):
    ap = argparse.ArgumentParser(
        description="Compare the Protocol Buffers definition files with the message, enum "
                    "and service descriptions of the design document (the definition notes).")
    ap.add_argument("--doc", dest="doc", required=True,
                    help="markdown design document holding the definition notes")
    ap.add_argument("--parts", "--sections", dest="parts", required=True, type=parse_ranges,
                    help="numbered sections of the document to check, e.g. 5.101-5.105 "
                         "or 4.104-4.112,5.106")
    ap.add_argument("--proto-root", default="platform-api",
                    help="directory the definition files are registered under "
                         "(default: platform-api)")
    ap.add_argument("--protoc", default="protoc", help="protoc program (default: protoc)")
    ap.add_argument("-I", "--include", action="append", default=[],
                    help="further include directory for imports outside the proto root")
    ap.add_argument("--list", action="store_true",
                    help="print what was read from the document and stop")
    args = ap.parse_args(argv)

    try:
        doc = DocumentReader(args.doc)
    except OSError as e:
        print("cannot read %s: %s" % (args.doc, e), file=sys.stderr)
        return 2
    sections = [s for s in doc.sections if args.parts(s.number)]
    if not sections:
        print("no numbered sections of %s fall in the given range" % args.doc, file=sys.stderr)
        return 2

    if args.list:
        for s in sections:
            print("%s %s" % (s.number, s.title))
            for f in s.files:
                print("  file %s package=%s imports=%s" % (f.name, f.package, f.imports))
                for m in f.messages:
                    desc = "; ".join("%s %d %s%s%s" % (
                        x.name, x.number,
                        "" if x.label in ("singular", "map") else x.label + " ",
                        x.type_text(), " deprecated" if x.deprecated else "")
                        for x in m.fields)
                    extra = (" same as " + m.same_as) if m.same_as else ""
                    extra += (" reserved %s" % sorted(m.reserved)) if m.reserved else ""
                    extra += (" options %s" % m.options) if m.options else ""
                    print("    message %s: %s%s" % (m.name, desc, extra))
                for e in f.enums:
                    print("    enum %s: %s" % (e.name, ", ".join("%s=%d" % v for v in e.values)))
                for x in f.extensions:
                    print("    extension %s: %s %d %s" % (x.name, x.extendee, x.number, x.type))
            for svc in s.services:
                print("  service %s (%d methods)" % (svc.name, len(svc.methods)))
                for m in svc.methods:
                    print("    %s(%s) -> %s [%s]%s%s" % (
                        m.name, m.request, m.response, m.kind,
                        " deprecated" if m.deprecated else "",
                        (" " + Checker.requirement_text(m.requirement)) if m.requirement else ""))
            for line, note in s.notes:
                print("  note: %s (document line %d)" % (note, line))
        return 0

    names = []
    for s in sections:
        for f in s.files:
            if f.name not in names:
                names.append(f.name)
    try:
        descriptors, errors = compile_files(args.protoc, args.proto_root, names, args.include)
    except (OSError, RuntimeError, TextFormatError) as e:
        print("cannot compile the definition files: %s" % e, file=sys.stderr)
        return 2

    checker = Checker(doc, descriptors, errors)
    for s in sections:
        checker.check_section(s)
    nfiles = len(names)
    nmsgs = sum(len(f.messages) for s in sections for f in s.files)
    nenums = sum(len(f.enums) for s in sections for f in s.files)
    nmethods = sum(len(v.methods) for s in sections for v in s.services)
    for d in checker.diffs:
        print(d)
    real = [d for d in checker.diffs if not d.startswith("note:")]
    print("checked %d files, %d messages, %d enums, %d methods: %d difference(s), %d note(s)"
          % (nfiles, nmsgs, nenums, nmethods, len(real), len(checker.diffs) - len(real)))
    return 1 if checker.diffs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
