"""The table of modules in helpers.py covers what the installed package builds.

The binding, leak, thread, differential, hostile-caller and fuzz tests run every row of the
table: a module or function without a row would pass them untested, so its absence fails here.
"""

import importlib.machinery
from pathlib import Path

import pytest

import norvale.cython
from helpers import MODULES, PACKAGE, ValidCall, each_function, load


def built_extension_modules():
    """The names of the extension modules in the installed package's folder."""
    (folder,) = norvale.cython.__path__
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    return {path.name.split(".")[0] for path in Path(folder).iterdir() if path.name.endswith(suffixes)}


def defined_callables(module):
    """The functions and types a module defines itself (not those it imports, such as np)."""
    return [name for name, value in vars(module).items()
            if callable(value) and getattr(value, "__module__", None) == module.__name__]


def test_every_built_module_has_a_row():
    built = built_extension_modules()
    assert built, f"no extension module found in the installed {PACKAGE}"
    assert sorted(built - MODULES.keys()) == [], "built modules without a row in helpers.MODULES"
    assert sorted(MODULES.keys() - built) == [], "rows in helpers.MODULES for modules not built"


@pytest.mark.parametrize("module_name", list(MODULES))
def test_every_function_a_module_defines_has_a_row(module_name):
    functions = MODULES[module_name].functions
    # In definition order, as the row lists them.
    assert [function.name for function in functions] == defined_callables(load(module_name))
    # Every function can be called wrongly, if only with one argument too many.
    for function in functions:
        assert isinstance(function.valid, ValidCall), function.name
        assert function.refusals, f"{function.name} lists no call its binding refuses"


@each_function
def test_valid_call_gives_its_answer(module_name, function):
    args, kwargs = function.valid.arguments()
    result = getattr(load(module_name), function.name)(*args, **kwargs)
    assert function.valid.answer(result, args) == function.valid.expected
