"""PyInstaller support for tivok.lazy, found through the ``pyinstaller40``
entry point of the tivok-lazy distribution.

A freezer finds imports by reading Python code; the imports that the
compiled module makes while it initialises are invisible to it, so the hook
here names them.
"""

import os


def get_hook_dirs():
    return [os.path.dirname(__file__)]
