#!/usr/bin/env python3
"""Strict checks of the status page's three forms, for the tests.

status_check.py json FILE     parses FILE as JSON (strictly: no NaN, no duplicate keys) and
                              prints it flattened, one "path=value" line per leaf, e.g.
                              "boxes.0.state=recording" (strings as JSON literals).
status_check.py metrics FILE  reads FILE as Prometheus's text format 0.0.4: every sample's
                              family has one HELP and one TYPE line before its first sample,
                              counters end in _total, names and labels are well formed, label
                              values correctly escaped, no series twice, values numbers; prints
                              each series and its value as "name{labels} value".
status_check.py html FILE     parses FILE with html.parser: every element opened is closed in
                              order (void elements excepted), one html, head and body; prints
                              the page's text, one line per text node, and each polyline's
                              point count as "polyline N".
A failure is said on standard error with exit status 1.
"""
import html.parser
import json
import re
import sys


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def strict_pairs(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        fail("duplicate key in " + repr(keys))
    return dict(pairs)


def refuse_constant(name):
    fail("not JSON: " + name)


def flatten(value, path, out):
    if isinstance(value, dict):
        if not value:
            out.append(path + "={}")
        for key, item in value.items():
            flatten(item, (path + "." if path else "") + key, out)
    elif isinstance(value, list):
        if not value:
            out.append(path + "=[]")
        for index, item in enumerate(value):
            flatten(item, (path + "." if path else "") + str(index), out)
    else:
        out.append(path + "=" + json.dumps(value, ensure_ascii=True))


def check_json(text):
    try:
        value = json.loads(text, object_pairs_hook=strict_pairs, parse_constant=refuse_constant)
    except ValueError as error:
        fail("not JSON: " + str(error))
    lines = []
    flatten(value, "", lines)
    print("\n".join(lines))


METRIC = re.compile(r"^[a-zA-Z_:][a-zA-Z0-9_:]*$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"')
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}


def check_metrics(text):
    if not text.endswith("\n"):
        fail("the text does not end with a line feed")
    helps, types, seen_samples, series = {}, {}, set(), set()
    out = []
    for number, line in enumerate(text.split("\n")[:-1], 1):
        where = "line %d: %r" % (number, line)
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if len(parts) >= 3 and parts[1] in ("HELP", "TYPE"):
                name = parts[2]
                if not METRIC.match(name):
                    fail("bad metric name, " + where)
                if name in seen_samples:
                    fail(parts[1] + " after the family's samples, " + where)
                table = helps if parts[1] == "HELP" else types
                if name in table:
                    fail("a second " + parts[1] + ", " + where)
                if parts[1] == "TYPE":
                    if len(parts) != 4 or parts[3] not in TYPES:
                        fail("bad TYPE, " + where)
                    if parts[3] == "counter" and not name.endswith("_total"):
                        fail("a counter not ending in _total, " + where)
                    if not name.startswith("orvane_"):
                        fail("no orvane_ prefix, " + where)
                    table[name] = parts[3]
                else:
                    if len(parts) != 4 or not parts[3].strip():
                        fail("empty HELP, " + where)
                    table[name] = parts[3]
            continue
        if not line:
            fail("an empty line, " + where)
        match = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$", line)
        if not match:
            fail("not a sample, " + where)
        name, labels_text, value = match.group(1), match.group(3), match.group(4)
        if name not in helps or name not in types:
            fail("a sample without HELP and TYPE before it, " + where)
        labels = []
        if labels_text is not None:
            rest = labels_text
            while rest:
                label = LABEL.match(rest)
                if not label:
                    fail("bad label syntax, " + where)
                labels.append((label.group(1), label.group(2)))
                rest = rest[label.end():]
                if rest.startswith(","):
                    rest = rest[1:]
                    if not rest:
                        fail("a trailing comma, " + where)
                elif rest:
                    fail("bad label syntax, " + where)
            names = [n for n, _ in labels]
            if len(names) != len(set(names)):
                fail("a label twice, " + where)
        try:
            float(value)
        except ValueError:
            fail("not a number, " + where)
        key = (name, tuple(sorted(labels)))
        if key in series:
            fail("a series twice, " + where)
        series.add(key)
        seen_samples.add(name)
        out.append(line)
    print("\n".join(out))


VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}


class Strict(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open, self.text, self.counts, self.polylines = [], [], {}, []

    def handle_starttag(self, tag, attrs):
        self.counts[tag] = self.counts.get(tag, 0) + 1
        if tag == "polyline":
            points = dict(attrs).get("points") or ""
            self.polylines.append(len(points.split()))
        if tag not in VOID:
            self.open.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.open.pop()

    def handle_endtag(self, tag):
        if tag in VOID:
            fail("an end tag for a void element: " + tag)
        if not self.open or self.open[-1] != tag:
            fail("</%s> closes %s" % (tag, self.open[-1] if self.open else "nothing"))
        self.open.pop()

    def handle_data(self, data):
        if data.strip():
            self.text.append(data.strip())


def check_html(text):
    parser = Strict()
    parser.feed(text)
    parser.close()
    if parser.open:
        fail("left open: " + " ".join(parser.open))
    for tag in ("html", "head", "body", "title"):
        if parser.counts.get(tag) != 1:
            fail("not one %s element" % tag)
    print("\n".join(parser.text))
    for count in parser.polylines:
        print("polyline %d" % count)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("json", "metrics", "html"):
        fail(__doc__)
    with open(sys.argv[2], encoding="utf-8", errors="strict") as f:
        try:
            text = f.read()
        except UnicodeDecodeError as error:
            fail("not UTF-8: " + str(error))
    {"json": check_json, "metrics": check_metrics, "html": check_html}[sys.argv[1]](text)


if __name__ == "__main__":
    main()
