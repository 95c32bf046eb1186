#!/usr/bin/env python3
"""Each coroutine form g++ 12 miscompiles is caught, and its safe rewrite passes.

Usage: check_coroutines_test.py <path to scripts/check-coroutines>
"""
import os
import subprocess
import sys
import tempfile

# (case, source of a coroutine body, the form the check must report, or None for a clean pass)
CASES = [
    ("await as the if condition", "if (co_await ready()) co_return 1;", "await-in-condition"),
    ("negated await as the if condition", "if (!co_await ready()) co_return 1;", "await-in-condition"),
    ("await compared in the if condition", "if (co_await reach() != Reached::yes) co_return;", "await-in-condition"),
    ("await declared in the if condition", "if (auto bad = co_await check()) co_return *bad;", "await-in-condition"),
    ("await in an else-if condition", "if (a) {} else if (co_await ready()) {}", "await-in-condition"),
    ("rewrite: await in the if init-statement", "if (auto ok = co_await ready(); !ok) co_return 1;", None),
    ("rewrite: await into a local, then if", "bool ok = co_await ready();\nif (!ok) co_return 1;", None),
    ("an if that awaits only in its body", "if (ok) co_return co_await finish();", None),

    ("capturing lambda built in the await", "auto n = co_await rt.run_blocking([dir] { return count(dir); });",
     "temporary-argument"),
    ("reference-capturing lambda built in the await", "co_await park_until([&](auto w) { w(); });",
     "temporary-argument"),
    ("braced class temporary in the await", "auto c = co_await login(host, Options{}, list);", "temporary-argument"),
    ("std::string temporary in the await", "co_await queue->push(std::string(\"a\"));", "temporary-argument"),
    ("std::to_string temporary in the await", "co_await queue->push(std::to_string(i));", "temporary-argument"),
    ("rewrite: named lambda moved in", "auto count_dir = [dir] { return count(dir); };\n"
     "auto n = co_await rt.run_blocking(std::move(count_dir));", None),
    ("rewrite: capture-less lambda passed directly", "co_await rt.run_blocking([] { return 1; });", None),
    ("rewrite: capture-less lambda with a body that braces", "co_await rt.run_blocking([]() -> int { return T{}.v; });",
     None),
    ("rewrite: named options", "Options options;\nauto c = co_await login(host, options, list);", None),
    ("a capturing lambda outside any await", "auto f = [x] { return x; };\nco_await run(std::move(f));", None),

    ("await in both arms of ?:", "auto v = fast ? co_await a() : co_await b();", "await-in-conditional"),
    ("await in one arm of ?:", "auto v = fast ? 0 : co_await b();", "await-in-conditional"),
    ("rewrite: if/else into a local", "int v;\nif (fast) v = co_await a();\nelse v = co_await b();", None),
    ("a ?: inside the awaited call's arguments", "co_await close(id, keep ? Forget::yes : Forget::no);", None),

    ("await into an optional member", "outcome_ = co_await fetch();", "await-into-optional"),
    ("await into an optional member through a pointer", "self->outcome_ = co_await fetch();", "await-into-optional"),
    ("await into an optional local declared above", "std::optional<Push> got;\ngot = co_await push();",
     "await-into-optional"),
    ("rewrite: await into a fresh local, then move", "auto r = co_await fetch();\noutcome_ = std::move(r);", None),
    ("await into a variant local of a name that is optional elsewhere", "Outcome outcome_ = Cancelled{};\n"
     "outcome_ = co_await fetch();", None),
    ("a fresh optional local initialised by the await", "std::optional<int> got = co_await fetch();", None),
    ("forms in comments and strings do not count",
     "// if (co_await ready()) is the bad form\nlog(\"if (co_await x) and a ? co_await b : c\");", None),
]

HEADER = """#include <optional>
struct Holder { std::optional<int> outcome_; };
asio::awaitable<int> body() {
"""


def main():
    check = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, body, expected in CASES:
            src = os.path.join(tmp, "case.cpp")
            with open(src, "w") as f:
                f.write(HEADER + body + "\n}\n")
            run = subprocess.run([sys.executable, check, src], capture_output=True, text=True)
            forms = {line.split(": ")[1] for line in run.stdout.splitlines() if ": " in line}
            if expected is None:
                ok = run.returncode == 0 and not forms
            else:
                ok = run.returncode == 1 and forms == {expected}
            if not ok:
                failures.append(f"{name}: expected {expected or 'a pass'}, got rc={run.returncode} {sorted(forms)}\n"
                                f"{run.stdout}{run.stderr}")
    for f in failures:
        print("FAIL", f)
    print(f"{len(CASES) - len(failures)}/{len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
