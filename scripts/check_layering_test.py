#!/usr/bin/env python3
"""The layering checker against a tiny tree written for each case."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402

# The headers every case's includes can find.
HEADERS = ["backend/base/status.h", "backend/json/json.h", "backend/orm/db.h",
           "backend/models/repoiso.h", "backend/legacy/isos.h", "backend/fs/open.h",
           "backend/repository/registry.h", "backend/handlers/answer.h",
           "backend/web/testing/raw_request.h", "backend/web/internal/reply.h",
           "tests/harness/service.h",
           "platform-api/common/users.proto"]


class CheckLayeringTest(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layering_test_")
        for header in HEADERS:
            self.write(header, "")

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def findings(self, path, text):
        """(line, rule) of each finding of one file written into the tree."""
        self.write(path, text)
        return [(line, rule) for _, line, rule, _ in check_layering.check_file(self.root, path)]

    def test_includes_by_floor(self):
        cases = [
            # (file, include, broken)
            ("backend/fs/open.cc", "base/status.h", False),  # a floor down
            ("backend/fs/open.cc", "fs/open.h", False),  # its own folder
            ("backend/fs/open.cc", "repository/registry.h", True),  # a floor up
            ("backend/orm/db.cc", "models/repoiso.h", True),  # one floor, no edge
            ("backend/legacy/isos.cc", "models/repoiso.h", False),  # one floor, an edge
            ("backend/models/repoiso.cc", "legacy/isos.h", True),  # the edge reversed
            ("backend/fs/testing/tree.h", "fs/open.h", False),  # testing/ of the folder
            ("backend/fs/testing/tree.h", "handlers/answer.h", True),
            ("tests/load_test.cc", "harness/service.h", False),
            ("tests/load_test.cc", "web/testing/raw_request.h", False),
            ("fuzz/body_fuzzer.cc", "harness/service.h", False),  # not found: not ours
            ("bench/scan_bench.cc", "tests/harness/service.h", True),
            ("backend/handlers/user.cc", "common/users.grpc.pb.h", False),  # generated
            ("backend/fs/open.cc", "sys/stat.h", False),  # a system header
        ]
        for path, include, broken in cases:
            with self.subTest(path=path, include=include):
                expected = [(1, "floors")] if broken else []
                self.assertEqual(self.findings(path, f'#include "{include}"\n'), expected)

    def test_handlers_keep_off_the_mapper(self):
        cases = [
            ('#include "orm/db.h"\n', [(1, "handlers")]),
            ('#include "json/json.h"\n', []),
            ("base::StatusOr<orm::Tx> tx = db->Begin();\n", [(1, "handlers")]),
            ("orm::Conn& repo_db = *scoped->db;\n", [(1, "handlers")]),
            ("std::shared_ptr<orm::DB> db;\n", [(1, "handlers")]),
            ("orm::Conn& db = c; base::StatusOr<orm::Tx> tx;\n", [(1, "handlers"), (1, "handlers")]),
            ("orm::Connection x; fakeorm::DB y;\n", []),
            ("std::optional<repository::RepoDatabase> scoped;\n", [(1, "handlers")]),
            ("repository::RepoDatabaseLocator l; myrepository::RepoDatabase d;\n", []),
            ("db->Transaction([&](auto& t) { return Write(t); });\n", [(1, "handlers")]),
            ('conn.Exec("BEGIN IMMEDIATE");\n', [(1, "handlers")]),
            ('conn.Exec("begin");\n', [(1, "handlers")]),
            # A trigger's body is no transaction, and comments are not code.
            ('Exec("CREATE TRIGGER t BEFORE INSERT ON x BEGIN SELECT 1; END");\n', []),
            ("// no orm::Tx here, nor db->Begin()\n/* \"BEGIN\" */\n", []),
            ('auto url = R"(http://x/"BEGIN")";\n', []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(self.findings("backend/handlers/route.cc", text), expected)
        # A handler's test may open a database to read what the route left.
        self.assertEqual(self.findings("backend/handlers/route_test.cc", cases[3][0]), [])
        self.assertEqual(self.findings("backend/handlers/testing/tree.cc", cases[4][0]), [])
        self.assertEqual(self.findings("backend/handlers/route_test.cc", cases[7][0]), [])
        # The same text below the handlers breaks nothing.
        self.assertEqual(self.findings("backend/repository/registry.cc", cases[2][0]), [])

    def test_internal_headers_stay_in_their_folder(self):
        cases = [
            # (file, broken)
            ("backend/web/server.cc", False),  # its own folder
            ("backend/web/internal/reply.cc", False),
            ("backend/web/internal/reply_test.cc", False),
            ("tests/framing_test.cc", False),  # test-only folders
            ("fuzz/reply_fuzzer.cc", False),
            ("bench/reply_bench.cc", False),
            ("backend/handlers/answer.cc", True),
            ("backend/handlers/answer_test.cc", True),
            ("backend/main/main.cc", True),
        ]
        for path, broken in cases:
            with self.subTest(path=path):
                expected = [(1, "internal")] if broken else []
                self.assertEqual(self.findings(path, '#include "web/internal/reply.h"\n'), expected)

    def test_tree(self):
        self.write("backend/fs/open.cc", '#include "base/status.h"\n')
        self.write("backend/fs/up.cc", '\n#include "repository/registry.h"\n')
        self.write("backend/handlers/route.cc", '#include "orm/db.h"\n')
        findings = check_layering.check_tree(self.root)
        self.assertEqual([(path, line, rule) for path, line, rule, _ in findings],
                         [("backend/fs/up.cc", 2, "floors"),
                          ("backend/handlers/route.cc", 1, "handlers")])
        self.assertIn("fs may not include repository (up a floor)", findings[0][3])

    def test_folder_on_no_floor(self):
        self.write("backend/cache/lru.cc", '#include "base/status.h"\n')
        findings = check_layering.check_tree(self.root)
        self.assertEqual([(path, rule) for path, _, rule, _ in findings],
                         [("backend/cache", "floors")])

    def test_floor_table_has_no_cycle(self):
        check_layering.check_floor_table()
        edges = check_layering.SAME_FLOOR_EDGES
        for extra, fault in [({("orm", "legacy")}, "cycle"), ({("fs", "base")}, "two floors")]:
            with self.subTest(extra=extra):
                check_layering.SAME_FLOOR_EDGES = edges | extra
                try:
                    with self.assertRaisesRegex(ValueError, fault):
                        check_layering.check_floor_table()
                finally:
                    check_layering.SAME_FLOOR_EDGES = edges


if __name__ == "__main__":
    unittest.main()
