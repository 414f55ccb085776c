/*
 * Runs a Python `__init__` as C++ calls into the C API, one statement at a time, building a widget
 * that holds a fallback and a hidden frame with the rendered component. `lazy_init_body` unpacks
 * the arguments into a `Locals`, puts the fallback into a new closure record and runs six steps in
 * a fixed order, since later steps use the objects that earlier ones leave in `Locals`. The record
 * is shared with the `on_finished` function created on the way, which is why widgets go into it as
 * soon as they exist. The first step that fails ends the call, with the exception set and the
 * Python line of the failing statement passed to `fail`.
 */
#include "lazy_init.h"

#include "../module/call.h"
#include "../module/globals.h"
#include "../module/ref.h"
#include "../module/state.h"
#include "../module/traceback.h"
#include "closure_record.h"
#include "on_finished.h"

namespace tivok {

namespace {

constexpr const char kTracebackName[] = "tivok.lazy.Lazy.__init__";
// Called with a Python line number on each failing path; its result ends a step with a negative
// value and the body with NULL. A global lookup and the call that uses it share one number when
// they belong to one statement, such as 75 for both halves of `RenderContext()`.
constexpr StatementFailure fail{kTracebackName};

// The module globals this function reads, one cache slot each.
GlobalSlot render_context_slot;
GlobalSlot render_scheduler_slot;
GlobalSlot qvboxlayout_slot;
GlobalSlot qsizepolicy_slot;
// Serves two kinds of use, the construction of the placeholder and the instance test of the
// fallback, so both must pass the name `QWidget` with it.
GlobalSlot qwidget_slot;
GlobalSlot qframe_slot;
// Separate from the slot of the same name in fast_reads.h, which serves the recursive calls inside
// the count.
GlobalSlot estimate_steps_slot;
GlobalSlot callable_slot;

// `layout.setContentsMargins(*margins)`, `margins` one of the state's
// tuples of four.
constexpr Py_ssize_t kMarginCount = 4;

int set_contents_margins(PyObject* layout, PyObject* margins) noexcept
{
    // `PyTuple_GET_ITEM` checks no bounds, so the size has to be settled before the loop reads
    // four items.
    if (PyTuple_GET_SIZE(margins) != kMarginCount) {
        PyErr_BadInternalCall();
        return -1;
    }
    // The receiver goes first and the margins follow, all borrowed: (0, 2, 0, 0) becomes {layout,
    // 0, 2, 0, 0}.
    PyObject* args[1 + kMarginCount] = {layout};
    for (Py_ssize_t i = 0; i < kMarginCount; i++) {
        args[i + 1] = PyTuple_GET_ITEM(margins, i);
    }
    return call_method(names().setContentsMargins, args) ? 0 : -1;
}

// `Global(argument)`: one of the Qt constructors that take a parent widget.
PyObject* construct(PyObject* name, GlobalSlot& slot, PyObject* argument) noexcept
{
    // The class is held by a reference of its own until the constructor returns, because that call
    // may run code that rebinds the global.
    Ref cls = Ref::steal(load_global(name, slot));
    if (!cls) {
        return nullptr;
    }
    return PyObject_CallOneArg(cls.get(), argument);
}

// `isinstance(object, Global)`.
int is_instance_of_global(PyObject* object, PyObject* name, GlobalSlot& slot) noexcept
{
    Ref cls = Ref::steal(load_global(name, slot));
    if (!cls) {
        return -1;
    }
    // Gives 1, 0 or -1, and may run Python code through `__instancecheck__`; callers therefore
    // test for a negative result before they compare with 1.
    return PyObject_IsInstance(object, cls.get());
}

// `signal_owner.<signal>.connect(slot)`.
int connect(PyObject* signal_owner, PyObject* signal_name, PyObject* callback) noexcept
{
    // The signal is looked up on its owner for each connection, and an error of that lookup is
    // reported under the same line as one of `connect`.
    Ref signal = Ref::steal(PyObject_GetAttr(signal_owner, signal_name));
    if (!signal) {
        return -1;
    }
    PyObject* args[] = {signal.get(), callback};
    return call_method(names().connect, args) ? 0 : -1;
}

// The arguments (borrowed) and the locals of one call; like the locals of
// a Python frame, they live until the call returns.  `fallback`,
// `placeholder` and `real_container` are the record's, read from it at each
// use as from a cell.
struct Locals {
    PyObject* self;
    PyObject* root_component;
    PyObject* onProgress;
    PyObject* onFinished;
    PyObject* parent;
    // Owns the record for the whole call. Members are destroyed in reverse order, so this
    // reference goes after those to the widgets and to `on_finished` declared below it.
    Ref record_object;
    ClosureRecord* record;  // record_object, as a record
    Ref ctx;
    Ref scheduler;
    Ref layout;
    // A reference besides the record's, so the widget stays alive for the steps here even if the
    // record's field changes.
    Ref placeholder;
    Ref ph_layout;
    Ref real_container;
    Ref real_layout;
    Ref root_widget;
    Ref on_finished;
    Ref total;
};

// super().__init__(parent)
// ctx = RenderContext()
// scheduler = RenderScheduler(ctx, chunk_per_tick=30, parent=self)
// ctx.scheduler = scheduler
constexpr int kLineSuperInit = 70;
constexpr int kLineRenderContext = 75;
constexpr int kLineRenderScheduler = 76;
constexpr int kLineSetScheduler = 77;

// Must be the first step: a Qt binding needs the base `__init__` to have run before `self` can act
// as the parent of other objects, as it does from the scheduler on.
int init_base_and_context(FunctionObject* function, Locals& call) noexcept
{
    const Names& n = names();
    // super() through the class recorded at class creation.
    if (function->defining_class == nullptr) {
        PyErr_SetString(PyExc_SystemError, "super(): empty __class__ cell");
        return fail(kLineSuperInit);
    }
    {
        // Held for the call: an exec step that runs again (a retry after a
        // failed import) replaces the state's reference.
        Ref builtin_super = Ref::borrow(state.builtin_super);
        // The two-argument form of `super`, since the class comes from the function object and not
        // from the `__class__` cell of a Python frame.
        PyObject* super_args[] = {function->defining_class, call.self};
        Ref base = Ref::steal(PyObject_Vectorcall(builtin_super.get(), super_args, 2, nullptr));
        if (!base) {
            return fail(kLineSuperInit);
        }
        // The receiver is the super object, so the lookup of `__init__` starts after
        // `defining_class` in the method resolution order of `self`. `parent` is passed on as
        // given, None included.
        PyObject* init_args[] = {base.get(), call.parent};
        if (!call_method(n.dunder_init, init_args)) {
            return fail(kLineSuperInit);
        }
    }

    Ref render_context = Ref::steal(load_global(n.RenderContext, render_context_slot));
    if (!render_context) {
        return fail(kLineRenderContext);
    }
    call.ctx = Ref::steal(PyObject_CallNoArgs(render_context.get()));
    if (!call.ctx) {
        return fail(kLineRenderContext);
    }

    Ref render_scheduler = Ref::steal(load_global(n.RenderScheduler, render_scheduler_slot));
    if (!render_scheduler) {
        return fail(kLineRenderScheduler);
    }
    // One positional argument, then the keyword values. The count of 1 passed below covers `ctx`
    // alone; 30 and `self` must stand in the order of the names in `scheduler_kwnames`.
    PyObject* scheduler_args[] = {call.ctx.get(), state.int_30, call.self};
    call.scheduler = Ref::steal(
        PyObject_Vectorcall(render_scheduler.get(), scheduler_args, 1, state.scheduler_kwnames));
    if (!call.scheduler) {
        return fail(kLineRenderScheduler);
    }

    // Possible only now: the scheduler's constructor takes `ctx`, so the link back has to be set
    // once both exist.
    if (PyObject_SetAttr(call.ctx.get(), n.scheduler, call.scheduler.get()) < 0) {
        return fail(kLineSetScheduler);
    }
    return 0;
}

// layout = QVBoxLayout(self)
// layout.setContentsMargins(0, 2, 0, 0)
// self.setSizePolicy(QSizePolicy.Expanding, QSizePolicy.Expanding)
constexpr int kLineLayout = 80;
constexpr int kLineLayoutMargins = 81;
constexpr int kLineSizePolicy = 84;

// Gives `self` its outer layout, which later receives the fallback and then the content frame.
// Constructing a Qt layout with a widget as its argument also installs it on that widget.
int build_own_layout(Locals& call) noexcept
{
    const Names& n = names();
    call.layout = Ref::steal(construct(n.QVBoxLayout, qvboxlayout_slot, call.self));
    if (!call.layout) {
        return fail(kLineLayout);
    }
    if (set_contents_margins(call.layout.get(), state.margins_top_2) < 0) {
        return fail(kLineLayoutMargins);
    }

    // The method first, then each argument, as Python evaluates the call.
    Ref set_size_policy = Ref::steal(PyObject_GetAttr(call.self, n.setSizePolicy));
    if (!set_size_policy) {
        return fail(kLineSizePolicy);
    }
    Ref policies[2];
    // Two full rounds, because the Python statement spells `QSizePolicy.Expanding` twice. Reading
    // it once and passing it twice would differ if the first lookup ran code that changed the
    // global or the attribute.
    for (Ref& policy : policies) {
        Ref size_policy = Ref::steal(load_global(n.QSizePolicy, qsizepolicy_slot));
        if (!size_policy) {
            return fail(kLineSizePolicy);
        }
        policy = Ref::steal(PyObject_GetAttr(size_policy.get(), n.Expanding));
        if (!policy) {
            return fail(kLineSizePolicy);
        }
    }
    // No receiver here, unlike the arrays given to `call_method`: `set_size_policy` was already
    // read from `self` as an attribute.
    PyObject* policy_args[] = {policies[0].get(), policies[1].get()};
    Ref result = Ref::steal(PyObject_Vectorcall(set_size_policy.get(), policy_args, 2, nullptr));
    if (!result) {
        return fail(kLineSizePolicy);
    }
    return 0;
}

// placeholder = QWidget(self)
// ph_layout = QVBoxLayout(placeholder)
// ph_layout.setContentsMargins(0, 0, 0, 0)
// ph_layout.setSpacing(8)
//
// if isinstance(fallback, QWidget):
//     layout.addWidget(fallback)
//     fallback.setVisible(True)
constexpr int kLinePlaceholder = 87;
constexpr int kLinePlaceholderLayout = 88;
constexpr int kLinePlaceholderMargins = 89;
constexpr int kLinePlaceholderSpacing = 90;
constexpr int kLineTestFallbackToShow = 92;
constexpr int kLineAddFallback = 93;
constexpr int kLineShowFallback = 94;

int build_placeholder_and_fallback(Locals& call) noexcept
{
    const Names& n = names();
    ClosureRecord* record = call.record;
    call.placeholder = Ref::steal(construct(n.QWidget, qwidget_slot, call.self));
    if (!call.placeholder) {
        return fail(kLinePlaceholder);
    }
    // Stored before any further call can run Python code, just as the assignment in Python would
    // fill the cell at once.
    store_field(record->placeholder, call.placeholder.get());

    call.ph_layout = Ref::steal(construct(n.QVBoxLayout, qvboxlayout_slot, call.placeholder.get()));
    if (!call.ph_layout) {
        return fail(kLinePlaceholderLayout);
    }
    if (set_contents_margins(call.ph_layout.get(), state.margins_zero) < 0) {
        return fail(kLinePlaceholderMargins);
    }
    PyObject* spacing_args[] = {call.ph_layout.get(), state.int_8};
    if (!call_method(n.setSpacing, spacing_args)) {
        return fail(kLinePlaceholderSpacing);
    }

    // `fallback` is read from the record at each use, as a cell would be.
    int fallback_is_widget =
        is_instance_of_global(field_value(record->fallback), n.QWidget, qwidget_slot);
    if (fallback_is_widget < 0) {
        return fail(kLineTestFallbackToShow);
    }
    // A fallback that is no widget, such as None, gives 0 and the step succeeds with nothing added
    // to the outer layout.
    if (fallback_is_widget == 1) {
        // A strong reference, since `addWidget` may run code that replaces the record's field and
        // so drops the reference held there.
        Ref shown = Ref::borrow(field_value(record->fallback));
        PyObject* add_args[] = {call.layout.get(), shown.get()};
        if (!call_method(n.addWidget, add_args)) {
            return fail(kLineAddFallback);
        }
        // Read again rather than reused: if `addWidget` led to a new value in the record, that
        // value is the one shown.
        shown = Ref::borrow(field_value(record->fallback));
        PyObject* show_args[] = {shown.get(), Py_True};
        if (!call_method(n.setVisible, show_args)) {
            return fail(kLineShowFallback);
        }
    }
    return 0;
}

// real_container = QFrame(self)
// real_layout = QVBoxLayout(real_container)
// real_layout.setContentsMargins(0, 0, 0, 0)
// real_layout.setSpacing(0)
constexpr int kLineRealContainer = 97;
constexpr int kLineRealLayout = 98;
constexpr int kLineRealMargins = 99;
constexpr int kLineRealSpacing = 100;

// Builds the frame that will hold the rendered component. It stays out of the outer layout until
// `render_and_count` has filled and hidden it.
int build_content_frame(Locals& call) noexcept
{
    const Names& n = names();
    call.real_container = Ref::steal(construct(n.QFrame, qframe_slot, call.self));
    if (!call.real_container) {
        return fail(kLineRealContainer);
    }
    store_field(call.record->real_container, call.real_container.get());

    call.real_layout =
        Ref::steal(construct(n.QVBoxLayout, qvboxlayout_slot, call.real_container.get()));
    if (!call.real_layout) {
        return fail(kLineRealLayout);
    }
    if (set_contents_margins(call.real_layout.get(), state.margins_zero) < 0) {
        return fail(kLineRealMargins);
    }
    PyObject* spacing_args[] = {call.real_layout.get(), state.int_0};
    if (!call_method(n.setSpacing, spacing_args)) {
        return fail(kLineRealSpacing);
    }
    return 0;
}

// root_widget = root_component.renderUi(ctx, parent=real_container)
// real_layout.addWidget(root_widget)
//
// real_container.setVisible(False)
// layout.addWidget(real_container)
//
// def on_finished(): ...
//
// ctx.finished.connect(on_finished)
//
// total = estimate_steps(root_component)
// ctx.set_total(total)
constexpr int kLineRenderUi = 103;
constexpr int kLineAddRootWidget = 104;
constexpr int kLineHideRealContainer = 106;
constexpr int kLineAddRealContainer = 107;
constexpr int kLineConnectOnFinished = 117;
constexpr int kLineEstimateSteps = 120;
constexpr int kLineSetTotal = 121;

// Needs all the earlier steps: it renders into the frame, places the frame in the outer layout,
// and connects `on_finished` before the step after it connects the caller's callback. Qt runs
// slots in the order of connection, so the caller's `onFinished` comes second.
int render_and_count(Locals& call) noexcept
{
    const Names& n = names();
    // For `PyObject_VectorcallMethod` the receiver counts as positional, so the 2 below covers
    // `root_component` and `ctx`; the frame is the value of the one keyword in `parent_kwnames`.
    PyObject* render_args[] = {call.root_component, call.ctx.get(), call.real_container.get()};
    call.root_widget =
        Ref::steal(PyObject_VectorcallMethod(n.renderUi, render_args, 2, state.parent_kwnames));
    if (!call.root_widget) {
        return fail(kLineRenderUi);
    }
    PyObject* add_root_args[] = {call.real_layout.get(), call.root_widget.get()};
    if (!call_method(n.addWidget, add_root_args)) {
        return fail(kLineAddRootWidget);
    }
    // Hidden before it joins the outer layout, so that it does not appear next to the fallback
    // while content is still being rendered.
    PyObject* hide_args[] = {call.real_container.get(), Py_False};
    if (!call_method(n.setVisible, hide_args)) {
        return fail(kLineHideRealContainer);
    }
    PyObject* add_frame_args[] = {call.layout.get(), call.real_container.get()};
    if (!call_method(n.addWidget, add_frame_args)) {
        return fail(kLineAddRealContainer);
    }

    // Receives the record and not the widgets, so the function reads the fields as they are when
    // it runs. A failure is reported at the line of the `def` statement, not at that of the
    // connection.
    call.on_finished = Ref::steal(make_on_finished(call.record_object.get()));
    if (!call.on_finished) {
        return fail(kOnFinishedFirstLine);
    }
    if (connect(call.ctx.get(), n.finished, call.on_finished.get()) < 0) {
        return fail(kLineConnectOnFinished);
    }

    Ref estimate_steps = Ref::steal(load_global(n.estimate_steps, estimate_steps_slot));
    if (!estimate_steps) {
        return fail(kLineEstimateSteps);
    }
    call.total = Ref::steal(PyObject_CallOneArg(estimate_steps.get(), call.root_component));
    if (!call.total) {
        return fail(kLineEstimateSteps);
    }
    // The total goes on as the object that was returned, with no check or conversion to a C
    // integer.
    PyObject* total_args[] = {call.ctx.get(), call.total.get()};
    if (!call_method(n.set_total, total_args)) {
        return fail(kLineSetTotal);
    }
    return 0;
}

// if isinstance(onProgress, Callable):
//     ctx.progressChanged.connect(onProgress)
//
// if isinstance(onFinished, Callable):
//     ctx.finished.connect(onFinished)
constexpr int kLineTestOnProgress = 123;
constexpr int kLineConnectOnProgress = 124;
constexpr int kLineTestOnFinished = 126;
constexpr int kLineConnectOnFinishedCallback = 127;

// Connects the caller's own callbacks last. Signals are not replayed, so one emitted during the
// earlier steps does not reach them. An argument that is not an instance of `Callable`, such as
// None, is skipped without an error.
int connect_callbacks(Locals& call) noexcept
{
    const Names& n = names();
    int progress_is_callable = is_instance_of_global(call.onProgress, n.Callable, callable_slot);
    if (progress_is_callable < 0) {
        return fail(kLineTestOnProgress);
    }
    // The connection is tried only for a result of 1; with 0 the condition is false and the step
    // goes on to `onFinished`.
    if (progress_is_callable == 1
        && connect(call.ctx.get(), n.progressChanged, call.onProgress) < 0) {
        return fail(kLineConnectOnProgress);
    }
    int finished_is_callable = is_instance_of_global(call.onFinished, n.Callable, callable_slot);
    if (finished_is_callable < 0) {
        return fail(kLineTestOnFinished);
    }
    if (finished_is_callable == 1 && connect(call.ctx.get(), n.finished, call.onFinished) < 0) {
        return fail(kLineConnectOnFinishedCallback);
    }
    return 0;
}

PyObject* lazy_init_body(FunctionObject* function, PyObject* const* arguments) noexcept
{
    // Index 2, the fallback, is left out on purpose: it lives in the record alone, so that each
    // read sees its current value. The other arguments stay borrowed from the caller.
    Locals call{.self = arguments[0],
                .root_component = arguments[1],
                .onProgress = arguments[3],
                .onFinished = arguments[4],
                .parent = arguments[5]};
    // The record takes its own reference to the fallback. If it cannot be allocated, no statement
    // has begun yet, so the error is placed at the first line of the function.
    call.record_object = Ref::steal(reinterpret_cast<PyObject*>(new_closure_record(arguments[2])));
    if (!call.record_object) {
        return fail(kLazyInitFirstLine);
    }
    call.record = as_closure_record(call.record_object.get());

    // The `||` chain fixes the order and stops at the first negative result. By then the failing
    // step has already called `fail`, so this only returns NULL; nothing is rolled back beyond the
    // references that `call` releases.
    if (init_base_and_context(function, call) < 0 || build_own_layout(call) < 0
        || build_placeholder_and_fallback(call) < 0 || build_content_frame(call) < 0
        || render_and_count(call) < 0 || connect_callbacks(call) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

// The order of the six names sets the indexes that `lazy_init_body` reads, from `self` at 0 to
// `parent` at 5, so a change here must be matched there.
const FunctionDef lazy_init_def = {
    .parameters = {Parameters::Kind::Named,
                   "__init__",
                   6,
                   {&state.names.self, &state.names.root_component, &state.names.fallback,
                    &state.names.onProgress, &state.names.onFinished, &state.names.parent}},
    .body = lazy_init_body,
    .traceback_name = kTracebackName,
    .argument_error_line = kLazyInitFirstLine,
};

}  // namespace tivok
