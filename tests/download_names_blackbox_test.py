"""The Content-Disposition of both download routes, read back by a real
parser (Python's email package): every name comes back as it was saved, the
field holds only bytes a header field may hold, and the names that need no
extended form keep their plain header byte for byte."""

import email
import email.policy
import email.utils
import http.client
import json
import os
import re
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness"))
from service import TempService  # noqa: E402

# name -> the whole header value the service sends for it.
CASES = {
    # Plain names: the quoted form alone, as it always was.
    "plain.iso": 'attachment; filename="plain.iso"',
    "100%.iso": 'attachment; filename="100%.iso"',
    "50%off%g1.iso": 'attachment; filename="50%off%g1.iso"',
    "tab\there.iso": 'attachment; filename="tab\there.iso"',
    # (A backslash would be taken as a folder separator of the home path.)
    'q"uote.iso': 'attachment; filename="q\\"uote.iso"',
    "中文 光盘.iso": "attachment; filename*=UTF-8''%E4%B8%AD%E6%96%87%20%E5%85%89%E7%9B%98.iso",
    # A "%" and two hexadecimal digits, which clients decode as a byte.
    "per%cent.iso": "attachment; filename=\"per_cent.iso\"; filename*=UTF-8''per%25cent.iso",
    "%41%42.iso": "attachment; filename=\"_41_42.iso\"; filename*=UTF-8''%2541%2542.iso",
    # Control bytes, which a header field cannot hold.
    "ctl\x01\x1f\x7f.iso": "attachment; filename=\"ctl___.iso\"; filename*=UTF-8''ctl%01%1F%7F.iso",
    "esc\x1b[31m.iso": "attachment; filename=\"esc_[31m.iso\"; filename*=UTF-8''esc%1B%5B31m.iso",
}


def is_field_value(text):
    """Whether every byte may stand in an HTTP field value (RFC 9110 5.5):
    visible ASCII, space, tab, or bytes from 0x80 up."""
    return all(c in " \t" or 0x21 <= ord(c) <= 0x7E or ord(c) >= 0x80 for c in text)


def parsed_filenames(value):
    """The plain and the extended filename of a Content-Disposition value as
    the email package reads them (None when absent)."""
    message = email.message_from_string("Content-Disposition: %s\n\n" % value,
                                        policy=email.policy.compat32)
    plain = extended = None
    for key, param in message.get_params(header="content-disposition")[1:]:
        if key != "filename":
            continue
        if isinstance(param, tuple):  # filename*=charset'language'value (RFC 2231)
            extended = email.utils.collapse_rfc2231_value(param)
        else:
            plain = param  # unquoted by get_params
    return plain, extended


def get(port, target):
    """GET `target`; the status, the raw Content-Disposition and the body."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", target)
        reply = conn.getresponse()
        # http.client decodes header bytes as Latin-1: one character per byte.
        return reply.status, reply.getheader("Content-Disposition"), reply.read()
    finally:
        conn.close()


def add_to_basic_repository(port, name):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/addiso", body=json.dumps({"path": name}),
                     headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        body = json.loads(reply.read())
        assert reply.status == 201, (name, reply.status, body)
        return body["id"]
    finally:
        conn.close()


class DownloadNamesTest(unittest.TestCase):
    def test_both_routes_send_names_clients_read_back(self):
        with TempService() as service:
            for name in CASES:
                with open(os.path.join(service.home_root, name), "wb") as f:
                    f.write(name.encode("utf-8"))
            for name, want in CASES.items():
                record = add_to_basic_repository(service.port, name)
                routes = {
                    "catalogue": "/repos/1/repoisos/%d/download" % record,
                    "legacy": "/download?path=" + urllib.parse.quote(name, safe=""),
                }
                for route, target in routes.items():
                    with self.subTest(name=name, route=route):
                        status, raw, body = get(service.port, target)
                        self.assertEqual(status, 200)
                        self.assertEqual(body, name.encode("utf-8"))
                        # Latin-1 back to bytes, then the UTF-8 text the table holds.
                        value = raw.encode("latin-1").decode("utf-8")
                        self.assertEqual(value, want)
                        self.assertTrue(is_field_value(raw), repr(raw))
                        plain, extended = parsed_filenames(value)
                        self.assertIsNotNone(plain or extended)
                        if extended is None:
                            self.assertEqual(plain, name)
                            continue
                        # Clients that know the extended form save the name itself;
                        # the plain one beside it holds nothing a client decodes.
                        self.assertEqual(extended, name)
                        if plain is not None:
                            self.assertIsNone(re.search(r"%[0-9A-Fa-f]{2}|[\x00-\x08\x0a-\x1f\x7f]",
                                                        plain), repr(plain))

if __name__ == "__main__":
    unittest.main()
