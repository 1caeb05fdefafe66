#!/usr/bin/python3
"""Checks docs/openapi.yaml against itself and against the agent's real replies.

  openapi_check.py document DOC [--version V]   the document is sound OpenAPI 3.1
  openapi_check.py paths DOC                    prints its paths, one per line
  openapi_check.py replies DOC RECORDING        every recorded reply matches it
  openapi_check.py coverage DOC RECORDING       every JSON route was exercised

The recording is what tests/support/api_record.cpp writes when ZEL_API_RECORD names a
file: one JSON object per line with the test, method, target, status, headers
(lower-case names) and the body in base64.

Runs with Debian's /usr/bin/python3 (python3-yaml, python3-jsonschema 4.10).
"""

import base64
import json
import posixpath
import re
import sys
import urllib.parse

import jsonschema
import yaml
from jsonschema import Draft202012Validator, ValidationError

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")

# JSON routes whose success no scenario of the suite can reach, with the reason.
# Keep it short and true: the coverage check fails when one of these is exercised.
NOT_EXERCISED = {
}


class Problems(list):
    def add(self, where, text):
        self.append(f"{where}: {text}")


# --- The document ------------------------------------------------------------

def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def pointer(doc, ref):
    """The object a local reference ("#/a/b") names, or None."""
    if not isinstance(ref, str) or not ref.startswith("#/"):
        return None
    node = doc
    for part in ref[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node


def deref(doc, obj):
    """Follows $ref, keeping the referring object's own members over the target's."""
    seen = 0
    while isinstance(obj, dict) and "$ref" in obj and seen < 20:
        target = pointer(doc, obj["$ref"])
        if target is None:
            return obj
        merged = dict(target)
        merged.update({k: v for k, v in obj.items() if k != "$ref"})
        obj = merged
        seen += 1
    return obj


def ecma_to_python(pattern):
    """ECMA-262's "$" (no multiline) matches only at the very end; Python's also
    before a final newline. Every error text but a few ends without one, so the
    difference matters: turn each "$" outside a character class into \\Z."""
    out, i, in_class = [], 0, False
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            out.append(pattern[i:i + 2])
            i += 2
            continue
        if c == "[" and not in_class:
            in_class = True
        elif c == "]" and in_class:
            in_class = False
        elif c == "$" and not in_class:
            c = r"\Z"
        out.append(c)
        i += 1
    return "".join(out)


def _pattern(validator, pattern, instance, schema):
    if validator.is_type(instance, "string") and not re.search(ecma_to_python(pattern), instance):
        yield ValidationError(f"{instance!r} does not match {pattern!r}")


_additional = Draft202012Validator.VALIDATORS["additionalProperties"]


def _ordered_record(validator, additional, instance, schema):
    """A fixed record (additionalProperties false) keeps its members in the order
    the document lists them."""
    yield from _additional(validator, additional, instance, schema)
    if additional is False and validator.is_type(instance, "object") and "properties" in schema:
        got = [k for k in instance if k in schema["properties"]]
        want = [k for k in schema["properties"] if k in instance]
        if got != want:
            yield ValidationError(f"members in the order {got}, the record's order is {want}")


Validator = jsonschema.validators.extend(
    Draft202012Validator, {"pattern": _pattern, "additionalProperties": _ordered_record})


def validator(doc, schema):
    return Validator(schema, resolver=jsonschema.RefResolver("", doc))


def schema_errors(doc, schema, instance):
    try:
        return [e.message for e in validator(doc, schema).iter_errors(instance)]
    except (jsonschema.RefResolutionError, jsonschema.exceptions.UnknownType) as e:
        return [f"cannot be validated: {str(e).splitlines()[0]}"]


ALLOWED = {
    "root": {"openapi", "info", "jsonSchemaDialect", "servers", "paths", "webhooks", "components",
             "security", "tags", "externalDocs"},
    "info": {"title", "summary", "description", "termsOfService", "contact", "license", "version"},
    "pathItem": {"$ref", "summary", "description", "servers", "parameters", *METHODS},
    "operation": {"tags", "summary", "description", "externalDocs", "operationId", "parameters",
                  "requestBody", "responses", "callbacks", "deprecated", "security", "servers"},
    "parameter": {"name", "in", "description", "required", "deprecated", "allowEmptyValue", "style",
                  "explode", "allowReserved", "schema", "example", "examples", "content"},
    "header": {"description", "required", "deprecated", "style", "explode", "schema", "example",
               "examples", "content"},
    "requestBody": {"description", "content", "required"},
    "response": {"description", "headers", "content", "links"},
    "mediaType": {"schema", "example", "examples", "encoding"},
    "components": {"schemas", "responses", "parameters", "examples", "requestBodies", "headers",
                   "securitySchemes", "links", "callbacks", "pathItems"},
    "reference": {"$ref", "summary", "description"},
    "tag": {"name", "description", "externalDocs"},
}


def check_keys(problems, where, obj, kind):
    if not isinstance(obj, dict):
        problems.add(where, f"a {kind} object must be a mapping")
        return False
    allowed = ALLOWED["reference"] if "$ref" in obj and kind != "pathItem" else ALLOWED[kind]
    for k in obj:
        if not (isinstance(k, str) and (k in allowed or k.startswith("x-"))):
            problems.add(where, f"{k!r} is no field of a {kind} object")
    return True


def check_ref(problems, doc, where, obj, kind):
    """A reference in a place of the given component kind must name one of those."""
    if isinstance(obj, dict) and "$ref" in obj:
        if not obj["$ref"].startswith(f"#/components/{kind}/") or pointer(doc, obj["$ref"]) is None:
            problems.add(where, f"$ref {obj['$ref']!r} names no {kind} component")
            return None
        return pointer(doc, obj["$ref"])
    return obj


def media_examples(mt):
    if "example" in mt:
        yield "example", mt["example"]
    for name, ex in (mt.get("examples") or {}).items():
        if isinstance(ex, dict) and "value" in ex:
            yield f"examples/{name}", ex["value"]


def check_schema(problems, doc, where, schema):
    try:
        Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        problems.add(where, f"not a valid JSON Schema 2020-12: {e.message}")


def check_example(problems, doc, where, media, schema, value):
    if is_json_media(media):
        for m in schema_errors(doc, schema, value):
            problems.add(where, f"example does not match: {m}")
        return
    if not isinstance(value, str):
        if deref(doc, schema).get("type") == "string":
            problems.add(where, "example of a text body must be a text")
        return
    for m in text_errors(doc, schema, value):
        problems.add(where, f"example does not match: {m}")


def check_media(problems, doc, where, content):
    if not isinstance(content, dict) or not content:
        problems.add(where, "content must name at least one media type")
        return
    for media, mt in content.items():
        w = f"{where}/{media}"
        if not check_keys(problems, w, mt, "mediaType"):
            continue
        if "example" in mt and "examples" in mt:
            problems.add(w, "example and examples exclude each other")
        if "schema" in mt:
            check_schema(problems, doc, w + "/schema", mt["schema"])
            for name, value in media_examples(mt):
                check_example(problems, doc, f"{w}/{name}", media, mt["schema"], value)


def check_parameter(problems, doc, where, p, kind="parameter"):
    p = check_ref(problems, doc, where, p, kind + "s")
    if p is None or not check_keys(problems, where, p, kind):
        return
    if kind == "parameter":
        if p.get("in") not in ("query", "header", "path", "cookie") or not isinstance(p.get("name"), str):
            problems.add(where, "a parameter needs a name and in: query, header, path or cookie")
        if p.get("in") == "path" and p.get("required") is not True:
            problems.add(where, "a path parameter must be required")
    if ("schema" in p) == ("content" in p):
        problems.add(where, "exactly one of schema and content")
    if "schema" in p:
        check_schema(problems, doc, where + "/schema", p["schema"])
        if "example" in p:
            for m in schema_errors(doc, p["schema"], p["example"]):
                problems.add(where, f"example does not match: {m}")


def check_response(problems, doc, where, r):
    r = check_ref(problems, doc, where, r, "responses")
    if r is None or not check_keys(problems, where, r, "response"):
        return
    if not isinstance(r.get("description"), str):
        problems.add(where, "a response needs a description")
    for name, h in (r.get("headers") or {}).items():
        check_parameter(problems, doc, f"{where}/headers/{name}", h, "header")
    if "content" in r:
        check_media(problems, doc, where + "/content", r["content"])


def check_document(doc, version=None):
    problems = Problems()
    if not check_keys(problems, "/", doc, "root"):
        return problems
    if not re.fullmatch(r"3\.1\.\d+", str(doc.get("openapi", ""))):
        problems.add("/openapi", f"{doc.get('openapi')!r} is no OpenAPI 3.1 version")
    info = doc.get("info")
    if check_keys(problems, "/info", info, "info"):
        for k in ("title", "version"):
            if not isinstance(info.get(k), str):
                problems.add("/info", f"needs {k}")
        if version is not None and info.get("version") != version:
            problems.add("/info/version", f"{info.get('version')!r}, the project's version is {version!r}")
    tags = set()
    for i, t in enumerate(doc.get("tags") or []):
        if check_keys(problems, f"/tags/{i}", t, "tag"):
            tags.add(t.get("name"))

    # Every reference anywhere resolves.
    def walk(node, where):
        if isinstance(node, dict):
            if isinstance(node.get("$ref"), str) and pointer(doc, node["$ref"]) is None:
                problems.add(where, f"$ref {node['$ref']!r} does not resolve")
            for k, v in node.items():
                walk(v, f"{where}/{k}")
        elif isinstance(node, list):
            for i, v in enumerate(node):
                walk(v, f"{where}/{i}")
    walk(doc, "")

    comps = doc.get("components") or {}
    if check_keys(problems, "/components", comps, "components"):
        for kind, entries in comps.items():
            if kind.startswith("x-"):
                continue
            for name in entries or {}:
                if not re.fullmatch(r"[A-Za-z0-9._-]+", name):
                    problems.add(f"/components/{kind}", f"{name!r} is no valid component name")
        for name, s in (comps.get("schemas") or {}).items():
            check_schema(problems, doc, f"/components/schemas/{name}", s)
        for name, r in (comps.get("responses") or {}).items():
            check_response(problems, doc, f"/components/responses/{name}", r)
        for name, p in (comps.get("parameters") or {}).items():
            check_parameter(problems, doc, f"/components/parameters/{name}", p)
        for name, h in (comps.get("headers") or {}).items():
            check_parameter(problems, doc, f"/components/headers/{name}", h, "header")

    op_ids = {}
    paths = doc.get("paths")
    if not isinstance(paths, dict) or not paths:
        problems.add("/paths", "no paths")
        return problems
    for path, item in paths.items():
        wp = f"/paths/{path}"
        if not path.startswith("/") or "{" in path:
            problems.add(wp, "a path starts with / and (here) has no templates")
        if not check_keys(problems, wp, item, "pathItem"):
            continue
        if not any(m in item for m in METHODS):
            problems.add(wp, "no operation")
        if item.get("x-zel-any-method") and "get" not in item:
            problems.add(wp, "a route of any method is described under get")
        for m in METHODS:
            op = item.get(m)
            if op is None:
                continue
            w = f"{wp}/{m}"
            if not check_keys(problems, w, op, "operation"):
                continue
            if "operationId" in op:
                if op["operationId"] in op_ids:
                    problems.add(w, f"operationId {op['operationId']!r} also names {op_ids[op['operationId']]}")
                op_ids[op["operationId"]] = w
            for t in op.get("tags") or []:
                if t not in tags:
                    problems.add(w, f"tag {t!r} is not declared")
            seen = set()
            for i, p in enumerate(op.get("parameters") or []):
                check_parameter(problems, doc, f"{w}/parameters/{i}", p)
                p = deref(doc, p)
                key = (p.get("name"), p.get("in"))
                if key in seen:
                    problems.add(w, f"parameter {key} twice")
                seen.add(key)
            if "requestBody" in op:
                rb = check_ref(problems, doc, w + "/requestBody", op["requestBody"], "requestBodies")
                if rb is not None and check_keys(problems, w + "/requestBody", rb, "requestBody"):
                    check_media(problems, doc, w + "/requestBody/content", rb.get("content"))
            responses = op.get("responses")
            if not isinstance(responses, dict) or not responses:
                problems.add(w, "no responses")
                continue
            for code, r in responses.items():
                if not (code == "default" or re.fullmatch(r"[1-5](\d\d|XX)", str(code))):
                    problems.add(w, f"{code!r} is no status code (quote it: '200')")
                check_response(problems, doc, f"{w}/responses/{code}", r)
    return problems


# --- Replies -----------------------------------------------------------------

def is_json_media(media):
    base = media.split(";")[0].strip().lower()
    return base == "application/json" or base.endswith("+json")


def agent_json(value):
    """The bytes the agent writes for a JSON value: compact, "<", ">", "&",
    U+2028 and U+2029 escaped, a newline after it."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for c, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                   ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(c, esc)
    return text + "\n"


def json_errors(doc, schema, text):
    """Errors of a JSON body: its encoding, then its schema."""
    try:
        value = json.loads(text)
    except ValueError as e:
        return [f"not JSON: {e}"]
    if agent_json(value) != text:
        return [f"not written as the agent writes JSON: {text!r}, expected {agent_json(value)!r}"]
    return schema_errors(doc, schema, value)


def text_errors(doc, schema, text):
    errors = schema_errors(doc, schema, text)
    s = deref(doc, schema)
    if errors:
        return errors
    if s.get("contentMediaType") == "application/json" and "contentSchema" in s:
        return json_errors(doc, s["contentSchema"], text)
    if "x-zel-line-schema" in s:
        for line in text.splitlines(keepends=True):
            for m in json_errors(doc, s["x-zel-line-schema"], line):
                return [f"line {line!r}: {m}"]
    return []


MAGIC = {"image/png": b"\x89PNG\r\n\x1a\n", "image/vnd.microsoft.icon": b"\x00\x00\x01\x00\x01\x00"}


def media_matches(key, ctype):
    """A media type with parameters must be given exactly; one without them also
    takes a boundary (multipart/byteranges; boundary=…)."""
    norm = lambda t: ";".join(p.strip().lower() for p in t.split(";"))
    if key == "*/*":
        return True
    if ";" in key:
        return norm(key) == norm(ctype)
    parts = [p.strip().lower() for p in ctype.split(";")]
    if key.endswith("/*"):
        return parts[0].startswith(key[:-1].lower()) and len(parts) == 1
    return parts[0] == key.lower() and all(p.startswith("boundary=") for p in parts[1:])


def check_reply(doc, response, rec, problems, where):
    r = deref(doc, response)
    headers = rec.get("headers") or {}
    for name, h in (r.get("headers") or {}).items():
        h = deref(doc, h)
        value = headers.get(name.lower())
        if value is None:
            if h.get("required"):
                problems.add(where, f"header {name} is missing")
            continue
        if "schema" in h:
            for m in schema_errors(doc, h["schema"], value):
                problems.add(where, f"header {name}: {m}")
    body = base64.b64decode(rec.get("body_b64", ""))
    ctype = headers.get("content-type")
    content = r.get("content")
    head = rec["method"] == "HEAD"
    if not content:
        if ctype is not None or body:
            problems.add(where, f"the body must be empty, got {ctype!r} {body[:200]!r}")
        return
    if ctype is None:
        if not body and (head or r.get("x-zel-may-be-empty")):
            return
        problems.add(where, f"no Content-Type; described: {', '.join(content)}; body {body[:200]!r}")
        return
    media = next((k for k in content if media_matches(k, ctype)), None)
    if media is None:
        problems.add(where, f"Content-Type {ctype!r}, described: {', '.join(content)}")
        return
    if head or rec.get("truncated"):
        return
    schema = content[media].get("schema")
    if schema is None:
        return
    s = deref(doc, schema)
    if s.get("contentMediaType", "application/json") != "application/json" or not set(s) - {"description"}:
        # A file or any bytes: only a file's first bytes are known.
        magic = MAGIC.get(s.get("contentMediaType"))
        if magic and not body.startswith(magic):
            problems.add(where, f"not a {s['contentMediaType']} file: {body[:16]!r}")
        return
    try:
        text = body.decode("utf-8", "strict" if media.startswith(("text/", "application/json")) else "surrogateescape")
    except UnicodeDecodeError:
        problems.add(where, f"the body is not UTF-8: {body[:200]!r}")
        return
    errors = json_errors(doc, schema, text) if is_json_media(media) else text_errors(doc, schema, text)
    for m in errors:
        problems.add(where, m)


def clean_path(p):
    """The path as the server cleans it before routing (Go's path.Clean, plus
    a trailing slash kept)."""
    if p == "":
        return "/"
    # normpath keeps a leading "//" (POSIX lets it mean something); Go does not.
    c = posixpath.normpath("/" + p.lstrip("/"))
    if p.endswith("/") and c != "/":
        c += "/"
    return c


def operation_for(doc, path, method):
    """The operation that serves the method on a described path, or None."""
    item = doc["paths"][path]
    m = method.lower()
    if m not in METHODS:
        m = "options"  # methods the document cannot name are answered as OPTIONS is
    op = item.get(m)
    if op is None and item.get("x-zel-any-method"):
        op = item.get("get")
    return op


def target_path(target):
    """The path the server routes by: before the query, percent escapes decoded
    (a "+" stays itself)."""
    return urllib.parse.unquote(target.split("?", 1)[0].split("#", 1)[0])


def check_record(doc, rec, problems):
    path = target_path(rec["target"])
    status = str(rec["status"])
    where = f"{rec['method']} {rec['target']} -> {status} (test {rec.get('test', '?')})"
    comps = doc["components"]["responses"]
    if clean_path(path) != path:
        if status != "301":
            problems.add(where, "an unclean path is redirected with 301")
        else:
            check_reply(doc, comps["CleanPathRedirect"], rec, problems, where)
        return
    if path not in doc["paths"]:
        if status != "404":
            problems.add(where, "a path that names no route gets 404")
        else:
            check_reply(doc, comps["PageNotFound"], rec, problems, where)
        return
    op = operation_for(doc, path, rec["method"])
    if op is None:
        problems.add(where, f"{path} does not describe {rec['method']}")
        return
    response = (op.get("responses") or {}).get(status)
    if response is None:
        problems.add(where, f"status {status} is not described for {rec['method']} {path} "
                            f"(described: {', '.join(op['responses'])})")
        return
    check_reply(doc, response, rec, problems, where)


def read_recording(path):
    records = []
    try:
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                if line.strip():
                    try:
                        records.append(json.loads(line))
                    except ValueError as e:
                        raise SystemExit(f"{path}:{n}: broken record ({e})")
    except FileNotFoundError:
        pass
    return records


# --- Coverage ----------------------------------------------------------------

def json_successes(doc):
    """(path, description of the success) for every operation whose 2xx reply is
    JSON; operations of one path that share a success schema count as one."""
    units = {}
    for path, item in doc["paths"].items():
        for m in METHODS:
            op = item.get(m)
            if not op:
                continue
            for code, r in op["responses"].items():
                if not str(code).startswith("2"):
                    continue
                r = deref(doc, r)
                for media, mt in (r.get("content") or {}).items():
                    s = deref(doc, mt.get("schema") or {})
                    if is_json_media(media) or s.get("contentMediaType") == "application/json":
                        key = (path, json.dumps(mt.get("schema"), sort_keys=True))
                        units.setdefault(key, []).append(m.upper())
    return units


def check_coverage(doc, records):
    problems = Problems()
    hit = set()
    for rec in records:
        path = target_path(rec["target"])
        if path not in doc["paths"] or not str(rec["status"]).startswith("2") or rec["method"] == "HEAD":
            continue
        op = operation_for(doc, path, rec["method"])
        r = deref(doc, (op or {}).get("responses", {}).get(str(rec["status"]), {}))
        for media, mt in (r.get("content") or {}).items():
            if media_matches(media, (rec.get("headers") or {}).get("content-type", "")):
                hit.add((path, json.dumps(mt.get("schema"), sort_keys=True)))
    for (path, schema), methods in json_successes(doc).items():
        where = f"{'/'.join(methods)} {path}"
        if path in NOT_EXERCISED:
            if (path, schema) in hit:
                problems.add(where, "is exercised now: take it off NOT_EXERCISED")
        elif (path, schema) not in hit:
            problems.add(where, "no scenario received its JSON success reply")
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, doc_path = argv[1], argv[2]
    doc = load(doc_path)
    if cmd == "paths":
        for p in doc["paths"]:
            print(p)
        return 0
    if cmd == "document":
        version = argv[4] if len(argv) > 4 and argv[3] == "--version" else None
        problems = check_document(doc, version)
        what = "the document"
    elif cmd == "replies":
        records = read_recording(argv[3])
        problems = Problems()
        for rec in records:
            check_record(doc, rec, problems)
        what = f"{len(records)} recorded replies"
    elif cmd == "coverage":
        records = read_recording(argv[3])
        problems = check_coverage(doc, records)
        what = f"the routes' coverage by {len(records)} recorded replies"
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    print(f"{what}: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
