// OpenBLAS's own threads, turned off for the process.
//
// OpenBLAS would split each call over threads of its own, next to oneTBB's pool that already
// keeps every core busy: the two would oversubscribe the cores and its threads spin while they
// wait. Every kernel that calls BLAS or LAPACK first calls `blas_on_calling_thread`, which turns
// that threading off once; from then on every BLAS and LAPACK call of the module runs on the
// thread that makes it, parallel work comes from the pool alone, and a call's arithmetic is the
// same on whatever thread it runs. The setting belongs to the library of the scipy-openblas64
// wheel, not to the copies that numpy and scipy bundle under other names: their BLAS keeps its
// threads.
#pragma once

extern "C" void scipy_openblas_set_num_threads64_(int n);

namespace mirel {

inline void blas_on_calling_thread() {
    static const bool done = [] {
        scipy_openblas_set_num_threads64_(1);
        return true;
    }();
    (void)done;
}

}  // namespace mirel
