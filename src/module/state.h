// The process-wide module state.
//
// The module exists once per process and in one interpreter only, so its
// state lives in static storage: filled by the create and exec steps, read by
// every other file, never freed.  Every interned name and small constant that
// the module's functions use is listed here once and made once.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tivok {

// Interned names: attribute, keyword, global, module and qualified names.
// X(member, text)
#define TIVOK_INTERNED_NAMES(X)                                                \
    /* module loading */                                                       \
    X(tivok_lazy, "tivok.lazy")                                                \
    X(name, "name")                                                            \
    X(loader, "loader")                                                        \
    X(origin, "origin")                                                        \
    X(parent, "parent")                                                        \
    X(submodule_search_locations, "submodule_search_locations")                \
    X(dunder_loader, "__loader__")                                             \
    X(dunder_file, "__file__")                                                 \
    X(dunder_package, "__package__")                                           \
    X(dunder_path, "__path__")                                                 \
    X(dunder_name, "__name__")                                                 \
    X(dunder_spec, "__spec__")                                                 \
    X(initializing, "_initializing")                                           \
    X(super, "super")                                                          \
    X(dunder_test, "__test__")                                                 \
    /* imported modules and names, in import order */                          \
    X(time, "time")                                                            \
    X(typing, "typing")                                                        \
    X(Callable, "Callable")                                                    \
    X(Optional, "Optional")                                                    \
    X(PySide6_QtCore, "PySide6.QtCore")                                        \
    X(QTimer, "QTimer")                                                        \
    X(PySide6_QtWidgets, "PySide6.QtWidgets")                                  \
    X(QWidget, "QWidget")                                                      \
    X(QVBoxLayout, "QVBoxLayout")                                              \
    X(QSizePolicy, "QSizePolicy")                                              \
    X(QFrame, "QFrame")                                                        \
    X(material_component, "tivok.material.component")                          \
    X(Component, "Component")                                                  \
    X(RenderContext, "RenderContext")                                          \
    X(RenderScheduler, "RenderScheduler")                                      \
    X(material_scroll_bar, "tivok.material.scroll_bar")                        \
    X(Scrollbar, "Scrollbar")                                                  \
    X(material_box, "tivok.material.box")                                      \
    X(Box, "Box")                                                              \
    X(material_container, "tivok.material.container")                          \
    X(Container, "Container")                                                  \
    X(material_stack, "tivok.material.stack")                                  \
    X(Stack, "Stack")                                                          \
    X(material_masonry, "tivok.material.masonry")                              \
    X(Masonry, "Masonry")                                                      \
    X(material_collapse, "tivok.material.collapse")                            \
    X(Collapse, "Collapse")                                                    \
    X(material_grid, "tivok.material.grid")                                    \
    X(Grid, "Grid")                                                            \
    X(material_section, "tivok.material.section")                              \
    X(Section, "Section")                                                      \
    X(material_paper, "tivok.material.paper")                                  \
    X(Paper, "Paper")                                                          \
    X(material_tabs, "tivok.material.tabs")                                    \
    X(Tabs, "Tabs")                                                            \
    X(material_tab, "tivok.material.tab")                                      \
    X(Tab, "Tab")                                                              \
    /* the class statement */                                                  \
    X(Lazy, "Lazy")                                                            \
    X(dunder_module, "__module__")                                             \
    X(dunder_qualname, "__qualname__")                                         \
    X(dunder_doc, "__doc__")                                                   \
    X(dunder_orig_bases, "__orig_bases__")                                     \
    X(dunder_mro_entries, "__mro_entries__")                                   \
    X(dunder_prepare, "__prepare__")                                           \
    X(dunder_init, "__init__")                                                 \
    /* function names, qualified names and annotation keys */                  \
    X(estimate_steps, "estimate_steps")                                        \
    X(Lazy_init, "Lazy.__init__")                                              \
    X(on_finished, "on_finished")                                              \
    X(on_finished_qualname, "Lazy.__init__.<locals>.on_finished")              \
    X(lambda, "lambda")                                                        \
    X(lambda_qualname, "Lazy.__init__.<locals>.on_finished.<locals>.<lambda>") \
    X(dunder_return, "return")                                                 \
    X(int_, "int")                                                             \
    X(dunder_annotate, "__annotate__")                                         \
    X(format, "format")                                                        \
    /* parameters and locals */                                                \
    X(node, "node")                                                            \
    X(direct, "direct")                                                        \
    X(nested, "nested")                                                        \
    X(c, "c")                                                                  \
    X(self, "self")                                                            \
    X(root_component, "root_component")                                        \
    X(fallback, "fallback")                                                    \
    X(onProgress, "onProgress")                                                \
    X(onFinished, "onFinished")                                                \
    X(ctx, "ctx")                                                              \
    X(scheduler, "scheduler")                                                  \
    X(layout, "layout")                                                        \
    X(placeholder, "placeholder")                                              \
    X(ph_layout, "ph_layout")                                                  \
    X(real_container, "real_container")                                        \
    X(real_layout, "real_layout")                                              \
    X(root_widget, "root_widget")                                              \
    X(total, "total")                                                          \
    /* attributes used by the widget code */                                   \
    X(_children, "_children")                                                  \
    X(chunk_per_tick, "chunk_per_tick")                                        \
    X(setContentsMargins, "setContentsMargins")                                \
    X(setSizePolicy, "setSizePolicy")                                          \
    X(Expanding, "Expanding")                                                  \
    X(setSpacing, "setSpacing")                                                \
    X(addWidget, "addWidget")                                                  \
    X(setVisible, "setVisible")                                                \
    X(renderUi, "renderUi")                                                    \
    X(finished, "finished")                                                    \
    X(connect, "connect")                                                      \
    X(set_total, "set_total")                                                  \
    X(progressChanged, "progressChanged")                                      \
    X(singleShot, "singleShot")                                                \
    X(dunder_class, "__class__")                                               \
    X(dunder_call, "__call__")                                                 \
    X(dunder_getattribute, "__getattribute__")

struct Names {
#define TIVOK_DECLARE_NAME(member, text) PyObject* member;
    TIVOK_INTERNED_NAMES(TIVOK_DECLARE_NAME)
#undef TIVOK_DECLARE_NAME
};

// The first source line of each function that has a code object: its
// co_firstlineno, the line of its argument errors and the line of the
// statement that defines it.
constexpr int kEstimateStepsFirstLine = 35;
constexpr int kLazyInitFirstLine = 62;
constexpr int kOnFinishedFirstLine = 110;

// Everything the module keeps for the life of the process.  Members are
// strong references unless noted.
struct ModuleState {
    PyObject* module = nullptr;    // the module the exec step runs or ran
    PyObject* dict = nullptr;      // its namespace
    PyObject* builtins = nullptr;  // the interpreter's `builtins` module
    int64_t interpreter_id = -1;   // -1: none recorded
    bool names_ready = false;

    Names names{};

    // Ordinary (not interned) strings.
    PyObject* optional_qwidget = nullptr;   // "Optional[QWidget]"
    PyObject* optional_callable = nullptr;  // "Optional[Callable]"
    PyObject* lazy_doc = nullptr;
    PyObject* estimate_steps_doc = nullptr;
    PyObject* source_path = nullptr;

    PyObject* int_0 = nullptr;
    PyObject* int_2 = nullptr;
    PyObject* int_8 = nullptr;
    PyObject* int_30 = nullptr;
    PyObject* int_100 = nullptr;

    PyObject* margins_top_2 = nullptr;      // (0, 2, 0, 0)
    PyObject* margins_zero = nullptr;       // (0, 0, 0, 0)
    PyObject* init_defaults = nullptr;      // (None, None, None, None)
    PyObject* scheduler_kwnames = nullptr;  // ("chunk_per_tick", "parent")
    PyObject* parent_kwnames = nullptr;     // ("parent",)

    PyObject* builtin_super = nullptr;

    PyObject* estimate_steps_code = nullptr;
    PyObject* lazy_init_code = nullptr;
    PyObject* on_finished_code = nullptr;
};

extern ModuleState state;

inline const Names& names() noexcept
{
    return state.names;
}

// The interned names alone, for the create step, which runs before the exec
// step has made them.  Idempotent.
int make_interned_names() noexcept;

// The interned names, the source path and the integer constants, which
// every later failure of the exec step needs for its traceback entry; sets
// the names-ready flag.  Idempotent: a later exec after a failed import
// reuses them.
int make_names() noexcept;

// The argument tuples, the keyword-name tuples, the defaults tuple, the
// other strings and the three code objects: what the module body's
// functions are made of, made by the exec step before the body runs.
// Idempotent.
int make_constants() noexcept;

}  // namespace tivok
