#!/usr/bin/python3
"""The reply check finds what it is there to find: each case is a reply as the
agent might send it, checked against the real API document."""

import base64
import json
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing of the run lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openapi_check as oc  # noqa: E402

DOC = oc.load(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "openapi.yaml"))

JSON = {"content-type": "application/json"}
TEXT = {"content-type": "text/plain; charset=utf-8"}
STREAM = {"content-type": "text/plain", "transfer-encoding": "chunked"}
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 8


def rec(method, target, status, headers=None, body=b""):
    if isinstance(body, str):
        body = body.encode()
    return {"test": "case", "method": method, "target": target, "status": status,
            "headers": headers or {}, "body_b64": base64.b64encode(body).decode()}


# (what, record, a text the problems must contain, or None for none)
CASES = [
    ("a listing", rec("GET", "/app/list", 200, JSON,
                      '{"apps":[{"name":"a","exec":"/r/a/AppRun"}],"default":""}\n'), None),
    ("members out of record order", rec("GET", "/app/list", 200, JSON,
                                        '{"default":"","apps":[]}\n'), "order"),
    ("a member missing", rec("GET", "/app/list", 200, JSON, '{"apps":[]}\n'), "required"),
    ("a member too many", rec("GET", "/app/default", 200, JSON, '{"default":"","x":1}\n'),
     "Additional properties"),
    ("JSON with spaces", rec("GET", "/app/default", 200, JSON, '{"default": ""}\n'), "as the agent writes"),
    ("JSON without its newline", rec("GET", "/app/default", 200, JSON, '{"default":""}'), "as the agent writes"),
    ("a raw < in a JSON text", rec("POST", "/app/wrapper?appname=a", 400, TEXT, "invalid json body"), None),
    ("< left unescaped", rec("GET", "/app/wrapper?appname=a", 200, JSON,
                             '{"appname":"a","content":"<b>","exists":true,"path":"/r/a/AppRun.wrapper",'
                             '"template":false}\n'), "as the agent writes"),
    ("a template that is not the template", rec("GET", "/app/wrapper?appname=a", 200, JSON,
                                                '{"appname":"a","content":"x","exists":false,'
                                                '"path":"/r/a/AppRun.wrapper","template":true}\n'), "not valid under any"),
    ("a status not described", rec("GET", "/app/list", 500, TEXT, "internal server error"), "status 500"),
    ("a 405 with a body", rec("PUT", "/app/list", 405, TEXT, "no"), "must be empty"),
    ("a 405", rec("HEAD", "/app/list", 405), None),
    ("a method the document cannot name", rec("PROPFIND", "/app/list", 405), None),
    ("an allowed method refused", rec("GET", "/app/list", 405), "status 405"),
    ("JSON typed as text", rec("GET", "/app/list", 200, TEXT, '{"apps":[],"default":""}\n'), "Content-Type"),
    ("an error text", rec("POST", "/app/default?name=x", 400, TEXT, 'app "x" not found'), None),
    ("an error text with a newline", rec("POST", "/app/default?name=", 400, TEXT, "missing name\n"),
     "missing name"),
    ("an error text of another route", rec("POST", "/app/default?name=", 400, TEXT, "missing appname"),
     "missing appname"),
    ("a wrong method after the name check", rec("PUT", "/app/wrapper", 400, TEXT, "missing appname"), None),
    ("no such route", rec("GET", "/nothing", 404, dict(TEXT, **{"x-content-type-options": "nosniff"}),
                          "404 page not found\n"), None),
    ("no such route, another text", rec("GET", "/app/list/", 404, TEXT, "not found"), "404 page not found"),
    ("a route escaped", rec("GET", "/%61pp/list", 200, JSON, '{"apps":[],"default":""}\n'), None),
    ("an unclean path", rec("GET", "//app/list?x=1", 301,
                            {"location": "/app/list?x=1", "content-type": "text/html; charset=utf-8"},
                            '<a href="/app/list?x=1">Moved Permanently</a>.\n\n'), None),
    ("an unclean path, POST", rec("POST", "/a/../app/list", 301, {"location": "/app/list"}), None),
    ("a redirect without Location", rec("GET", "//app/list", 301), "Location"),
    ("an unclean path served", rec("GET", "/app/./list", 200, JSON, '{"apps":[],"default":""}\n'), "301"),
    ("any method", rec("DELETE", "/sni/list", 200, TEXT, '[":1.4@/x"]\n'), None),
    ("JSON of a sniffed route typed", rec("GET", "/sni/list", 200, JSON, "[]\n"), "Content-Type"),
    ("a menu of nothing", rec("GET", "/sni/menu_layout?sid=x", 200, TEXT, "null\n"), None),
    ("an empty menu list", rec("GET", "/sni/menu_layout?sid=x", 200, TEXT, "[]\n"), "not valid under any"),
    ("a title", rec("GET", "/sni/title?sid=x", 200, TEXT, '"x"\n'), "''"),
    ("a cursor stream", rec("GET", "/im/cursor_events", 200, STREAM, "1,2\n-3,40\n"), None),
    ("a broken cursor line", rec("GET", "/im/cursor_events", 200, STREAM, "1,2\n3;4\n"), "does not match"),
    ("a stream typed with a charset", rec("GET", "/im/cursor_events", 200, dict(STREAM, **TEXT), "1,2\n"),
     "Content-Type"),
    ("an event", rec("GET", "/sni/events/new", 200, STREAM,
                     '{"Name":":1.4","Created":true,"Destroy":false}\n'), None),
    ("an event both ways", rec("GET", "/sni/events/new", 200, STREAM,
                               '{"Name":":1.4","Created":true,"Destroy":true}\n'), "line"),
    ("an item's signals", rec("GET", "/sni/events/changed?sid=x", 200, STREAM,
                              "NewIcon\norg.kde.StatusNotifierItemX.Ping\n"), None),
    ("a signal line that is no name", rec("GET", "/sni/events/changed?sid=x", 200, STREAM, "NewIcon\nNew Icon\n"),
     "does not match"),
    ("an icon", rec("GET", "/sni/icon?sid=x", 200,
                    {"content-type": "image/png", "last-modified": "x", "accept-ranges": "bytes"}, PNG), None),
    ("an icon that is no PNG", rec("GET", "/sni/icon?sid=x", 200,
                                   {"content-type": "image/png", "last-modified": "x", "accept-ranges": "bytes"},
                                   b"GIF89a"), "not a image/png"),
    ("an icon's headers", rec("HEAD", "/sni/icon.png?sid=x", 200,
                              {"content-type": "image/png", "last-modified": "x", "accept-ranges": "bytes"}), None),
    ("a part of an icon", rec("GET", "/sni/icon.ico?sid=x", 206,
                              {"content-type": "multipart/byteranges; boundary=abc"}, "--abc"), None),
    ("an unreachable item", rec("GET", "/sni/icon?sid=", 502), None),
    ("an icon that failed", rec("GET", "/sni/icon?sid=x", 502, TEXT, "not found icon x\n"), None),
    ("a relayed screenshot", rec("GET", "/client/screenshot", 200, {"content-type": "image/png"}, PNG), None),
    ("a commit with a body", rec("GET", "/im/commit", 200, TEXT, "ok"), "must be empty"),
]


class Replies(unittest.TestCase):
    def test_cases(self):
        for what, record, expect in CASES:
            with self.subTest(what):
                problems = oc.Problems()
                oc.check_record(DOC, record, problems)
                if expect is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(expect in p for p in problems), f"{expect!r} not in {problems}")


class Coverage(unittest.TestCase):
    def test_each_json_success_is_asked_for(self):
        records = [rec("GET", "/app/list", 200, JSON, '{"apps":[],"default":""}\n'),
                   rec("GET", "/app/wrapper?appname=a", 400, TEXT, "app \"a\" not found")]
        missing = "\n".join(oc.check_coverage(DOC, records))
        self.assertNotIn(" /app/list:", missing)
        self.assertIn("GET /app/wrapper:", missing)  # an error reply is not the JSON success
        self.assertIn("POST /app/wrapper:", missing)  # each method's own reply
        self.assertIn("GET/POST /app/default:", missing)  # one reply for both
        self.assertIn("/wechat/update-needed:", missing)
        self.assertNotIn("/im/commit", missing)  # no JSON


class Patterns(unittest.TestCase):
    def test_dollar_ends_the_text(self):
        self.assertEqual(oc.ecma_to_python(r"^a$"), r"^a\Z")
        self.assertEqual(oc.ecma_to_python(r"^[$]\$$"), r"^[$]\$\Z")


if __name__ == "__main__":
    unittest.main(verbosity=1)
