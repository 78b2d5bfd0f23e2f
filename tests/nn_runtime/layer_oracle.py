"""Writes the layer tests' fixtures: every case table of oracles/*.py, one
file <name>.cases per fixture, into the folder given. The build runs it once
(the fixtures then serve every instruction-set level and packing the tests
try); it runs again only when a script changes.

    /usr/bin/python3 layer_oracle.py <fixture dir> [--large]

Cases marked large (the benchmark-sized shapes) are written only with
--large, which the plain build passes: the sanitizer builds never run them.
"""

import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import vexa_export  # noqa: E402


def main():
    out = sys.argv[1]
    large = "--large" in sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    folder = os.path.join(HERE, "oracles")
    for file in sorted(os.listdir(folder)):
        if file.endswith(".py"):
            spec = importlib.util.spec_from_file_location(file[:-3], os.path.join(folder, file))
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
    for name, make_cases in sorted(vexa_export.FIXTURES.items()):
        path = os.path.join(out, name + ".cases")
        cases = [c for c in make_cases() if large or not c.large]
        vexa_export.write_fixtures(path + ".tmp", cases)
        os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
