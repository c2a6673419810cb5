"""Progress reports: none, a callback, or an optional tqdm bar."""

import importlib
from typing import Any, Callable, Optional, Union

ProgressArg = Union[None, bool, Callable[[int, Optional[int]], Any]]


class Progress:
    """Reports (done, total) to a callback or a tqdm bar; does nothing for None/False."""

    def __init__(self, progress: ProgressArg, total: Optional[int], unit: str, desc: str) -> None:
        self._bar = None
        self._callback = None
        self._done = 0
        self.total = total
        if progress is None or progress is False:
            return
        if progress is True:
            try:
                tqdm = importlib.import_module("tqdm.auto").tqdm
            except ImportError:
                raise ImportError(
                    "progress=True needs the optional tqdm package "
                    "(pip install 'korvane[tqdm]'); pass a callable "
                    "progress(done, total) instead"
                ) from None
            scale = unit == "B"
            self._bar = tqdm(total=total, unit=unit, unit_scale=scale, desc=desc, leave=False)
        elif callable(progress):
            self._callback = progress
        else:
            raise TypeError(
                "progress must be None, a bool or a callable progress(done, total), "
                "not %s" % type(progress).__name__
            )

    def set_total(self, total: Optional[int]) -> None:
        self.total = total
        if self._bar is not None:
            self._bar.total = total
            self._bar.refresh()

    def update(self, done: int) -> None:
        step = done - self._done
        self._done = done
        if self._bar is not None:
            self._bar.update(step)
        elif self._callback is not None:
            self._callback(done, self.total)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
