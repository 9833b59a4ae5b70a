"""Every function of the module table when an allocation fails: MemoryError, nothing else.

Each function runs its valid call in a fresh interpreter, once for each of its first
allocations with just that one made to fail. Every attempt must end in the result or in
MemoryError; an allocation that fails without an exception (as CPython's PyType_FromSpec can, for
a type made on first use inside a call) would show as SystemError. A fresh interpreter, because
what a first call makes once is made then.
"""

import collections
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import each_function

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's _testcapi cannot make allocations fail", allow_module_level=True)

ALLOCATIONS = 400  # more than any valid call of the table makes

# numpy.frombuffer asks for a writable buffer first and, when that fails for any reason, a
# read-only one: a failed allocation there reaches the rows' modules as a read-only buffer.
NUMPY_FALLBACK = "ValueError: buffer source array is read-only"

CHILD = """
import collections, json, sys, _testcapi
import helpers
module_name, name, allocations = sys.argv[1], sys.argv[2], int(sys.argv[3])
function = helpers.MODULES[module_name].function(name)
call = getattr(helpers.load(module_name), name)
outcomes = collections.Counter()
for failing in range(allocations):
    args, kwargs = function.valid.arguments()
    try:
        _testcapi.set_nomemory(failing, failing + 1)
        try:
            call(*args, **kwargs)
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as error:
        outcomes[f"{type(error).__name__}: {error}" if not isinstance(error, MemoryError) else "MemoryError"] += 1
        continue
    outcomes["ok"] += 1
print(json.dumps(outcomes))
"""


@each_function
def test_a_failed_allocation_raises_memory_error(module_name, function):
    path = os.pathsep.join(filter(None, [str(Path(__file__).resolve().parent), os.environ.get("PYTHONPATH")]))
    child = subprocess.run([sys.executable, "-P", "-c", CHILD, module_name, function.name, str(ALLOCATIONS)],
                           capture_output=True, text=True, timeout=300, env={**os.environ, "PYTHONPATH": path})
    assert child.returncode == 0, child.stderr
    outcomes = collections.Counter(json.loads(child.stdout))
    assert outcomes["MemoryError"] > 0 and outcomes["ok"] > 0, outcomes
    assert set(outcomes) <= {"ok", "MemoryError", NUMPY_FALLBACK}, outcomes
