"""Summary of the sanitizer reports in one directory (used by sanitize.sh).

    python3 scripts/sanitizer_summary.py REPORTS_DIR SOURCE_ROOT

Prints one line per distinct report (its kind, where its accesses happen)
and exits 1 when a report reaches our sources, 0 otherwise.

A ThreadSanitizer race names two accesses: the current one and the previous
one. Each is located from its own stack; when the runtime could not restore
the previous access's stack, the line says so and the verdict rests on the
current access alone. The stacks printed after the accesses (where the memory
was allocated, where a thread or a mutex was made) never stand in for an
access.
"""

import collections
import os
import re
import sys

# Paths of our sources, absolute or relative to the build directory
# ("../backend/..."), not the protobuf classes generated into it
# ("platform-api/gen/..."); the probes of the suppression rules
# (scripts/sanitizer_probes/) stand for our code.
OURS_RE = re.compile(
    r"(?:^|\s|/|\.\./)(backend|tests|platform-api(?!/gen/)|fuzz|scripts/sanitizer_probes)/[^ :]+:\d+")
FRAME_RE = re.compile(r"\s*#\d+ ")
# The heading of an access section of a ThreadSanitizer report: "Write of
# size 8 at ... by thread T2:", "Previous atomic read of size 4 ...".
TSAN_ACCESS_RE = re.compile(r"^\s*(Previous )?(?:atomic )?(?:read|write) of size", re.IGNORECASE)
LEAK_RE = re.compile(r"^\s*(Direct|Indirect) leak of ")
# The sanitizers' runtimes and the C and C++ runtime's libraries, which act
# on their caller's behalf.
RUNTIME_RE = re.compile(r"(lib[at]san|libubsan|libstdc\+\+|libc|libm|libgcc_s|ld-linux[\w-]*)\.so")
# A function of the standard library (after a return type, if any).
STD_RE = re.compile(r"(?:[\w:]+ )?(?:std|__gnu_cxx)::")
NOT_RESTORED = "stack not restored"


class Access:
    """One access of a report: its frames (empty when the stack is missing)."""

    def __init__(self, frames):
        self.frames = frames

    def own_frames(self):
        return [f for f in self.frames if OURS_RE.search(f)]

    def made_by(self):
        """The first frame that is neither the sanitizer's runtime nor the C
        and C++ runtime working for its caller (memcpy, std::string's members
        in libstdc++): the code that made the access. When the stack ends in
        that runtime (its caller, built without frame pointers, is lost), its
        last frame outside the sanitizer; "" when there is none."""
        made = next((f for f in self.frames if not is_runtime(f)), "")
        outside = [f for f in self.frames if "libsanitizer" not in f]
        return made or (outside[-1] if outside else "")

    def top_module(self):
        return module_of(self.made_by())

    def in_shared_library(self):
        return ".so" in self.top_module()

    def place(self, root):
        """The first frame in our sources, else the code that made the access."""
        if not self.frames:
            return NOT_RESTORED
        where = (self.own_frames() or [self.made_by() or self.frames[0]])[0]
        return re.sub(r"^#\d+ 0x[0-9a-f]+ in |^#\d+ ", "", where).replace(root + "/", "")


def module_of(frame):
    m = re.search(r"\((\S+?)\+0x[0-9a-f]+\)$", frame)
    return m.group(1) if m else ""


def is_runtime(frame):
    """Whether the frame is the sanitizer's or the C and C++ runtime's: in
    their libraries, or the standard library's templates compiled into the
    caller's module (std::vector's members, std::regex's matchers)."""
    function = re.sub(r"^#\d+ (?:0x[0-9a-f]+ in )?", "", frame)
    return ("libsanitizer" in frame or "/usr/include/c++/" in frame
            or bool(STD_RE.match(function))
            or bool(RUNTIME_RE.match(os.path.basename(module_of(frame)))))


def sections(block):
    """The block's sections (split at blank lines) as (heading lines, frames)."""
    result = []
    for chunk in re.split(r"\n\s*\n", block):
        lines = [l for l in chunk.splitlines() if l.strip()]
        if lines:
            result.append(([l for l in lines if not FRAME_RE.match(l)],
                           [l.strip() for l in lines if FRAME_RE.match(l)]))
    return result


def matches(pattern, heading):
    return next((m for m in map(pattern.match, heading) if m), None)


def report_kind(first):
    """The kind of report, without the addresses, values and pids that differ."""
    kind = re.search(r"(\w+Sanitizer: [\w-]+(?: (?!on\b)[\w-]+)*|runtime error: .*)", first)
    return re.sub(r"-?\d+", "N", kind.group(1)) if kind else first.strip()


def split_reports(text):
    """The reports of one file, each a block starting at its first line."""
    blocks = re.split(r"\n(?=(?:==\d+==ERROR|WARNING: ThreadSanitizer|.*runtime error:))", text)
    for block in blocks:
        lines = [l for l in block.splitlines() if l.strip() and not set(l.strip()) <= set("=")]
        if not lines:
            continue
        first = lines[0]
        if "SUMMARY" in first or not re.search(r"ERROR|WARNING|runtime error", first):
            continue
        yield first, block


def classify(first, block, root):
    """The (is_ours, kind, place) of each report a block holds.

    A leak block holds one report per leaked allocation; any other block is
    one report.
    """
    head = report_kind(first)
    parts = sections(block)
    if "LeakSanitizer" in first:
        for heading, frames in parts:
            m = matches(LEAK_RE, heading)
            if m and frames:
                yield verdict(f"{head} ({m.group(1).lower()})", [Access(frames)], root)
        return
    if "runtime error" in first:
        where = first.split(": runtime error")[0].replace(root + "/", "")
        frames = next((fr for _, fr in parts if fr), [])
        is_ours = bool(OURS_RE.search(where)) or bool(Access(frames).own_frames())
        yield is_ours, head, where
        return
    accesses = []
    if "ThreadSanitizer" in first:
        accesses = [Access(frames) for heading, frames in parts
                    if matches(TSAN_ACCESS_RE, heading)]
    if not accesses:
        accesses = [Access(next((fr for _, fr in parts if fr), []))]
    yield verdict(head, accesses, root)


def verdict(head, accesses, root):
    """Ours when a known access reaches our sources, unless every known
    access happens inside a shared library."""
    known = [a for a in accesses if a.frames]
    is_ours = any(a.own_frames() for a in known)
    if known and all(a.in_shared_library() for a in known):
        is_ours = False
        head += " in " + ", ".join(sorted({os.path.basename(a.top_module()) for a in known}))
    where = accesses[0].place(root)
    if len(accesses) > 1:
        where += "; previous access at " + accesses[1].place(root)
    return is_ours, head, where


def summarize(reports_dir, root):
    """Prints the summary of reports_dir; returns the number reaching our sources."""
    kinds = collections.OrderedDict()
    files = sorted(os.listdir(reports_dir)) if os.path.isdir(reports_dir) else []
    for name in files:
        with open(os.path.join(reports_dir, name), errors="replace") as f:
            text = f.read()
        for first, block in split_reports(text):
            for key in classify(first, block, root):
                kinds.setdefault(key, set()).add(name)
    ours_count = sum(1 for k in kinds if k[0])
    print(f"  {len(files)} report file(s); {len(kinds)} distinct report(s), "
          f"{ours_count} reaching our sources")
    for (is_ours, head, where), names in sorted(kinds.items(), key=lambda kv: not kv[0][0]):
        print(f"  [{'ours' if is_ours else 'other'}] {head} at {where} "
              f"({len(names)} process(es), e.g. {sorted(names)[0]})")
    return ours_count


if __name__ == "__main__":
    sys.exit(1 if summarize(sys.argv[1], sys.argv[2]) else 0)
