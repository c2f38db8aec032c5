#!/usr/bin/env python3
"""Runs the examples of one documentation page, as a reader would.

A shell block marked runnable is a fenced ```sh (or ```bash) block on the line
after the HTML comment <!-- runnable --> (blank lines may come between).
The page's runnable shell blocks run in order as one bash script
(set -euo pipefail), so that a variable set in one is seen by the next. With
--doctest, the page's runnable ```python blocks then run as one doctest in the
venv's Python, in the folder where the shell blocks ended (as a reader starts
Python from that shell), so they may read what the shell blocks wrote.

The working folder is a fresh scratch folder, removed at the end, holding
links to the source tree's data/ and scripts/, to the build tree as build/ and
to the venv as .venv/, so that paths written as in the repository
(data/salinasA/..., ./build/bin/elm-train, .venv/bin/python) work; the build
tree's bin/ comes first on PATH.

Exit status: 0 when every block succeeded, 1 when one failed, 77 (skipped)
when the page needs the venv and there is none.
"""

import argparse
import doctest
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARKER = "<!-- runnable -->"
FENCE = re.compile(r"^(`{3,})\s*([A-Za-z0-9_+-]*)")


def runnable_blocks(path):
    """(language, first line number, text) of every runnable block of a page."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        if lines[i].strip() != MARKER:
            i += 1
            continue
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        m = FENCE.match(lines[j]) if j < len(lines) else None
        if not m:
            sys.exit(f"{path}:{i + 1}: {MARKER} is not followed by a fenced block")
        fence, lang = m.group(1), m.group(2)
        body = []
        k = j + 1
        while k < len(lines) and not lines[k].startswith(fence):
            body.append(lines[k])
            k += 1
        if k == len(lines):
            sys.exit(f"{path}:{j + 1}: the block is not closed")
        if lang not in ("sh", "bash", "python"):
            sys.exit(f"{path}:{j + 1}: a runnable block must be sh, bash or python, not {lang!r}")
        blocks.append(("python" if lang == "python" else "sh", j + 2, "\n".join(body)))
        i = k + 1
    return blocks


def shell_script(page, blocks, cwd_file):
    parts = ["set -euo pipefail"]
    for lang, line, text in blocks:
        if lang == "sh":
            parts.append(f"echo '--- {page}:{line}' >&2")
            parts.append(text)
    # Where the reader's shell ends up is where they start Python.
    parts.append(f"pwd > '{cwd_file}'")
    return "\n".join(parts) + "\n"


def run_python(python, page, blocks, cwd, env):
    """The page's runnable Python blocks as one doctest, in a child interpreter."""
    # Each block at its own lines, so that the doctest's line numbers are the page's.
    lines = []
    for lang, line, t in blocks:
        if lang == "python":
            lines += [""] * (line - 1 - len(lines)) + t.split("\n") + [""]
    text = "\n".join(lines) + "\n"
    harness = (
        "import doctest, sys\n"
        "text = open(sys.argv[1], encoding='utf-8').read()\n"
        "test = doctest.DocTestParser().get_doctest(text, {'__name__': '__main__'}, sys.argv[2], sys.argv[2], 0)\n"
        "flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE\n"
        "runner = doctest.DocTestRunner(optionflags=flags)\n"
        "runner.run(test)\n"
        "print(f'{sys.argv[2]}: {runner.tries} Python examples, {runner.failures} failed')\n"
        "sys.exit(1 if runner.failures or not runner.tries else 0)\n"
    )
    examples = os.path.join(cwd, ".doc-examples.txt")
    with open(examples, "w", encoding="utf-8") as f:
        f.write(text)
    return subprocess.run([python, "-c", harness, examples, page], cwd=cwd, env=env).returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("page", help="the Markdown page")
    ap.add_argument("--source-dir", required=True, help="the repository's root")
    ap.add_argument("--build-dir", required=True, help="the build tree (its bin/ goes on PATH)")
    ap.add_argument("--venv", help="the project's venv (scripts/python-venv.sh)")
    ap.add_argument("--doctest", action="store_true", help="run the Python blocks too, in the venv")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder (and say where)")
    args = ap.parse_args()

    page = os.path.relpath(args.page, args.source_dir)
    venv = os.path.abspath(args.venv) if args.venv else None
    python = os.path.join(venv, "bin", "python") if venv else None
    blocks = runnable_blocks(args.page)
    if not blocks:
        sys.exit(f"{page}: no runnable block")
    wants_python = args.doctest and any(b[0] == "python" for b in blocks)
    needs_venv = wants_python or any(b[0] == "sh" and ".venv/" in b[2] for b in blocks)
    if needs_venv and not (python and os.path.exists(python)):
        print(f"{page}: the examples need the venv {venv} (scripts/python-venv.sh); skipped")
        return 77

    scratch = tempfile.mkdtemp(prefix="elm-doc-")
    try:
        for name in ("data", "scripts"):
            os.symlink(os.path.join(os.path.abspath(args.source_dir), name), os.path.join(scratch, name))
        os.symlink(os.path.abspath(args.build_dir), os.path.join(scratch, "build"))
        if venv and os.path.isdir(venv):
            os.symlink(venv, os.path.join(scratch, ".venv"))
        env = dict(os.environ)
        # The examples' temporary files (Dask's scratch space, ...) stay in
        # the scratch folder, removed at the end.
        env["TMPDIR"] = scratch
        env["PATH"] = os.path.join(os.path.abspath(args.build_dir), "bin") + os.pathsep + env.get("PATH", "")
        # One BLAS thread per tool unless told otherwise: the tests run side by side.
        env.setdefault("OPENBLAS_NUM_THREADS", "1")
        cwd_file = os.path.join(scratch, ".doc-cwd")
        script = shell_script(page, blocks, cwd_file)
        status = subprocess.run(["bash", "-c", script], cwd=scratch, env=env).returncode
        if status != 0:
            print(f"{page}: a shell block failed (status {status}); the last '---' line above names it")
            return 1
        shells = sum(1 for b in blocks if b[0] == "sh")
        print(f"{page}: {shells} shell blocks passed", flush=True)
        if wants_python:
            with open(cwd_file, encoding="utf-8") as f:
                cwd = f.read().strip()
            if run_python(python, page, blocks, cwd, env) != 0:
                return 1
        return 0
    finally:
        if args.keep:
            print(f"scratch folder kept: {scratch}")
        else:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    sys.exit(main())
