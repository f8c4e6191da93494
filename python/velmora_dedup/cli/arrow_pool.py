"""Imported by the command before anything loads pyarrow: Arrow's own C++ code
allocates through malloc, as the command's arrays do.

Arrow's C++ code (the Parquet writer, the IPC reader, its compute kernels)
allocates from a process-wide default pool chosen once, when pyarrow loads:
mimalloc unless ``ARROW_DEFAULT_MEMORY_POOL`` says otherwise. mimalloc keeps
freed pages for reuse, so writing a run's tables (ten million rows) left about
a hundred megabytes resident that malloc gives back. A choice the user made in
the environment stands.
"""

import os

os.environ.setdefault("ARROW_DEFAULT_MEMORY_POOL", "system")
