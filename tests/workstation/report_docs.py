"""The JSON report's tables in docs/simulated-upgrade.md against the JSON
Schema that ships with the rehearsal: each table names exactly the fields of
its object, and each row of an object field names every field of that
object, however deep, in its text.

report_docs.py SOURCE_DIR
"""

import json
import os
import re
import sys
from typing import Any

from workstation import report

SECTION = "### The JSON report"
# The tables of the section, in order, and the schema's object each shows.
TABLES = ("Document", "Rehearsal", "SetupFailure", "PowerCuts", "UbifsCuts")
NAME = re.compile(r"`([A-Za-z]+)`")
# Fields whose objects have a table of their own.
TABLES_BELOW = ("powerCuts", "rehearsals", "ubifs")


def tables(text: str) -> list[list[tuple[str, str]]]:
    """The section's tables: each row's first column and the rest."""
    section = text.split(SECTION, 1)[1].split("\n### ", 1)[0]
    found: list[list[tuple[str, str]]] = []
    rows: list[tuple[str, str]] = []
    for line in section.splitlines() + [""]:
        if line.startswith("|"):
            cells = [cell.strip() for cell in line.strip("|").split("|", 1)]
            if cells[0] not in ("field", "---"):
                rows.append((cells[0], cells[1] if len(cells) > 1 else ""))
        elif rows:
            found.append(rows)
            rows = []
    return found


def definition(schema: dict[str, Any], name: str) -> dict[str, Any]:
    if name == "Document":
        return schema
    found: dict[str, Any] = schema["$defs"][name]
    return found


def referenced(node: Any) -> list[str]:
    """The objects a field's schema refers to, through arrays and unions."""
    if not isinstance(node, dict):
        return []
    if "$ref" in node:
        return [node["$ref"].rsplit("/", 1)[1]]
    names = []
    for key in ("anyOf", "items"):
        for part in node.get(key, []) if key == "anyOf" else [node.get(key)]:
            names += referenced(part)
    return names


def nested_fields(schema: dict[str, Any], node: Any, seen: frozenset[str]) -> set[str]:
    """Every field of the objects NODE refers to, however deep."""
    fields: set[str] = set()
    for name in referenced(node):
        if name in seen:
            continue
        for field, below in definition(schema, name)["properties"].items():
            fields.add(field)
            fields |= nested_fields(schema, below, seen | {name})
    return fields


def main() -> None:
    source = sys.argv[1]
    with open(report.SCHEMA_FILE, encoding="utf-8") as f:
        schema = json.load(f)
    with open(os.path.join(source, "docs", "simulated-upgrade.md"), encoding="utf-8") as f:
        found = tables(f.read())
    failures = []
    if len(found) != len(TABLES):
        failures.append(f"{len(found)} tables in the section, not {len(TABLES)}")
    for name, rows in zip(TABLES, found):
        properties = definition(schema, name)["properties"]
        documented = {field for first, _ in rows for field in NAME.findall(first)}
        for field in sorted(set(properties) - documented):
            failures.append(f"{name}: the table lacks {field}")
        for field in sorted(documented - set(properties)):
            failures.append(f"{name}: the table names {field}, which the schema has not")
        for first, what in rows:
            for field in NAME.findall(first):
                if field in properties and field not in TABLES_BELOW:
                    named = set(NAME.findall(what))
                    for inner in sorted(nested_fields(schema, properties[field], frozenset())
                                        - named):
                        failures.append(f"{name}.{field}: the row does not name {inner}")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
