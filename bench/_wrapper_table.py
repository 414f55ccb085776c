"""The binding's own floor for the first big page of a process.

Run in a fresh process: creates QObjects from Python, one at a time, keeping
them alive (the collector off, as it is while a page loads), and prints, as
JSON, the creations that took longer than 2 ms, with the number of objects
alive at the time.  Every object created from Python gets a wrapper entry in
PySide's table of wrappers; when the table's entries outnumber its buckets it
rehashes all of them inside the creation that crossed the mark.
"""

import gc
import json
import os
import sys
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PySide6.QtCore import QCoreApplication, QObject


def main(count):
    app = QCoreApplication.instance() or QCoreApplication([])  # noqa: F841 - kept alive
    gc.disable()
    alive = []
    slow = []
    clock = time.perf_counter
    for index in range(count):
        started = clock()
        alive.append(QObject())
        took = clock() - started
        if took > 0.002:
            slow.append([index, took])
    print(json.dumps(slow))


if __name__ == "__main__":
    main(int(sys.argv[1]))
