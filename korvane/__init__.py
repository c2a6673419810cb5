"""korvane: VSK waveform reading and hit combination for detector analysis.

The extension modules are imported on demand::

    from korvane.brevik import VskReader
    from korvane import tessal

The record dictionaries the hit module takes and returns are named, for type
checkers, ``korvane.Hit``, ``korvane.CombinedHit`` and ``korvane.AnalyzedHit``.
"""

from pkgutil import extend_path

from ._records import AnalyzedHit, CombinedHit, Hit

# Run from the root of a source checkout, this directory comes first on
# sys.path but holds no built extension modules; the installed package's
# directory is searched for them as well.
__path__ = extend_path(__path__, __name__)

__version__ = "0.1.0"
__all__ = ["AnalyzedHit", "CombinedHit", "Hit", "__version__"]
