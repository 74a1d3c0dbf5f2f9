"""Spectra kept by `sasctl save` as NumPy arrays.

    from vxdaq import spectrafile
    spectra = spectrafile.load("run42.spectra")   # {name: uint32 array}
    spectra["Ge5.20MeV"].sum()

The file is text: "# vxdaq spectra 1", then per spectrum "# spectrum NAME
CHANNELS" and "channel count" lines (see sasctl --help). A channel left out
counts 0. A file that is not one raises ValueError naming the line.
"""

import numpy as np

__all__ = ["load"]

MAGIC = "# vxdaq spectra 1"
TAG = "# spectrum "


def load(path):
    spectra, name, rows = {}, None, []

    def close():
        if name is None:
            return
        table = np.array(rows, dtype=np.int64).reshape(-1, 2)
        counts = spectra[name]
        if len(table) and (table[:, 0].min() < 0 or table[:, 0].max() >= len(counts)):
            raise ValueError(f"{path}: {name} has a channel outside 0-{len(counts) - 1}")
        if len(table) and (table[:, 1].min() < 0 or table[:, 1].max() > 0xFFFFFFFF):
            raise ValueError(f"{path}: {name} has a count outside 0-4294967295")
        counts[table[:, 0]] = table[:, 1]

    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\r\n")
            if number == 1:
                if line != MAGIC:
                    raise ValueError(f"{path} line 1: not a spectra file")
                continue
            if line.startswith(TAG):
                close()
                fields = line[len(TAG):].split()
                if len(fields) != 2 or not fields[1].isdigit() or int(fields[1]) < 1:
                    raise ValueError(f"{path} line {number}: a spectrum line needs a name and a channel count")
                name, rows = fields[0], []
                spectra[name] = np.zeros(int(fields[1]), np.uint32)
            elif line and not line.startswith("#"):
                if name is None:
                    raise ValueError(f"{path} line {number}: a channel before the first spectrum line")
                try:
                    rows.extend(int(v) for v in line.split(maxsplit=1)[:2])
                    if len(line.split()) != 2:
                        raise ValueError
                except ValueError:
                    raise ValueError(f"{path} line {number}: not \"channel count\"") from None
    close()
    return spectra
