// What Python may do to a sampler object besides sampling, made safe for
// every class at once: pickling under every protocol, restoring a state into
// or re-initialising an object that is already in use, and the module's base
// type, which pybind11 would otherwise let Python instantiate into an abort.
#pragma once

#include <pybind11/pybind11.h>

namespace zorvi {

// Installed once the five classes are registered: `__reduce__`, and
// `__setstate__` and `__init__` that act on a live object (one whose
// constructor or restore completed) as on a fresh one and then move the
// result into it. Both refuse with RuntimeError while a run of the object
// is under way, and leave the object as it was when they fail.
void guard_object_lifecycle(pybind11::module_& m);

}  // namespace zorvi
