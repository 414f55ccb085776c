"""Print the project's requirements, read from pyproject.toml.

Usage: python tools/requirements.py [EXTRA ...]

The development build places the compiled module in the source tree instead
of installing the project, so its dependencies are installed from this list.
"""

import sys
import tomllib
from pathlib import Path

project = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text())["project"]
requirements = list(project["dependencies"])
for extra in sys.argv[1:]:
    requirements += project["optional-dependencies"][extra]
print("\n".join(requirements))
