"""Puts the checkout on the path of the interpreter that runs this script.

Usage: python tools/develop.py      (the Makefile runs it with .venv/bin/python)

The module's distribution cannot be installed as editable in a useful way:
its extension is built by CMake into tivok/ of the checkout (make build), and
an editable install of scikit-build-core would build and load its own copy.
A .pth file in the venv's site-packages that names the checkout does what an
editable install of a plain package does: every `import tivok.lazy` in the
venv, from any folder, loads the module that the last `make build` left in
tivok/, with no reinstall.  `tivok` has no __init__.py in the checkout, so
the stand-in distribution (standin/, installed as editable by the Makefile)
adds `tivok.material` and `tivok.demo` to the same namespace.
"""

# Kept: scikit-build-core's editable.mode "inplace" runs CMake in the checkout, over our Makefile
import sysconfig
from pathlib import Path

checkout = Path(__file__).resolve().parent.parent
pth = Path(sysconfig.get_path("purelib")) / "_tivok_lazy_checkout.pth"
pth.write_text(f"{checkout}\n")
print(f"{pth}: {checkout}")
