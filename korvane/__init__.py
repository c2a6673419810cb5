"""korvane: VSK waveform reading and hit combination for detector analysis.

The extension modules are imported on demand::

    from korvane.brevik import VskReader
    from korvane import tessal
"""

__version__ = "0.1.0"
__all__ = ["__version__"]
