"""What the Python tests, the demo, the soak and the benchmarks share.

- `stack`: the whole relay on one machine (private bus, bluez-sim, the
  stand-in add-on, the real velloro-bridge in a temporary home);
- `cases`: the unittest base class that runs that stack for each test;
- `standin`: the stand-in add-on as a child process, and steering it;
- `measure`: memory and thread figures of a live process;
- `sanitizers`: the sanitizer runtimes' settings, passed on to the bridge;
- here: the bridge's status texts, frames, and bounded waits.

Needs tests/kit, tools/bluez-sim and tools/addon-standin on PYTHONPATH;
CTest and the scripts that run these programs set it.
"""

from bluezsim.framing import frame, unframe

from .status import CHECKING, CONNECTED, OFF, READY, UNAUTHORIZED
from .waiting import wait_until

__all__ = ["CHECKING", "CONNECTED", "OFF", "READY", "UNAUTHORIZED", "frame", "unframe",
           "wait_until"]
