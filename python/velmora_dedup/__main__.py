"""``python -m velmora_dedup``: the ``velmora-dedup`` command."""

import sys

from velmora_dedup.cli import main

sys.exit(main())
