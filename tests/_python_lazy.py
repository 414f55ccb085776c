"""`Lazy` written in Python: the same class statement and `__init__`, over
the very objects that `tivok.lazy` binds as its globals.  The tests compare
the native class's signature and binding with it; bench/lazy.py times the
native construction against it."""

import tivok.lazy

Callable = tivok.lazy.Callable
Component = tivok.lazy.Component
Optional = tivok.lazy.Optional
QFrame = tivok.lazy.QFrame
QSizePolicy = tivok.lazy.QSizePolicy
QTimer = tivok.lazy.QTimer
QVBoxLayout = tivok.lazy.QVBoxLayout
QWidget = tivok.lazy.QWidget
RenderContext = tivok.lazy.RenderContext
RenderScheduler = tivok.lazy.RenderScheduler
estimate_steps = tivok.lazy.estimate_steps


class PyLazy(QWidget):
    def __init__(
        self,
        root_component: "Component",
        fallback: "Optional[QWidget]" = None,
        onProgress: "Optional[Callable]" = None,
        onFinished: "Optional[Callable]" = None,
        parent=None,
    ):
        super().__init__(parent)

        ctx = RenderContext()
        scheduler = RenderScheduler(ctx, chunk_per_tick=30, parent=self)
        ctx.scheduler = scheduler

        layout = QVBoxLayout(self)
        layout.setContentsMargins(0, 2, 0, 0)

        self.setSizePolicy(QSizePolicy.Expanding, QSizePolicy.Expanding)

        placeholder = QWidget(self)
        ph_layout = QVBoxLayout(placeholder)
        ph_layout.setContentsMargins(0, 0, 0, 0)
        ph_layout.setSpacing(8)

        if isinstance(fallback, QWidget):
            layout.addWidget(fallback)
            fallback.setVisible(True)

        real_container = QFrame(self)
        real_layout = QVBoxLayout(real_container)
        real_layout.setContentsMargins(0, 0, 0, 0)
        real_layout.setSpacing(0)

        root_widget = root_component.renderUi(ctx, parent=real_container)
        real_layout.addWidget(root_widget)

        real_container.setVisible(False)
        layout.addWidget(real_container)

        def on_finished():
            placeholder.setVisible(False)
            if isinstance(fallback, QWidget):
                fallback.setVisible(False)
            QTimer.singleShot(100, lambda: real_container.setVisible(True))

        ctx.finished.connect(on_finished)

        total = estimate_steps(root_component)
        ctx.set_total(total)

        if isinstance(onProgress, Callable):
            ctx.progressChanged.connect(onProgress)

        if isinstance(onFinished, Callable):
            ctx.finished.connect(onFinished)
