"""Small stand-ins that tests hand to the modules: a module's `np`, buffer exporters, and arrays
that claim a layout their memory does not have."""

import types

import numpy as np


class StandInNumpy(types.ModuleType):
    """Serves as a module's `np`: NumPy itself but for the attributes given as overrides, and
    records which attributes the calls look up."""

    def __init__(self, **overrides):
        super().__init__("stand_in_numpy")
        self._overrides = overrides
        self.looked_up = []

    def __getattr__(self, name):
        self.looked_up.append(name)
        if name in self._overrides:
            return self._overrides[name]
        return getattr(np, name)


class RecordingExporter:
    """A buffer exporter that records every request and release, serving a wrapped object's buffer."""

    def __init__(self, source):
        self.source = source
        self.requested_flags = []
        self.released = 0

    def __buffer__(self, flags):
        self.requested_flags.append(flags)
        return memoryview(self.source)

    def __release_buffer__(self, view):
        self.released += 1
        view.release()

    @property
    def outstanding(self):
        return len(self.requested_flags) - self.released


class RefusingExporter:
    """A buffer exporter that refuses every request with the given exception."""

    def __init__(self, refusal):
        self.refusal = refusal

    def __buffer__(self, flags):
        raise self.refusal


def _array_with(name, attributes):
    return type(name, (np.ndarray,), attributes)


def small_base_array(values):
    """`values` as an array that claims a base too small to hold its rows."""
    kind = _array_with("SmallBase", {"base": property(lambda self: bytearray(8))})
    return np.asarray(values).view(kind)


def long_stride_array(values):
    """`values` as an array that claims a stride leading past the end of its memory."""
    kind = _array_with("LongStride", {"strides": property(lambda self: (1 << 20,))})
    return np.asarray(values).view(kind)


class IntReturningText:
    """Claims to convert to an int, but its __int__ gives text."""

    def __int__(self):
        return "text"


class TupleSubclass(tuple):
    pass
