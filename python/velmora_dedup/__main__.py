"""``python -m velmora_dedup``: the ``velmora-dedup`` command."""

import sys

from .cli import main

sys.exit(main())
