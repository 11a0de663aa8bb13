#!/usr/bin/env bash
# The README's first ten minutes, as a newcomer takes them: the tracked
# tree copied to a fresh directory, scripts/demo.sh run there (which builds
# only what it names), then every shell block of the section "First ten
# minutes" in one bash, in order. A block followed by a text block must
# print exactly that text on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$work"

(cd "$work" && scripts/demo.sh >/dev/null 2>"$work/demo.log") ||
  { sed 's/^/    /' "$work/demo.log"; echo "check-readme: the demo failed" >&2; exit 1; }

python3 - "$work" <<'PY'
import re
import subprocess
import sys

work = sys.argv[1]
text = open(f"{work}/README.md", encoding="utf-8").read()
section = re.search(r"^## First ten minutes\n(.*?)^## ", text, re.S | re.M)
if section is None:
    sys.exit("check-readme: no section 'First ten minutes' in README.md")
# Each shell block, with the text block that follows it (if any) before
# the next shell block.
blocks = re.findall(r"```(sh|text)\n(.*?)```", section.group(1), re.S)
steps: list[tuple[str, str | None]] = []
for kind, body in blocks:
    if kind == "sh":
        steps.append((body, None))
    elif steps and steps[-1][1] is None:
        steps[-1] = (steps[-1][0], body)
    else:
        sys.exit("check-readme: a text block without a shell block before it")
if not steps:
    sys.exit("check-readme: the section has no shell block")

marker = "@@check-readme block end@@"
script = "set -euo pipefail\n" + "".join(f"{body}\necho '{marker}'\n" for body, _ in steps)
run = subprocess.run(["bash", "-c", script], cwd=work, capture_output=True, text=True)
outputs = run.stdout.split(marker + "\n")
failed = run.returncode != 0
for i, (body, expected) in enumerate(steps):
    first = body.strip().splitlines()[0]
    if i >= len(outputs) - 1:
        print(f"block {i + 1} ({first}): not reached")
        failed = True
    elif expected is not None and outputs[i] != expected:
        print(f"block {i + 1} ({first}): printed\n{outputs[i]}instead of\n{expected}")
        failed = True
    else:
        print(f"block {i + 1} ({first}): ok")
if run.returncode != 0:
    print(f"the blocks ended with status {run.returncode}:\n{run.stderr}")
print("check-readme " + ("failed" if failed else "passed"))
sys.exit(1 if failed else 0)
PY
