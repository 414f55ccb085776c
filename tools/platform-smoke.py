"""What a user does first with an installed wheel: import the module, count
a tree's steps and show a Lazy widget until it reveals its content.  Run by
tools/test-platforms.sh on each root, before the suite.

Usage: python platform-smoke.py SITE     (SITE: where the wheel is installed)
"""

import os
import sys
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PySide6.QtCore import QCoreApplication, QDeadlineTimer, QEventLoop
from PySide6.QtWidgets import QApplication, QLabel

from tivok import lazy
from tivok.material import Box, Label, Tab

site = Path(sys.argv[1]).resolve()
assert site in Path(lazy.__file__).resolve().parents, (
    f"tivok.lazy comes from {lazy.__file__}, not {site}"
)

app = QApplication([])
tree = Box(Tab(Label("a"), Label("b")), Label("c"))
steps = lazy.estimate_steps(tree)
progress = []
finished = []
widget = lazy.Lazy(
    tree,
    QLabel("loading"),
    lambda done, total: progress.append([done, total]),
    lambda: finished.append(True),
)
widget.show()
# The condition itself, with a generous deadline for an emulated machine.
deadline = QDeadlineTimer(120_000)
while not finished and not deadline.hasExpired():
    QCoreApplication.processEvents(QEventLoop.ProcessEventsFlag.WaitForMoreEvents)
assert finished == [True], "onFinished was not called"
assert progress and progress[-1] == [steps, steps], progress
print(f"smoke: {lazy.__file__}: {steps} steps, progress {progress}", flush=True)
