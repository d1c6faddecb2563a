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
