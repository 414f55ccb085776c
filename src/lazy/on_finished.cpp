#include "on_finished.h"

#include "../module/call.h"
#include "../module/globals.h"
#include "../module/ref.h"
#include "../module/state.h"
#include "../module/traceback.h"
#include "closure_record.h"

namespace tivok {

namespace {

constexpr const char kOnFinishedTraceback[] = "tivok.lazy.Lazy.__init__.on_finished";
constexpr const char kRevealTraceback[] = "tivok.lazy.Lazy.__init__.on_finished.lambda";
constexpr StatementFailure fail{kOnFinishedTraceback};
constexpr StatementFailure fail_reveal{kRevealTraceback};

// Source lines of the statements.
constexpr int kLineHidePlaceholder = 111;
constexpr int kLineTestFallbackToHide = 112;
constexpr int kLineHideFallback = 113;
constexpr int kLineScheduleReveal = 114;

GlobalSlot qwidget_slot;
GlobalSlot qtimer_slot;

// lambda: real_container.setVisible(True)
PyObject* reveal_body(FunctionObject* function, PyObject* const*) noexcept
{
    ClosureRecord* record = as_closure_record(function->closure);
    Ref real_container = Ref::borrow(field_value(record->real_container));
    PyObject* args[] = {real_container.get(), Py_True};
    Ref result = call_method(names().setVisible, args);
    if (!result) {
        return fail_reveal(kLineScheduleReveal);
    }
    return result.release();
}

// Kind::None makes bind_arguments reject any argument with a TypeError, so the timer has to call
// this without arguments.
const FunctionDef reveal_def = {
    .parameters = {Parameters::Kind::None, "lambda", 0, {}},
    .body = reveal_body,
    .traceback_name = kRevealTraceback,
    .argument_error_line = 0,
};

PyObject* on_finished_body(FunctionObject* function, PyObject* const*) noexcept
{
    const Names& n = names();
    PyObject* record_object = function->closure;
    ClosureRecord* record = as_closure_record(record_object);

    Ref placeholder = Ref::borrow(field_value(record->placeholder));
    PyObject* hide_placeholder_args[] = {placeholder.get(), Py_False};
    if (!call_method(n.setVisible, hide_placeholder_args)) {
        return fail(kLineHidePlaceholder);
    }

    Ref qwidget = Ref::steal(load_global(n.QWidget, qwidget_slot));
    if (!qwidget) {
        return fail(kLineTestFallbackToHide);
    }
    Ref fallback = Ref::borrow(field_value(record->fallback));
    int is_widget = PyObject_IsInstance(fallback.get(), qwidget.get());
    if (is_widget < 0) {
        return fail(kLineTestFallbackToHide);
    }
    if (is_widget == 1) {
        fallback = Ref::borrow(field_value(record->fallback));
        PyObject* hide_fallback_args[] = {fallback.get(), Py_False};
        if (!call_method(n.setVisible, hide_fallback_args)) {
            return fail(kLineHideFallback);
        }
    }

    Ref qtimer = Ref::steal(load_global(n.QTimer, qtimer_slot));
    if (!qtimer) {
        return fail(kLineScheduleReveal);
    }
    Ref single_shot = Ref::steal(PyObject_GetAttr(qtimer.get(), n.singleShot));
    if (!single_shot) {
        return fail(kLineScheduleReveal);
    }
    FunctionInit init{};
    init.def = &reveal_def;
    init.name = n.lambda;
    init.qualname = n.lambda_qualname;
    init.closure = record_object;
    Ref reveal = Ref::steal(make_function(init));
    if (!reveal) {
        return fail(kLineScheduleReveal);
    }
    PyObject* args[] = {state.int_100, reveal.get()};
    Ref scheduled = Ref::steal(PyObject_Vectorcall(single_shot.get(), args, 2, nullptr));
    if (!scheduled) {
        return fail(kLineScheduleReveal);
    }
    Py_RETURN_NONE;
}

}  // namespace

const FunctionDef on_finished_def = {
    .parameters = {Parameters::Kind::None, "on_finished", 0, {}},
    .body = on_finished_body,
    .traceback_name = kOnFinishedTraceback,
    .argument_error_line = 0,
};

// Fills in a FunctionInit and leaves the members not named here at their zero values. Unlike the
// lambda, this function is also given a code object.
PyObject* make_on_finished(PyObject* record) noexcept
{
    const Names& n = names();
    FunctionInit init{};
    init.def = &on_finished_def;
    init.name = n.on_finished;
    init.qualname = n.on_finished_qualname;
    init.code = state.on_finished_code;
    init.closure = record;
    return make_function(init);
}

}  // namespace tivok
