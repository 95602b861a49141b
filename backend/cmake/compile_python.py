"""Compiles a Python source for the script host: the bytecode magic of this interpreter
(little-endian, as in a .pyc file), then the marshalled code object.

    python3.11 compile_python.py <source> <output> <file name the code reports>
"""

import importlib.util
import marshal
import sys

source, output, name = sys.argv[1:4]
with open(source, encoding="utf-8") as f:
    code = compile(f.read(), name, "exec", dont_inherit=True)
with open(output, "wb") as f:
    f.write(importlib.util.MAGIC_NUMBER + marshal.dumps(code))
