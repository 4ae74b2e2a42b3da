"""Prints the id (CLASS.METHOD) of every test in the Python test file
given, a line each, for ctest to run each on its own:

    python3 list_tests.py FILE
"""

import importlib.util
import os
import sys
import unittest


def ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from ids(test)
        else:
            yield test.id().split(".", 1)[1]


def main():
    path = os.path.abspath(sys.argv[1])
    sys.path.insert(0, os.path.dirname(path))
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    for test in ids(unittest.defaultTestLoader.loadTestsFromModule(module)):
        print(test)


if __name__ == "__main__":
    main()
