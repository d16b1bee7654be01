"""Reads LeakSanitizer's reports (files named PREFIX.<pid>) and fails on leaks of the module.

Python does not free everything on its way out, so the report at the interpreter's exit lists
hundreds of blocks of the interpreter's, NumPy's and the test tools' own. Only the blocks whose
allocation passed through the modules' code count here, less those of their registrations at
import (pybind11_init_<module>), which live as long as the interpreter by design.

    python scripts/module_leaks.py PREFIX
"""
import glob
import re
import sys

MODULE_FRAMES = ("rizizadi_morvane_cpp", "_rizizadi_morvane_second_order", "/rizizadi_morvane/optimize/",
                 "morvane::")
IMPORT_FRAMES = ("pybind11_init_rizizadi_morvane_cpp", "pybind11_init__rizizadi_morvane_second_order")


def module_leaks(text):
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of )", text)
    for block in blocks:
        block = block.split("\n\n")[0]
        if not re.match(r"(Direct|Indirect) leak of ", block):
            continue
        if any(frame in block for frame in MODULE_FRAMES) and not any(frame in block for frame in IMPORT_FRAMES):
            yield block


def main(prefix):
    reports = sorted(glob.glob(prefix + ".*"))
    leaks = [(path, block) for path in reports for block in module_leaks(open(path).read())]
    for path, block in leaks:
        print("%s:\n%s\n" % (path, block), file=sys.stderr)
    print("%d leak report(s) read, %d leak(s) of the module" % (len(reports), len(leaks)), file=sys.stderr)
    return 1 if leaks else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
