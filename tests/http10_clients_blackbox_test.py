"""Python's http.client in HTTP/1.0 mode against the built service: a
connection it asks to keep ("Connection: keep-alive", any case) carries its
next request, one it does not ask to keep is closed after a reply that says
"Connection: close", and a streamed listing of thousands of records comes
without chunk framing, read to the connection's end and parsed as JSON."""

import http.client
import json
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness"))
import service as harness  # noqa: E402

# Rows enough for the listing to go out in several pieces.
RECORDS = 5000


class Http10Connection(http.client.HTTPConnection):
    """An http.client connection that speaks HTTP/1.0."""
    _http_vsn = 10
    _http_vsn_str = "HTTP/1.0"


class Http10ClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = harness.TempService()
        cls.service = cls.temp.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.temp.__exit__(None, None, None)

    def connect(self):
        return Http10Connection("127.0.0.1", self.service.port, timeout=10)

    def test_connection_options_decide_persistence(self):
        # (Connection field or None, whether the connection carries a second request)
        cases = [
            (None, False),
            ("close", False),
            ("Upgrade", False),
            ("keep-alive, close", False),
            ("keep-alive", True),
            ("Keep-Alive", True),
            ("KEEP-ALIVE, TE", True),
        ]
        for connection, persistent in cases:
            with self.subTest(connection=connection):
                conn = self.connect()
                headers = {} if connection is None else {"Connection": connection}
                conn.request("GET", "/nothing", headers=headers)
                reply = conn.getresponse()
                self.assertEqual(reply.status, 404)
                self.assertEqual(json.loads(reply.read()), {"error": "not found"})
                if persistent:
                    self.assertEqual(reply.getheader("Connection"), "keep-alive")
                    self.assertEqual(reply.getheader("Keep-Alive"), "timeout=5, max=100")
                    self.assertFalse(reply.will_close)
                    conn.request("GET", "/nothing", headers=headers)
                    again = conn.getresponse()
                    self.assertEqual(again.status, 404)
                    self.assertEqual(json.loads(again.read()), {"error": "not found"})
                else:
                    self.assertEqual(reply.getheader("Connection"), "close")
                    self.assertIsNone(reply.getheader("Keep-Alive"))
                    self.assertTrue(reply.will_close)
                self.assertIsNotNone(reply.getheader("Date"))
                conn.close()

    def test_streamed_listing_is_ended_by_the_close(self):
        db = sqlite3.connect(os.path.join(self.service.root, "kvbapp/var/repo.db"), timeout=10)
        with db:
            db.executemany(
                "INSERT INTO repoisos (file_name, path, size_bytes, md5) VALUES (?, ?, ?, '')",
                [("d%d.iso" % i, "OS/d%d.iso" % i, i) for i in range(RECORDS)])
        db.close()
        for headers in ({}, {"Connection": "keep-alive"}):
            with self.subTest(headers=headers):
                conn = self.connect()
                conn.request("GET", "/repos/1/repoisos", headers=headers)
                reply = conn.getresponse()
                self.assertEqual(reply.status, 200)
                self.assertIsNone(reply.getheader("Transfer-Encoding"))
                self.assertIsNone(reply.getheader("Content-Length"))
                self.assertEqual(reply.getheader("Connection"), "close")
                self.assertIsNotNone(reply.getheader("Date"))
                records = json.loads(reply.read())
                self.assertEqual(len(records), RECORDS)
                self.assertEqual(records[0]["filename"], "d%d.iso" % (RECORDS - 1))
                conn.close()
        # HTTP/1.1 keeps its chunks.
        conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=10)
        conn.request("GET", "/repos/1/repoisos")
        reply = conn.getresponse()
        self.assertEqual(reply.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(len(json.loads(reply.read())), RECORDS)
        conn.request("GET", "/repos")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()


if __name__ == "__main__":
    unittest.main()
