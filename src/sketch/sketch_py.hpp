// Registration hooks shared by the sketcher's binding files.
#pragma once

#include <pybind11/pybind11.h>

#include "velmora/sketch.hpp"

namespace velmora::py_bind {

// Registers `batch` and `batch_csr` on the class, after `__call__`.
void init_batch(pybind11::class_<FastSimilaritySketch>& cls);

}  // namespace velmora::py_bind
