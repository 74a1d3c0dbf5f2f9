"""vxdaq: Python access to a vxdaq node, through the project's own C++.

NetVars   read(name, type, index, count), write(name, value, ...), NetVar(name)
Spectra   spectra(), create_spectrum(), delete_spectrum(), Spectrum(name)
Logger    LogReader(sink=None, follow=False, timeout=None)
Run       control: the exec's actions and their outcomes, as runctl gives them

The node is the one of $VXDAQ_SHM_DIR (the system's shared memory when it
is unset). Failures raise vxdaq.Error subclasses with the system's message;
bad arguments raise TypeError, ValueError or IndexError and change nothing.
NumPy is needed only for Spectrum.array.
"""

from ._vxdaq import *  # noqa: F401,F403
from ._vxdaq import __doc__ as _compiled_doc  # noqa: F401
