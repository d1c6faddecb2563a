// frame_example: the smallest module built on the frame. One extension type
// (Tally) with a method, one module-level function, the module's exec.
#include <frame.hpp>

namespace {

using frame::Args;
using frame::Ref;

// ---------------------------------------------------------------- the type

struct Tally {
    FRAME_OBJECT_HEAD  // the object header and its readiness state
    int64_t total;
};

PyTypeObject* Tally_Type = nullptr;

PyObject* Tally_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static frame::CtorSig sig{{"start", "int", "0"}};
    return frame::construct<Tally>(type, "frame_example.Tally.__cinit__", __LINE__, [&](Tally* self) {
        PyObject* a[1];
        frame::bind_ctor(sig, args, kwargs, a);
        self->total = a[0] ? frame::to_i64(a[0]) : 0;
    });
}

// a[i] is the argument bound to parameter i, or null when it was left out
Ref tally_add(Tally* self, Args a) {
    self->total += a.given(0) ? frame::to_i64(a[0]) : 1;
    return frame::from_i64(self->total);
}

const frame::MethodDef tally_methods[] = {
    {.name = "add",
     .body = frame::body<Tally, tally_add>,
     .params = {{"n", "int", "1"}},  // name, annotation, default text
     .ret = "int",
     .doc = "Add n to the total and return the new total.",
     .line = __LINE__},
    {},  // terminator
};

PyType_Slot tally_slots[] = {
    {Py_tp_new, (void*)Tally_new},
    {Py_tp_dealloc, (void*)frame::dealloc<Tally>},
    {0, nullptr},
};

// ---------------------------------------------------------------- a module function

// the first argument is the module object
Ref twice(PyObject*, Args a) { return frame::from_i64(2 * frame::to_i64(a[0])); }

const frame::FunctionDef module_functions[] = {
    {.name = "twice", .body = frame::fn<twice>, .params = {{"x", "int"}}, .ret = "int",
     .doc = "Return 2 * x.", .line = __LINE__},
    {},
};

// ---------------------------------------------------------------- the module

void exec_frame_example(PyObject* m) {  // may throw frame::Error
    Tally_Type = frame::make_type(m, {.name = "Tally",
                                      .doc = "A running total.",
                                      .basicsize = frame::object_size<Tally>(),
                                      .flags = Py_TPFLAGS_BASETYPE,
                                      .slots = tally_slots,
                                      .methods = tally_methods,
                                      .signature = "(start=0)"});
    frame::add_functions(m, module_functions);
}

const frame::ModuleSpec spec = {
    .dotted = "frame_example",
    .short_name = "frame_example",
    .doc = "The frame's example module.",
    .exec = exec_frame_example,
};

}  // namespace

PyMODINIT_FUNC PyInit_frame_example(void) { return frame::init_module(spec); }
