#!/usr/bin/env python3
"""Writes the compiled-in catalogue and the case tables derived from Unicode.

Outputs (all committed; the build never runs this script):
  embedded/catalogue/catalogue.json          the catalogue document (CRLF lines)
  src/learning/case_folding_table.cpp        full lowercase mappings for casefold_char
  tests/unit/learning/full_case_folding.inc  Unicode full case folding, to check against

Usage: tools/catalogue/generate.py [UCD directory, default /usr/share/unicode]

The `casefold` member lists exactly the code points whose full case folding
(CaseFolding.txt status C and F) differs from their full lowercase mapping
(UnicodeData.txt field 13 and the unconditional SpecialCasing.txt lines), each
mapped to its full case folding; lowercasing everything else then gives full
case folding. Unicode 16.0 changes none of those 297 entries; it only adds new
case pairs, listed below so the lowercase table is that of 16.0 even when the
installed database is older.
"""
import json
import os
import sys
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import catalogue_data as data  # noqa: E402

# Case pairs new in Unicode 16.0 (simple mappings; folding equals lowercase).
UNICODE_16_PAIRS = {0x1C89: 0x1C8A, 0xA7CB: 0x0264, 0xA7CC: 0xA7CD, 0xA7DA: 0xA7DB,
                    0xA7DC: 0x019B}
UNICODE_16_PAIRS.update({0x10D50 + i: 0x10D70 + i for i in range(22)})


def ucd_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_points(text):
    return [int(x, 16) for x in text.split()]


def load_case_data(ucd):
    folding = {}
    for f in ucd_lines(os.path.join(ucd, "CaseFolding.txt")):
        if f[1] in ("C", "F"):
            folding[int(f[0], 16)] = code_points(f[2])
    lower = {}
    for f in ucd_lines(os.path.join(ucd, "UnicodeData.txt")):
        if f[13]:
            lower[int(f[0], 16)] = [int(f[13], 16)]
    for f in ucd_lines(os.path.join(ucd, "SpecialCasing.txt")):
        if len(f) > 4 and f[4]:
            continue  # conditional (language or context): not part of the full mapping
        lower[int(f[0], 16)] = code_points(f[1])
    for upper, low in UNICODE_16_PAIRS.items():
        assert lower.get(upper, [low]) == [low] and folding.get(upper, [low]) == [low]
        lower[upper] = [low]
        folding[upper] = [low]
    lower = {cp: v for cp, v in lower.items() if v != [cp]}
    return folding, lower


def casefold_table(folding, lower):
    table = {}
    for cp in set(folding) | set(lower):
        folded = folding.get(cp, [cp])
        if folded != lower.get(cp, [cp]):
            table[cp] = folded
    return table


def text_of(cps):
    return "".join(chr(c) for c in cps)


def tag_documents():
    tags = {}
    for slug, category, level, prereqs, label, module in data.TAGS:
        module_id, minutes, grants, provider, title, url = module
        tags[slug] = {
            "category": category,
            "label": label,
            "modules": [{
                "assessment_required": True,
                "cost": "free",
                "credit_cost": 0,
                "est_minutes": minutes,
                "grants_level": grants,
                "id": module_id,
                "provider": provider,
                "title": title,
                "url": url,
            }],
            "prerequisites": list(prereqs),
            "required_level": level,
            "slug": slug,
        }
    return tags


def check(doc):
    tags = doc["tags"]
    assert len(tags) == 103 and len(doc["tag_rules"]) == 55 and len(doc["casefold"]) == 297
    assert len(doc["finding_rules"]) == 13 and len(doc["floors"]) == 8
    severity = [p for rule in doc["severity_rules"] for p in rule["phrases"]]
    assert len(severity) == 26
    phrases = [p for rule in doc["tag_rules"] for p in rule["phrases"]]
    assert len(phrases) == 325 and len(set(phrases)) == 325, "a phrase twice"
    for p in phrases:
        assert p and p.isascii() and p == p.lower(), p
        assert p[0].isalnum() or p in (".locked", ".encrypted"), p
    # Authored phrases stay clear of the severity phrases (the ones shared on
    # purpose, such as "smoke", are part of the fixed rows).
    shared = set(phrases) & set(severity)
    assert shared == {"ransom", "smoke", "sparks", "on fire"}, shared
    assert len({r["tag"] for r in doc["tag_rules"]}) == 55
    for rule in doc["tag_rules"] + doc["finding_rules"]:
        assert rule["tag"] in tags
    assert all(t in tags for t in doc["floors"])
    ids = [t["modules"][0]["id"] for t in tags.values()]
    assert len(set(ids)) == 103
    for slug, tag in tags.items():
        assert 0 <= len(tag["prerequisites"]) <= 3
        assert all(p in tags for p in tag["prerequisites"]), slug
        module = tag["modules"][0]
        level = tag["required_level"]
        assert module["grants_level"] == (2 if level == 1 else level), slug
        assert module["url"].startswith("https://"), slug
        assert tag["label"] and module["title"] and module["provider"], slug
    # No cycles; every chain of prerequisite links at most 4 long.
    depth = {}

    def chain(slug, path=()):
        assert slug not in path, "prerequisite cycle through " + slug
        if slug not in depth:
            depth[slug] = max((1 + chain(p, path + (slug,)) for p in tags[slug]["prerequisites"]),
                              default=0)
        return depth[slug]

    assert max(chain(s) for s in tags) <= 4
    assert Counter(t["required_level"] for t in tags.values()) == {1: 2, 2: 38, 3: 56, 4: 7}


def write_document(doc):
    text = json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)
    text = text.replace("\n", "\r\n") + "\r\n"
    assert text.count("\r\n") == 3355, text.count("\r\n")
    path = os.path.join(ROOT, "embedded", "catalogue", "catalogue.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text.encode("utf-8"))


def cpp_entry(cp, target):
    padded = target + [0] * (3 - len(target))
    return "    {0x%05X, %d, {0x%05X, 0x%05X, 0x%05X}}," % (cp, len(target), *padded)


def write_lowercase_table(lower):
    rows = [cpp_entry(cp, lower[cp]) for cp in sorted(lower)]
    text = """// Generated by tools/catalogue/generate.py from the Unicode Character Database
// (UnicodeData.txt and the unconditional lines of SpecialCasing.txt, Unicode 16.0).
// Do not edit by hand.
#include "learning/case_folding.hpp"

namespace qel::learning::detail {

const CaseMapping lowercase_mappings[] = {
%s
};

const std::size_t lowercase_mapping_count = sizeof(lowercase_mappings) / sizeof(lowercase_mappings[0]);

}  // namespace qel::learning::detail
""" % "\n".join(rows)
    with open(os.path.join(ROOT, "src", "learning", "case_folding_table.cpp"), "w") as f:
        f.write(text)


def write_folding_check(folding):
    rows = ["{0x%05X, %d, {0x%05X, 0x%05X, 0x%05X}}," % (cp, len(v), *(v + [0] * (3 - len(v))))
            for cp, v in sorted(folding.items()) if v != [cp]]
    text = ("// Generated by tools/catalogue/generate.py: Unicode 16.0 full case folding\n"
            "// (CaseFolding.txt status C and F). Do not edit by hand.\n" + "\n".join(rows) + "\n")
    path = os.path.join(ROOT, "tests", "unit", "learning", "full_case_folding.inc")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    folding, lower = load_case_data(ucd)
    table = casefold_table(folding, lower)
    doc = {
        "casefold": {chr(cp): text_of(v) for cp, v in table.items()},
        "finding_rules": [{"os_family": os_family, "signal_prefix": prefix, "tag": tag}
                          for prefix, os_family, tag in data.FINDING_RULES],
        "floors": dict(data.FLOORS),
        "severity_rules": [{"level": level, "phrases": list(phrases)}
                           for level, phrases in data.SEVERITY_RULES],
        "tag_rules": [{"phrases": list(phrases), "tag": tag} for tag, phrases in data.TAG_RULES],
        "tags": tag_documents(),
        "version": data.VERSION,
    }
    check(doc)
    write_document(doc)
    write_lowercase_table(lower)
    write_folding_check(folding)


if __name__ == "__main__":
    main()
