"""The user documentation against what it documents: every metric family a running daemon exposes,
and every family the source registers, has exactly one row in docs/metrics.md with the type and
labels the daemon gives it; every relative link of the README and the docs reaches an existing
file and heading. (Every configuration key is checked against docs/configuration.md by the unit
test config_key_doc_test, from the parser's own table.)"""
import os
import re

import pytest

from conftest import ROOT

METRICS_PAGE = os.path.join(ROOT, "docs", "metrics.md")
TABLE_HEADER = "| family | type | labels | what |"


def metric_rows(text):
    """The rows of every table of families in `text` (a Markdown page): (family, type, labels,
    line number) in page order; labels as a set of names."""
    rows, in_table = [], False
    for n, line in enumerate(text.splitlines(), 1):
        if line == TABLE_HEADER:
            in_table = True
            continue
        if in_table and not line.startswith("|"):
            in_table = False
        if not in_table or not line.startswith("| `"):
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        labels = {l.strip().strip("`") for l in cells[2].split(",") if l.strip()}
        rows.append((cells[0].strip("`"), cells[1], labels, n))
    return rows


def families_of(text):
    """family -> (type, label names) of a /metrics page; a histogram's `le` and the suffixes of
    its samples (_bucket, _sum, _count) folded into the family."""
    families = {}
    for line in text.splitlines():
        m = re.match(r"# TYPE (\S+) (\S+)$", line)
        if m:
            families[m.group(1)] = (m.group(2), set())
            continue
        if not line or line.startswith("#"):
            continue
        m = re.match(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? ", line)
        assert m, f"not a sample line: {line!r}"
        name = m.group(1)
        if name not in families:
            name = re.sub(r"_(bucket|sum|count)$", "", name)
        assert name in families, f"sample {line!r} before its # TYPE line"
        families[name][1].update(k for k in re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="', m.group(2) or "") if k != "le")
    return families


def doc_problems(page, exposed):
    """What docs/metrics.md (`page`) gets wrong about the families of `exposed` (family -> (type,
    labels)): a family without its row, with more than one, or with another type or other labels."""
    rows = {}
    for family, typ, labels, n in metric_rows(page):
        rows.setdefault(family, []).append((typ, labels, n))
    problems = []
    for family, (typ, labels) in sorted(exposed.items()):
        documented = rows.get(family, [])
        if not documented:
            problems.append(f"docs/metrics.md has no row of {family} ({typ}"
                            f"{', labels ' + ', '.join(sorted(labels)) if labels else ''}): add one")
            continue
        if len(documented) > 1:
            problems.append(f"docs/metrics.md has {len(documented)} rows of {family} (lines "
                            f"{', '.join(str(d[2]) for d in documented)}): keep one")
        doc_type, doc_labels, n = documented[0]
        if doc_type != typ:
            problems.append(f"docs/metrics.md:{n} gives {family} the type {doc_type}; /metrics says {typ}")
        if doc_labels != labels:
            problems.append(f"docs/metrics.md:{n} gives {family} the labels {sorted(doc_labels)}; "
                            f"/metrics has {sorted(labels)}")
    return problems


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# A page that documents two families, then the same page with one fault each.
GOOD_PAGE = f"""# Metrics

{TABLE_HEADER}
|---|---|---|---|
| `rampart_mails_total` | counter | `outcome` | mails |
| `rampart_webhook_post_seconds` | histogram | | POSTs |

after the table: | `rampart_mails_total` | is not a row
"""
EXPOSED = {"rampart_mails_total": ("counter", {"outcome"}), "rampart_webhook_post_seconds": ("histogram", set())}
FAULTS = [
    ("row dropped", GOOD_PAGE.replace("| `rampart_webhook_post_seconds` | histogram | | POSTs |\n", ""),
     "docs/metrics.md has no row of rampart_webhook_post_seconds (histogram): add one"),
    ("row twice", GOOD_PAGE.replace("| POSTs |\n", "| POSTs |\n| `rampart_mails_total` | counter | `outcome` | again |\n"),
     "docs/metrics.md has 2 rows of rampart_mails_total (lines 5, 7): keep one"),
    ("wrong type", GOOD_PAGE.replace("| histogram |", "| gauge |"),
     "docs/metrics.md:6 gives rampart_webhook_post_seconds the type gauge; /metrics says histogram"),
    ("label missing", GOOD_PAGE.replace("| `outcome` |", "| |"),
     "docs/metrics.md:5 gives rampart_mails_total the labels []; /metrics has ['outcome']"),
    ("no table", "# Metrics\n", "docs/metrics.md has no row of rampart_mails_total (counter, labels outcome): add one"),
]


@pytest.mark.parametrize("case,page,problem", FAULTS, ids=[f[0] for f in FAULTS])
def test_the_page_check_names_each_fault(case, page, problem):
    assert doc_problems(GOOD_PAGE, EXPOSED) == []
    assert problem in doc_problems(page, EXPOSED)


def test_the_exposition_reader_folds_histograms_and_labels():
    text = ("# HELP a_seconds x\n# TYPE a_seconds histogram\n"
            'a_seconds_bucket{method="m",le="0.1"} 0\na_seconds_bucket{method="m",le="+Inf"} 1\n'
            'a_seconds_sum{method="m"} 0.2\na_seconds_count{method="m"} 1\n'
            "# TYPE b_total counter\nb_total 3\n# TYPE c gauge\n"
            'c{topic="t",partition="0"} 1\nc{topic="t",partition="1"} 2\n')
    assert families_of(text) == {"a_seconds": ("histogram", {"method"}), "b_total": ("counter", set()),
                                      "c": ("gauge", {"topic", "partition"})}


def test_every_family_a_running_daemon_exposes_has_its_row(full_metrics):
    exposed = families_of(full_metrics)
    # The families only the options of full_metrics make are there, so that the comparison covers them.
    for family in ["rampart_decisions_active", "rampart_login_dead_letters_total", "rampart_kafka_consumer_lag",
                   "rampart_ban_notifications_total", "process_threads"]:
        assert family in exposed, family
    assert doc_problems(read(METRICS_PAGE), exposed) == []


LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
FAMILY_IN_LITERAL = re.compile(r"(?<![A-Za-z0-9_/.])((?:rampart|process)_[a-z0-9_]+)")


def registered_families():
    """family -> the source files whose string literals name it: every metric name in the code of
    src/ (tests, test helpers, comments and includes left out), registered or rendered there."""
    found = {}
    src = os.path.join(ROOT, "src")
    for folder, _, files in os.walk(src):
        if os.path.relpath(folder, src).split(os.sep)[0] == "testing":
            continue
        for name in files:
            if not name.endswith((".cc", ".h")) or name.endswith(("_test.cc", "_itest.cc")):
                continue
            path = os.path.join(folder, name)
            for line in read(path).splitlines():
                if line.strip().startswith(("//", "#include")):
                    continue
                for literal in LITERAL.findall(line):
                    for family in FAMILY_IN_LITERAL.findall(literal):
                        found.setdefault(family, set()).add(os.path.relpath(path, ROOT))
    return found


def test_every_family_the_source_names_has_one_row_and_every_row_a_family():
    """Also the families a daemon shows only after some event or with some peer (Sentinel, a lag
    once known), which the scrape above may not see."""
    registered = registered_families()
    assert len(registered) > 40, sorted(registered)
    rows = [r[0] for r in metric_rows(read(METRICS_PAGE))]
    problems = [f"{family} (named in {', '.join(sorted(files))}) has no row in docs/metrics.md"
                for family, files in sorted(registered.items()) if family not in rows]
    problems += [f"docs/metrics.md has {rows.count(f)} rows of {f}" for f in sorted(set(rows)) if rows.count(f) > 1]
    problems += [f"docs/metrics.md documents {f}, which no source file in src/ names: drop its row"
                 for f in sorted(set(rows) - set(registered))]
    assert problems == []


def pages():
    """Every Markdown page of the tree a user reads: the README, docs/, and the folders' READMEs."""
    found = [os.path.join(ROOT, "README.md")]
    for folder in ["docs", "bench", "fuzz", os.path.join("fuzz", "crashes")]:
        path = os.path.join(ROOT, folder)
        found += [os.path.join(path, n) for n in sorted(os.listdir(path)) if n.endswith(".md")]
    return found


def test_families_are_tables_of_the_metrics_page_only():
    for page in pages():
        if page == METRICS_PAGE:
            continue
        assert metric_rows(read(page)) == [], f"{page} has a table of metric families: link to docs/metrics.md"


def anchors(text):
    """The anchors of a page's headings, as the Markdown renderer makes them: lower case, code
    marks and punctuation dropped, blanks as hyphens, a repeated heading numbered from -1."""
    seen, out = {}, set()
    in_code = False
    for line in text.splitlines():
        if line.startswith("```"):
            in_code = not in_code
        m = re.match(r"(#{1,6}) +(.*?) *#*$", line)
        if in_code or not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(2).lower()).replace(" ", "-")
        out.add(slug if slug not in seen else f"{slug}-{seen[slug]}")
        seen[slug] = seen.get(slug, 0) + 1
    return out


def links(text):
    """(line number, target) of each Markdown link outside code, in page order."""
    found, in_code = [], False
    for n, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            in_code = not in_code
        if in_code or line.startswith("    "):
            continue
        line = re.sub(r"`[^`]*`", "", line)
        found += [(n, target) for target in re.findall(r"\]\(([^)\s]+)\)", line)]
    return found


def link_problems(page, text, exists=os.path.exists, read_page=read):
    problems = []
    for n, target in links(text):
        if re.match(r"[a-z]+:", target):
            continue  # a URL
        path, _, anchor = target.partition("#")
        full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        where = f"{os.path.relpath(page, ROOT)}:{n}: {target}"
        if not exists(full):
            problems.append(f"{where}: no file {os.path.relpath(full, ROOT)}")
        elif anchor and full.endswith(".md") and anchor not in anchors(read_page(full) if path else text):
            problems.append(f"{where}: no heading with the anchor #{anchor}")
    return problems


LINK_CASES = [
    ("a page that exists", "[ops](operations.md)", []),
    ("a heading of another page", "[stop](operations.md#stop-and-exit)", []),
    ("a heading of this page", "[up](#the-two-commands)", []),
    ("a URL", "[x](https://example.com/a#b)", []),
    ("inside code", "`[x](missing.md)`", []),
    ("a missing file", "[x](docs/missing.md)", ["README.md:1: docs/missing.md: no file docs/missing.md"]),
    ("a missing heading", "[x](operations.md#stop)", ["README.md:1: operations.md#stop: no heading with the anchor #stop"]),
]


@pytest.mark.parametrize("case,text,want", LINK_CASES, ids=[c[0] for c in LINK_CASES])
def test_the_link_check_finds_missing_files_and_headings(case, text, want):
    files = {os.path.join(ROOT, "operations.md"): "# Operations\n\n## Stop and exit\n",
             os.path.join(ROOT, "README.md"): text + "\n\n## The two commands\n"}
    got = link_problems(os.path.join(ROOT, "README.md"), files[os.path.join(ROOT, "README.md")],
                        exists=files.__contains__, read_page=files.__getitem__)
    assert got == want


def test_the_anchors_follow_the_renderer():
    text = "# A `b` page\n## Mail relay: replies and STARTTLS\n## Safety\n## Safety\n```\n# not a heading\n```\n"
    assert anchors(text) == {"a-b-page", "mail-relay-replies-and-starttls", "safety", "safety-1"}


def test_every_relative_link_reaches_its_file_and_heading():
    problems = [p for page in pages() for p in link_problems(page, read(page))]
    assert problems == []


def test_the_front_page_is_short_and_its_two_commands_are_what_ci_and_the_tree_have():
    readme = read(os.path.join(ROOT, "README.md"))
    assert len(readme.split()) <= 1500, "README.md is a front page: move the detail to a page under docs/"
    commands = dict(re.findall(r"^\| (run the daemon on a local stack|run every test) \| `([^`]+)` \|$", readme, re.M))
    assert commands == {"run the daemon on a local stack": "scripts/demo", "run every test": "scripts/test"}
    for command in commands.values():
        assert os.access(os.path.join(ROOT, command), os.X_OK), command
    # CI runs the README's test command, nothing else.
    assert "\nexec scripts/test\n" in read(os.path.join(ROOT, ".ci", "run"))
