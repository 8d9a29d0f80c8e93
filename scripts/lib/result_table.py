#!/usr/bin/env python3
"""The test command's result table, from CTest's own records of one run.

  result_table.py --tests TESTS.json --junit RESULTS.xml [--realkernel RESULTS] [--armhf]
                  [--host-arch NAME] [--deb-arch NAME]

TESTS.json is `ctest -N --show-only=json-v1` of the tree (every test, its command and its
labels), RESULTS.xml its `ctest --output-junit` (every test's status). A suite's row holds the
cases of one GoogleTest binary (the program before --gtest_filter in the test's command), in the
host column or, labelled "armhf", in the armhf column. Tests labelled "check" get a row each, and
the one labelled "realkernel" the real-kernel row, its counts from the tier's RESULTS file (one
"ARCH PASSED FAILED KERNEL" line per guest). With --armhf every suite must have armhf results.
Prints the table and one FAILED line per cell that failed; exits 1 when any did.
"""

import argparse
import json
import sys
import xml.etree.ElementTree as ET

# The checks' rows, in this order; a check not named here is shown by its test name.
CHECK_ROWS = {
    "armhf.check.armv6_objects": "ARMv6 objects: v6, no Thumb-2",
    "armhf.check.libraries": "ARM programs need libc only",
    "armhf.check.file_offsets": "ARM objects use 64-bit file offsets",
    "armhf.check.package": "armhf .deb: contents, hardening, lintian",
    "check.package": "{deb_arch} .deb: contents, hardening, lintian",
}
HOST, ARMHF = "host", "armhf"


class Cell:
    """The cases of one suite on one architecture, counted by their CTest status."""

    def __init__(self):
        self.passed = self.failed = self.skipped = self.disabled = self.missing = 0

    def add(self, status):
        if status == "run":
            self.passed += 1
        elif status == "notrun":  # GoogleTest's skip, which CTest reports as not run
            self.skipped += 1
        elif status == "disabled":
            self.disabled += 1
        elif status is None:  # listed, but the run has no result for it
            self.missing += 1
        else:
            self.failed += 1

    def empty(self):
        return self.passed + self.failed + self.skipped + self.disabled + self.missing == 0

    def text(self):
        if self.empty():
            return "no results"
        if self.disabled and self.passed + self.failed + self.skipped + self.missing == 0:
            return "not run (disabled)"
        text = f"{self.passed} passed, {self.failed} failed"
        if self.skipped:
            text += f", {self.skipped} skipped"
        if self.disabled:
            text += f", {self.disabled} not run"
        if self.missing:
            text += f", {self.missing} without result"
        return text

    def problem(self):
        """Why the cell fails the run, or None: a failed case, or a suite that ran nothing."""
        if self.failed or self.missing:
            return f"{self.failed} failed, {self.missing} without result, {self.passed} passed"
        if self.passed == 0 and not (self.disabled and self.skipped == 0):
            return "no case passed"
        return None


def suite_of(test):
    """The GoogleTest binary whose case the test runs, or the test's name for other tests."""
    command = test.get("command", [])
    for i, argument in enumerate(command):
        if argument.startswith("--gtest_filter=") and i > 0:
            return command[i - 1].rsplit("/", 1)[-1]
    return test["name"]


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def junit_statuses(path):
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as error:
        print(f"result table: no results in {path}: {error}", file=sys.stderr)
        return {}
    return {case.get("name"): case.get("status") for case in root.iter("testcase")}


def realkernel_cells(path):
    """The tier's counts per column: the amd64 guest is the host's, the armhf guest the ARM's."""
    cells = {}
    try:
        with open(path, encoding="utf-8") as results:
            for line in results:
                fields = line.split()
                if len(fields) < 3:
                    continue
                cell = Cell()
                if fields[1] != "-":
                    cell.passed, cell.failed = int(fields[1]), int(fields[2])
                cells[ARMHF if fields[0] == "armhf" else HOST] = cell
    except OSError:
        pass
    return cells


def main():
    parser = argparse.ArgumentParser(description="The test command's result table from CTest's records.")
    parser.add_argument("--tests", required=True)
    parser.add_argument("--junit", required=True)
    parser.add_argument("--realkernel")
    parser.add_argument("--armhf", action="store_true", help="every suite must have armhf results")
    parser.add_argument("--host-arch", default="host")
    parser.add_argument("--deb-arch", default="host")
    args = parser.parse_args()

    with open(args.tests, encoding="utf-8") as listing:
        tests = json.load(listing)["tests"]
    statuses = junit_statuses(args.junit)

    suites = {}
    checks = {}
    realkernel = None
    for test in tests:
        name = test["name"]
        labels = properties(test).get("LABELS", [])
        status = statuses.get(name)
        if "realkernel" in labels:
            realkernel = status
        elif "check" in labels:
            checks[name] = status
        else:
            column = ARMHF if ARMHF in labels else HOST
            suites.setdefault(suite_of(test), {HOST: Cell(), ARMHF: Cell()})[column].add(status)

    failures = []
    columns = [HOST, ARMHF] if args.armhf or any(not c[ARMHF].empty() for c in suites.values()) else [HOST]
    rows = [(suite, suites[suite]) for suite in sorted(suites)]
    if realkernel is not None:
        cells = realkernel_cells(args.realkernel) if args.realkernel else {}
        rows.append(("real kernel", {column: cells.get(column, Cell()) for column in columns}))
        if realkernel != "run":
            failures.append(f"real kernel: the tier failed (see its output above; {args.realkernel})")

    first = max([16] + [len(suite) for suite, _ in rows])
    # Wide enough for every column's text but the last, which needs no padding.
    width = max([26] + [len(cells[c].text()) for _, cells in rows for c in columns[:-1]])
    titles = {HOST: args.host_arch, ARMHF: "armhf (qemu-arm)"}
    print()
    print(f"{'suite':<{first}}" + "".join(f"  {titles[c]:<{width}}" for c in columns).rstrip())
    print("-" * first + f"  {'-' * width}" * len(columns))
    for suite, cells in rows:
        print(f"{suite:<{first}}" + "".join(f"  {cells[c].text():<{width}}" for c in columns).rstrip())
        for column in columns:
            problem = cells[column].problem()
            if problem and suite != "real kernel":
                failures.append(f"{suite}/{column}: {problem}")

    order = list(CHECK_ROWS) + sorted(set(checks) - set(CHECK_ROWS))
    for name in order:
        if name not in checks:
            continue
        status = checks[name]
        result = {"run": "passed", "disabled": "not run"}.get(status, "FAILED" if status else "no result")
        text = CHECK_ROWS.get(name, name).format(deb_arch=args.deb_arch)
        print(f"{text:<44}  {result}")
        if status != "run":
            failures.append(f"check: {text} ({name})")

    if failures:
        print(file=sys.stderr)
        for failure in failures:
            print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    if any(cells[c].disabled for _, cells in rows for c in columns):
        print("Every suite that ran passed; those shown as not run did not run here.")
    else:
        print("All suites passed" + (" on both architectures." if ARMHF in columns else "."))
    return 0


if __name__ == "__main__":
    sys.exit(main())
