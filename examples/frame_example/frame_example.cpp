// frame_example: the smallest module built on the frame. One extension type
// (Tally) with a method, one module-level function, the module's exec.
#include <frame.hpp>

namespace {

using namespace frame::api;  // Ref, arg, def, params and the table entry types, unqualified

// ---------------------------------------------------------------- the type

struct Tally {
    FRAME_OBJECT_HEAD  // the object header and its readiness state
    int64_t total;
};

PyTypeObject* Tally_Type = nullptr;

// The constructor: its parameters are declared once (name, annotation, native
// type, default) and its body receives the converted values.
void tally_init(Tally* self, int64_t start) { self->total = start; }
constexpr frame::Ctor<int64_t> tally_ctor{frame::arg<int64_t>("start", "int", 0)};

// A method: the same declaration gives the binding, the signature and the
// native arguments.
Ref tally_add(Tally* self, int64_t n) {
    self->total += n;
    return frame::from_i64(self->total);
}

const frame::MethodDef tally_methods[] = {
    frame::def<tally_add>("add", frame::params(frame::arg<int64_t>("n", "int", 1)), "int",
                          "Add n to the total and return the new total."),
    {},  // terminator
};

PyType_Slot tally_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<Tally>},
    {0, nullptr},
};

// ---------------------------------------------------------------- a module function

// the first argument is the module object
Ref twice(PyObject*, int64_t x) { return frame::from_i64(2 * x); }

const frame::FunctionDef module_functions[] = {
    frame::def<twice>("twice", frame::params(frame::arg<int64_t>("x", "int")), "int", "Return 2 * x."),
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
                                      .ctor = frame::constructor<tally_init, tally_ctor>()});
    frame::add_functions(m, module_functions);
}

}  // namespace

FRAME_MODULE(frame_example, "frame_example", "The frame's example module.", exec_frame_example)
