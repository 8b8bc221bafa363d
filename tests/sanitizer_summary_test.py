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

def race(current, previous, rest=""):
    """A ThreadSanitizer race report: the current access's heading and frames,
    the earlier one's (frames None: its stack was lost), then other sections."""
    lost = "    [failed to restore the stack]\n"
    return ("==================\n"
            "WARNING: ThreadSanitizer: data race (pid=4242)\n"
            f"  {current[0]} at 0x7b0800001234 by thread T7:\n{current[1]}\n"
            f"  Previous {previous[0]} at 0x7b0800001234 by thread T3:\n{previous[1] or lost}\n"
            f"{rest}"
            "SUMMARY: ThreadSanitizer: data race in somewhere\n"
            "==================\n")


# memcpy under libstdc++'s std::string copy, then the given callers.
STRING_COPY = (
    "    #0 memcpy ../../../../src/libsanitizer/tsan/tsan_interceptors_memintrinsics.cpp:27 (libtsan.so.2+0x6c6dd)\n"
    "    #1 std::__cxx11::basic_string<char>::_M_assign(std::__cxx11::basic_string<char> const&) <null> (libstdc++.so.6+0x14a2b2)\n")
# Where gRPC allocated the memory, inside a call of ours.
ALLOCATED_IN_GRPC = """\
  Location is heap block of size 64 at 0x7b0800001200 allocated by thread T3:
    #0 operator new(unsigned long) ../../../../src/libsanitizer/tsan/tsan_new_delete.cpp:64 (libtsan.so.2+0x8f3b3)
    #1 std::__new_allocator<char>::allocate(unsigned long, void const*) /usr/include/c++/12/bits/new_allocator.h:137 (gateway_test+0x7d738)
    #2 <null> <null> (libgrpc.so.29+0x39a989)
    #3 platform_api::NewAPIGateway(base::Context const&) ../platform-api/gateway.cc:16 (gateway_test+0x9100c)

  Thread T7 (tid=4250, running) created by thread T3 at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5ef5b)
    #1 grpc_core::Thread::Thread(char const*) <null> (libgpr.so.29+0xb0cb)

"""

# A gRPC thread copying a string gRPC made, whose earlier access the runtime
# could not restore; the allocation inside our call must not stand in for it.
RACE_IN_LIBRARY_PREVIOUS_LOST = race(
    ("Read of size 8", STRING_COPY + "    #2 <null> <null> (libgrpc.so.29+0x2f1e40)\n"),
    ("write of size 8", None), ALLOCATED_IN_GRPC)

# The same with the copy's caller lost too: the stack ends in libstdc++.
RACE_CALLER_LOST = race(("Read of size 8", STRING_COPY), ("write of size 8", None),
                        ALLOCATED_IN_GRPC)

# A race between two accesses of our own code.
RACE_OURS = race(
    ("Write of size 4", "    #0 records::Queue::Push(int) /src/discshelf/backend/records/queue.cc:40 (records_test+0x1234)\n"
                        "    #1 records::Worker::Run() /src/discshelf/backend/records/worker.cc:12 (records_test+0x2234)\n"),
    ("read of size 4", "    #0 records::Queue::Size() const /src/discshelf/backend/records/queue.cc:55 (records_test+0x3234)\n"))

# Our code copying a string in libstdc++ while another thread writes it: the
# access is ours although its top frames are the C and C++ runtime's.
RACE_OURS_THROUGH_RUNTIME = race(
    ("Read of size 8", STRING_COPY + "    #2 settings::Get() /src/discshelf/backend/settings/settings.cc:70 (discshelf+0x5000)\n"),
    ("write of size 8", None))

# cpp-httplib's static regex, made on one client thread and matched on
# another: the matcher is libstdc++'s template compiled into the test, called
# from cpp-httplib (no function names there).
RACE_IN_REGEX = race(
    ("Read of size 1", "    #0 std::_Function_handler<bool (char), std::__detail::_CharMatcher<std::__cxx11::regex_traits<char>, false, false> >::_M_invoke(std::_Any_data const&, char&&) <null> (notice_test+0x7bd7a)\n"
                       "    #1 <null> <null> (libcpp-httplib.so.0.11+0x61e9b)\n"
                       "    #2 operator() ../backend/handlers/notice_test.cc:200 (notice_test+0x710d8)\n"),
    ("write of size 8", "    #0 operator new(unsigned long) ../../../../src/libsanitizer/tsan/tsan_new_delete.cpp:64 (libtsan.so.2+0x87323)\n"
                        "    #1 <null> <null> (libcpp-httplib.so.0.11+0x65b8a)\n"
                        "    #2 operator() ../backend/handlers/notice_test.cc:200 (notice_test+0x710d8)\n"))

# Our code growing a vector another thread reads: the standard library's
# template frames on top act for our code.
RACE_OURS_IN_TEMPLATE = race(
    ("Write of size 8", "    #0 std::vector<int, std::allocator<int> >::push_back(int const&) /usr/include/c++/12/bits/stl_vector.h:1281 (records_test+0x1100)\n"
                        "    #1 records::Queue::Push(int) /src/discshelf/backend/records/queue.cc:40 (records_test+0x1234)\n"),
    ("read of size 8", "    #0 records::Queue::Size() const /src/discshelf/backend/records/queue.cc:55 (records_test+0x3234)\n"))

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

# A leak of an object our code asked OpenSSL for: the allocation happens in
# libcrypto, its stack (unwound through the library) goes on to our caller.
LEAK_THROUGH_LIBRARY = """\
=================================================================
==4246==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 72 byte(s) in 1 object(s) allocated from:
    #0 0x5601dd5bf28f in __interceptor_malloc (/src/discshelf/build-probes/leaked_digest_context+0x9f28f)
    #1 0x7f8fc5a333e8 in CRYPTO_zalloc (/lib/x86_64-linux-gnu/libcrypto.so.3+0x2333e8)
    #2 0x5601dd606f52 in LeakOneDigestContext /src/discshelf/scripts/sanitizer_probes/leaked_digest_context.cc:13
    #3 0x7f8fc54d44a2  (/lib/x86_64-linux-gnu/libstdc++.so.6+0xd44a2)

SUMMARY: AddressSanitizer: 72 byte(s) leaked in 1 allocation(s).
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
              "const&) <null> (libstdc++.so.6+0x14a2b2); previous access at stack not restored"]),
            ("race in a library's std::regex", RACE_IN_REGEX,
             ["[other] ThreadSanitizer: data race in libcpp-httplib.so.0.11 at operator() "
              "../backend/handlers/notice_test.cc:200 (notice_test+0x710d8); previous access at "
              "operator() ../backend/handlers/notice_test.cc:200 (notice_test+0x710d8)"]),
            ("race of ours in a template", RACE_OURS_IN_TEMPLATE,
             ["[ours] ThreadSanitizer: data race at records::Queue::Push(int) "
              "backend/records/queue.cc:40 (records_test+0x1234); previous access at "
              "records::Queue::Size() const backend/records/queue.cc:55 (records_test+0x3234)"]),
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
            ("leak of ours allocated in a library", LEAK_THROUGH_LIBRARY,
             ["[ours] LeakSanitizer: detected memory leaks (direct) at LeakOneDigestContext "
              "scripts/sanitizer_probes/leaked_digest_context.cc:13"]),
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
