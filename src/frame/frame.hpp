// The module frame shared by every extension module of the package.
// See docs/architecture.md for the layers and how to add a function or type.
#pragma once
#include "frame/ref.hpp"
#include "frame/object.hpp"
#include "frame/convert.hpp"
#include "frame/function.hpp"
#include "frame/module.hpp"
#include "frame/stdlib.hpp"
#include "frame/typed.hpp"
#include "frame/coverage.hpp"

// The frame's names a module file uses unqualified, pulled in with one
// `using namespace frame::api;` at the top of the file's anonymous namespace.
namespace frame::api {
using frame::arg;
using frame::CInt;
using frame::def;
using frame::FunctionDef;
using frame::MethodDef;
using frame::params;
using frame::PlainMethodDef;
using frame::Ref;
}  // namespace frame::api
