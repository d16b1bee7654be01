"""``python3 -m rizizadi_morvane``: see :mod:`rizizadi_morvane.cli`."""
import sys

from .cli import main

sys.exit(main())
