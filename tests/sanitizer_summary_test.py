"""The sanitizer summary (scripts/sanitizer_summary.py) on report files laid
out as the runtimes write them: which accesses it names, and which reports it
counts as reaching our sources."""

import contextlib
import io
import os
import sys
import tempfile
import textwrap
import unittest

ROOT = os.environ.get("DISCSHELF_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import sanitizer_summary  # noqa: E402

SRC = "/src/discshelf"

# A race inside gRPC whose earlier access the runtime could not restore; the
# memory was allocated by our code, which must not stand in for that access.
RACE_IN_LIBRARY_PREVIOUS_LOST = """\
==================
WARNING: ThreadSanitizer: data race (pid=4242)
  Read of size 8 at 0x7b0800001234 by thread T7:
    #0 memcpy ../../../../src/libsanitizer/tsan/tsan_interceptors_memintrinsics.cpp:27 (libtsan.so.2+0x6c6dd)
    #1 std::__cxx11::basic_string<char>::_M_assign(std::__cxx11::basic_string<char> const&) <null> (libstdc++.so.6+0x14a2b2)
    #2 <null> <null> (libgrpc.so.29+0x2f1e40)

  Previous write of size 8 at 0x7b0800001234 by thread T3:
    [failed to restore the stack]

  Location is heap block of size 64 at 0x7b0800001200 allocated by main thread:
    #0 operator new(unsigned long) ../../../../src/libsanitizer/tsan/tsan_new_delete.cpp:64 (libtsan.so.2+0x8f3b3)
    #1 platform_api::Gateway::Dial() /src/discshelf/platform-api/gateway.cc:88 (gateway_test+0x4a1f0)

  Thread T7 (tid=4250, running) created by thread T3 at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5ef5b)
    #1 <null> <null> (libgpr.so.29+0x1b2c0)

SUMMARY: ThreadSanitizer: data race (/lib/x86_64-linux-gnu/libtsan.so.2+0x6c6dd) in memcpy
==================
"""

# A gRPC thread copying a string gRPC made: the stack ends in libstdc++,
# whose caller is lost, and the earlier access is lost too.
RACE_CALLER_LOST = """\
==================
WARNING: ThreadSanitizer: data race (pid=4246)
  Read of size 8 at 0x7b100000bf00 by thread T10:
    #0 memcpy ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:827 (libtsan.so.2+0x5dda6)
    #1 std::__cxx11::basic_string<char>::_M_assign(std::__cxx11::basic_string<char> const&) <null> (libstdc++.so.6+0x13fc5a)

  Previous write of size 8 at 0x7b100000bf00 by thread T19:
    [failed to restore the stack]

  Location is heap block of size 63 at 0x7b100000bf00 allocated by thread T19:
    #0 operator new(unsigned long) ../../../../src/libsanitizer/tsan/tsan_new_delete.cpp:64 (libtsan.so.2+0x87323)
    #1 <null> <null> (libgrpc.so.29+0x39a989)
    #2 platform_api::NewAPIGateway(base::Context const&) ../platform-api/gateway.cc:16 (gateway_test+0x9100c)

SUMMARY: ThreadSanitizer: data race (/lib/x86_64-linux-gnu/libstdc++.so.6+0x13fc5a) in std::__cxx11::basic_string<char>::_M_assign(std::__cxx11::basic_string<char> const&)
==================
"""

# A race between two accesses of our own code.
RACE_OURS = """\
==================
WARNING: ThreadSanitizer: data race (pid=4243)
  Write of size 4 at 0x7b0400000010 by thread T2 (mutexes: write M0):
    #0 records::Queue::Push(int) /src/discshelf/backend/records/queue.cc:40 (records_test+0x1234)
    #1 records::Worker::Run() /src/discshelf/backend/records/worker.cc:12 (records_test+0x2234)

  Previous read of size 4 at 0x7b0400000010 by main thread:
    #0 records::Queue::Size() const /src/discshelf/backend/records/queue.cc:55 (records_test+0x3234)

  Location is heap block of size 16 at 0x7b0400000000 allocated by main thread:
    #0 operator new(unsigned long) ../../../../src/libsanitizer/tsan/tsan_new_delete.cpp:64 (libtsan.so.2+0x8f3b3)

SUMMARY: ThreadSanitizer: data race /src/discshelf/backend/records/queue.cc:40 in records::Queue::Push(int)
==================
"""

# Our code copying a string in libstdc++ while another thread writes it: the
# access is ours although its top frames are the C and C++ runtime's.
RACE_OURS_THROUGH_RUNTIME = """\
==================
WARNING: ThreadSanitizer: data race (pid=4244)
  Read of size 8 at 0x7b0800002000 by thread T1:
    #0 memcpy ../../../../src/libsanitizer/tsan/tsan_interceptors_memintrinsics.cpp:27 (libtsan.so.2+0x6c6dd)
    #1 std::__cxx11::basic_string<char>::_M_assign(std::__cxx11::basic_string<char> const&) <null> (libstdc++.so.6+0x14a2b2)
    #2 settings::Get() /src/discshelf/backend/settings/settings.cc:70 (discshelf+0x5000)

  Previous write of size 8 at 0x7b0800002000 by thread T4:
    [failed to restore the stack]

SUMMARY: ThreadSanitizer: data race (/lib/x86_64-linux-gnu/libtsan.so.2+0x6c6dd) in memcpy
==================
"""

# Two leaks in one check: one of ours, one inside a library.
LEAKS = """\
=================================================================
==4245==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 24 byte(s) in 1 object(s) allocated from:
    #0 0x55d1 in operator new(unsigned long) ../../../../src/libsanitizer/asan/asan_new_delete.cpp:95
    #1 0x55d2 in web::Server::Serve() /src/discshelf/backend/web/server.cc:280 (discshelf+0x9000)

Indirect leak of 8 byte(s) in 1 object(s) allocated from:
    #0 0x55d1 in malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69
    #1 0x7f00 in <null> <null> (libgrpc.so.29+0x100)

SUMMARY: AddressSanitizer: 32 byte(s) leaked in 2 allocation(s).
"""

UNDEFINED = """\
/src/discshelf/backend/json/decode.cc:120:7: runtime error: signed integer overflow: 2147483647 + 1 cannot be represented in type 'int'
    #0 0x55e1 in json::Decode() /src/discshelf/backend/json/decode.cc:120 (json_test+0x100)
"""


def summarize(*reports):
    """The summary's lines and its count of ours for the given report files."""
    with tempfile.TemporaryDirectory() as d:
        for i, text in enumerate(reports):
            with open(os.path.join(d, f"report.{i}"), "w") as f:
                f.write(textwrap.dedent(text))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            ours = sanitizer_summary.summarize(d, SRC)
    return ours, out.getvalue().splitlines()[1:]


class SanitizerSummaryTest(unittest.TestCase):
    def test_each_report_names_its_accesses_and_its_owner(self):
        cases = [
            ("race inside a library, previous lost", RACE_IN_LIBRARY_PREVIOUS_LOST,
             ["[other] ThreadSanitizer: data race in libgrpc.so.29 at <null> <null> "
              "(libgrpc.so.29+0x2f1e40); previous access at stack not restored"]),
            ("race whose caller is lost", RACE_CALLER_LOST,
             ["[other] ThreadSanitizer: data race in libstdc++.so.6 at "
              "std::__cxx11::basic_string<char>::_M_assign(std::__cxx11::basic_string<char> "
              "const&) <null> (libstdc++.so.6+0x13fc5a); previous access at stack not restored"]),
            ("race of ours", RACE_OURS,
             ["[ours] ThreadSanitizer: data race at records::Queue::Push(int) "
              "backend/records/queue.cc:40 (records_test+0x1234); previous access at "
              "records::Queue::Size() const backend/records/queue.cc:55 (records_test+0x3234)"]),
            ("ours through libstdc++", RACE_OURS_THROUGH_RUNTIME,
             ["[ours] ThreadSanitizer: data race at settings::Get() "
              "backend/settings/settings.cc:70 (discshelf+0x5000); previous access at "
              "stack not restored"]),
            ("two leaks", LEAKS,
             ["[ours] LeakSanitizer: detected memory leaks (direct) at "
              "web::Server::Serve() backend/web/server.cc:280 (discshelf+0x9000)",
              "[other] LeakSanitizer: detected memory leaks (indirect) in libgrpc.so.29 at "
              "<null> <null> (libgrpc.so.29+0x100)"]),
            ("undefined behaviour", UNDEFINED,
             ["[ours] runtime error: signed integer overflow: N + N cannot be represented "
              "in type 'int' at backend/json/decode.cc:120:7"]),
        ]
        for name, report, expected in cases:
            with self.subTest(name):
                ours, lines = summarize(report)
                self.assertEqual([l.split(" (1 process(es)")[0].strip() for l in lines], expected)
                self.assertEqual(ours, sum(1 for l in expected if l.startswith("[ours]")))

    def test_the_allocation_stack_never_stands_in_for_an_access(self):
        for report in (RACE_IN_LIBRARY_PREVIOUS_LOST, RACE_CALLER_LOST):
            _, lines = summarize(report)
            self.assertNotIn("gateway.cc", "\n".join(lines))

    def test_one_report_in_several_processes_is_counted_once(self):
        ours, lines = summarize(RACE_OURS, RACE_OURS, RACE_IN_LIBRARY_PREVIOUS_LOST)
        self.assertEqual(ours, 1)
        self.assertEqual(len(lines), 2)
        self.assertIn("(2 process(es), e.g. report.0)", lines[0])


if __name__ == "__main__":
    unittest.main()
