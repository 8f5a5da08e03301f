// The call frame shared by every Python entry point; entry files include this one header.
//
// A call runs: bind the arguments (`Args`, args.hpp), convert each in parameter order, validate
// with the interpreter lock held (checks.hpp; failures in failures.hpp), run the kernel with the
// lock released (`run_unlocked`, call.hpp), build the result (results.hpp). The memory layout of
// every array is stated in arrays.hpp. Kernels never see any of this: they take spans and
// return values or `Expected`.
#pragma once

#include "py/python.hpp"

#include "py/args.hpp"
#include "py/arrays.hpp"
#include "py/borrows.hpp"
#include "py/call.hpp"
#include "py/failures.hpp"
#include "py/ref.hpp"
#include "py/results.hpp"
