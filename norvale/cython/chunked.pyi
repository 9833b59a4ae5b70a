import dask.array as da
import numpy
import numpy.typing as npt

__all__ = ["run_distinct", "span_distinct"]

# Dask arrays in and out; the results equal one native call over the whole input. The tuple
# holds the distinct rows, then the index, inverse and count arrays, each only when its flag
# is true.
def run_distinct(
    array: da.Array,
    return_index: bool = False,
    return_inverse: bool = False,
    return_counts: bool = False,
    order: da.Array | None = None,
    presorted: bool = False,
) -> tuple[da.Array, ...]:
    """run_distinct of norvale.cython.run_distinct over a chunked Dask array, chunk by chunk."""

def span_distinct(
    src: npt.NDArray[numpy.uint8],
    src_indices: da.Array,
    starts: da.Array,
    ends: da.Array,
) -> tuple[da.Array, da.Array]:
    """span_distinct of norvale.cython.span_distinct over range tables chunked as Dask arrays."""
