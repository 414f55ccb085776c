#include "lazy_init.h"

#include "../module/globals.h"
#include "../module/ref.h"
#include "../module/state.h"
#include "../module/traceback.h"
#include "closure_record.h"
#include "on_finished.h"

namespace tivok {

namespace {

constexpr const char kTracebackName[] = "tivok.lazy.Lazy.__init__";

// Source lines of the statements.
constexpr int kLineDefinition = 62;
constexpr int kLineSuperInit = 70;
constexpr int kLineRenderContext = 75;
constexpr int kLineRenderScheduler = 76;
constexpr int kLineSetScheduler = 77;
constexpr int kLineLayout = 80;
constexpr int kLineLayoutMargins = 81;
constexpr int kLineSizePolicy = 84;
constexpr int kLinePlaceholder = 87;
constexpr int kLinePlaceholderLayout = 88;
constexpr int kLinePlaceholderMargins = 89;
constexpr int kLinePlaceholderSpacing = 90;
constexpr int kLineTestFallback = 92;
constexpr int kLineAddFallback = 93;
constexpr int kLineShowFallback = 94;
constexpr int kLineRealContainer = 97;
constexpr int kLineRealLayout = 98;
constexpr int kLineRealMargins = 99;
constexpr int kLineRealSpacing = 100;
constexpr int kLineRenderUi = 103;
constexpr int kLineAddRootWidget = 104;
constexpr int kLineHideRealContainer = 106;
constexpr int kLineAddRealContainer = 107;
constexpr int kLineDefineOnFinished = 110;
constexpr int kLineConnectOnFinished = 117;
constexpr int kLineEstimateSteps = 120;
constexpr int kLineSetTotal = 121;
constexpr int kLineTestOnProgress = 123;
constexpr int kLineConnectOnProgress = 124;
constexpr int kLineTestOnFinished = 126;
constexpr int kLineConnectOnFinished2 = 127;

// The module globals this function reads, one cache slot each.
GlobalSlot render_context_slot;
GlobalSlot render_scheduler_slot;
GlobalSlot qvboxlayout_slot;
GlobalSlot qsizepolicy_slot;
GlobalSlot qwidget_slot;
GlobalSlot qframe_slot;
GlobalSlot estimate_steps_slot;
GlobalSlot callable_slot;

PyObject* fail(int line) noexcept
{
    add_traceback(kTracebackName, line);
    return nullptr;
}

// `receiver.method(*args)`; the result is discarded.
template <size_t N>
int call_method(PyObject* name, PyObject* const (&args)[N]) noexcept
{
    PyObject* result = PyObject_VectorcallMethod(name, args, N, nullptr);
    Py_XDECREF(result);
    return result == nullptr ? -1 : 0;
}

// `receiver.method(*items)` with the items of a constant tuple.
int call_method_with_tuple(PyObject* name, PyObject* receiver, PyObject* tuple) noexcept
{
    PyObject* args[5] = {receiver};
    Py_ssize_t count = PyTuple_GET_SIZE(tuple);
    for (Py_ssize_t i = 0; i < count; i++) {
        args[i + 1] = PyTuple_GET_ITEM(tuple, i);
    }
    PyObject* result = PyObject_VectorcallMethod(name, args, count + 1, nullptr);
    Py_XDECREF(result);
    return result == nullptr ? -1 : 0;
}

// `Global(argument)`: one of the Qt constructors that take a parent widget.
PyObject* construct(PyObject* name, GlobalSlot& slot, PyObject* argument) noexcept
{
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
    return PyObject_IsInstance(object, cls.get());
}

// `signal_owner.<signal>.connect(slot)`.
int connect(PyObject* signal_owner, PyObject* signal_name, PyObject* callback) noexcept
{
    Ref signal = Ref::steal(PyObject_GetAttr(signal_owner, signal_name));
    if (!signal) {
        return -1;
    }
    PyObject* args[] = {signal.get(), callback};
    return call_method(names().connect, args);
}

PyObject* lazy_init_body(FunctionObject* function, PyObject* const* arguments) noexcept
{
    const Names& n = names();
    PyObject* self = arguments[0];
    PyObject* root_component = arguments[1];
    PyObject* fallback = arguments[2];
    PyObject* onProgress = arguments[3];
    PyObject* onFinished = arguments[4];
    PyObject* parent = arguments[5];

    Ref record_object = Ref::steal(reinterpret_cast<PyObject*>(new_closure_record(fallback)));
    if (!record_object) {
        return fail(kLineDefinition);
    }
    ClosureRecord* record = as_closure_record(record_object.get());

    // super().__init__(parent), through the class recorded at class creation.
    if (function->defining_class == nullptr) {
        PyErr_SetString(PyExc_SystemError, "super(): empty __class__ cell");
        return fail(kLineSuperInit);
    }
    {
        // Held for the call: an exec step that runs again (a retry after a
        // failed import) replaces the state's reference.
        Ref builtin_super = Ref::borrow(state.builtin_super);
        PyObject* super_args[] = {function->defining_class, self};
        Ref base = Ref::steal(PyObject_Vectorcall(builtin_super.get(), super_args, 2, nullptr));
        if (!base) {
            return fail(kLineSuperInit);
        }
        PyObject* init_args[] = {base.get(), parent};
        if (call_method(n.dunder_init, init_args) < 0) {
            return fail(kLineSuperInit);
        }
    }

    Ref render_context = Ref::steal(load_global(n.RenderContext, render_context_slot));
    if (!render_context) {
        return fail(kLineRenderContext);
    }
    Ref ctx = Ref::steal(PyObject_CallNoArgs(render_context.get()));
    if (!ctx) {
        return fail(kLineRenderContext);
    }

    Ref render_scheduler = Ref::steal(load_global(n.RenderScheduler, render_scheduler_slot));
    if (!render_scheduler) {
        return fail(kLineRenderScheduler);
    }
    PyObject* scheduler_args[] = {ctx.get(), state.int_30, self};
    Ref scheduler = Ref::steal(PyObject_Vectorcall(render_scheduler.get(), scheduler_args, 1,
                                                   state.scheduler_kwnames));
    if (!scheduler) {
        return fail(kLineRenderScheduler);
    }

    if (PyObject_SetAttr(ctx.get(), n.scheduler, scheduler.get()) < 0) {
        return fail(kLineSetScheduler);
    }

    Ref layout = Ref::steal(construct(n.QVBoxLayout, qvboxlayout_slot, self));
    if (!layout) {
        return fail(kLineLayout);
    }
    if (call_method_with_tuple(n.setContentsMargins, layout.get(), state.margins_top_2) < 0) {
        return fail(kLineLayoutMargins);
    }

    // self.setSizePolicy(QSizePolicy.Expanding, QSizePolicy.Expanding): the
    // method first, then each argument, as Python evaluates the call.
    {
        Ref set_size_policy = Ref::steal(PyObject_GetAttr(self, n.setSizePolicy));
        if (!set_size_policy) {
            return fail(kLineSizePolicy);
        }
        Ref policies[2];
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
        PyObject* policy_args[] = {policies[0].get(), policies[1].get()};
        Ref result = Ref::steal(PyObject_Vectorcall(set_size_policy.get(), policy_args, 2, nullptr));
        if (!result) {
            return fail(kLineSizePolicy);
        }
    }

    Ref placeholder = Ref::steal(construct(n.QWidget, qwidget_slot, self));
    if (!placeholder) {
        return fail(kLinePlaceholder);
    }
    set_field(record->placeholder, placeholder.get());

    Ref ph_layout = Ref::steal(construct(n.QVBoxLayout, qvboxlayout_slot, placeholder.get()));
    if (!ph_layout) {
        return fail(kLinePlaceholderLayout);
    }
    if (call_method_with_tuple(n.setContentsMargins, ph_layout.get(), state.margins_zero) < 0) {
        return fail(kLinePlaceholderMargins);
    }
    {
        PyObject* args[] = {ph_layout.get(), state.int_8};
        if (call_method(n.setSpacing, args) < 0) {
            return fail(kLinePlaceholderSpacing);
        }
    }

    int fallback_is_widget = is_instance_of_global(field_value(record->fallback), n.QWidget,
                                                   qwidget_slot);
    if (fallback_is_widget < 0) {
        return fail(kLineTestFallback);
    }
    if (fallback_is_widget == 1) {
        Ref shown = Ref::borrow(field_value(record->fallback));
        PyObject* add_args[] = {layout.get(), shown.get()};
        if (call_method(n.addWidget, add_args) < 0) {
            return fail(kLineAddFallback);
        }
        shown = Ref::borrow(field_value(record->fallback));
        PyObject* show_args[] = {shown.get(), Py_True};
        if (call_method(n.setVisible, show_args) < 0) {
            return fail(kLineShowFallback);
        }
    }

    Ref real_container = Ref::steal(construct(n.QFrame, qframe_slot, self));
    if (!real_container) {
        return fail(kLineRealContainer);
    }
    set_field(record->real_container, real_container.get());

    Ref real_layout = Ref::steal(construct(n.QVBoxLayout, qvboxlayout_slot, real_container.get()));
    if (!real_layout) {
        return fail(kLineRealLayout);
    }
    if (call_method_with_tuple(n.setContentsMargins, real_layout.get(), state.margins_zero) < 0) {
        return fail(kLineRealMargins);
    }
    {
        PyObject* args[] = {real_layout.get(), state.int_0};
        if (call_method(n.setSpacing, args) < 0) {
            return fail(kLineRealSpacing);
        }
    }

    // root_widget = root_component.renderUi(ctx, parent=real_container)
    PyObject* render_args[] = {root_component, ctx.get(), real_container.get()};
    Ref root_widget = Ref::steal(
        PyObject_VectorcallMethod(n.renderUi, render_args, 2, state.parent_kwnames));
    if (!root_widget) {
        return fail(kLineRenderUi);
    }
    {
        PyObject* args[] = {real_layout.get(), root_widget.get()};
        if (call_method(n.addWidget, args) < 0) {
            return fail(kLineAddRootWidget);
        }
    }
    {
        PyObject* args[] = {real_container.get(), Py_False};
        if (call_method(n.setVisible, args) < 0) {
            return fail(kLineHideRealContainer);
        }
    }
    {
        PyObject* args[] = {layout.get(), real_container.get()};
        if (call_method(n.addWidget, args) < 0) {
            return fail(kLineAddRealContainer);
        }
    }

    Ref on_finished = Ref::steal(make_on_finished(record_object.get()));
    if (!on_finished) {
        return fail(kLineDefineOnFinished);
    }
    if (connect(ctx.get(), n.finished, on_finished.get()) < 0) {
        return fail(kLineConnectOnFinished);
    }

    Ref estimate_steps = Ref::steal(load_global(n.estimate_steps, estimate_steps_slot));
    if (!estimate_steps) {
        return fail(kLineEstimateSteps);
    }
    Ref total = Ref::steal(PyObject_CallOneArg(estimate_steps.get(), root_component));
    if (!total) {
        return fail(kLineEstimateSteps);
    }
    {
        PyObject* args[] = {ctx.get(), total.get()};
        if (call_method(n.set_total, args) < 0) {
            return fail(kLineSetTotal);
        }
    }

    int progress_is_callable = is_instance_of_global(onProgress, n.Callable, callable_slot);
    if (progress_is_callable < 0) {
        return fail(kLineTestOnProgress);
    }
    if (progress_is_callable == 1 && connect(ctx.get(), n.progressChanged, onProgress) < 0) {
        return fail(kLineConnectOnProgress);
    }
    int finished_is_callable = is_instance_of_global(onFinished, n.Callable, callable_slot);
    if (finished_is_callable < 0) {
        return fail(kLineTestOnFinished);
    }
    if (finished_is_callable == 1 && connect(ctx.get(), n.finished, onFinished) < 0) {
        return fail(kLineConnectOnFinished2);
    }
    Py_RETURN_NONE;
}

}  // namespace

const FunctionDef lazy_init_def = {
    .parameters = {Parameters::Kind::Named,
                   "__init__",
                   6,
                   {&state.names.self, &state.names.root_component, &state.names.fallback,
                    &state.names.onProgress, &state.names.onFinished, &state.names.parent}},
    .body = lazy_init_body,
    .traceback_name = kTracebackName,
    .argument_error_line = kLineDefinition,
};

}  // namespace tivok
