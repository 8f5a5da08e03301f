// The pool library's helpers that live in libraries of their own, held in place for the life
// of the process.
#pragma once

namespace mirel::py {

// oneTBB loads its thread-composability library (libtcm, installed beside libtbb) when it
// starts, where the library and its own dependency (hwloc) can be found, and unloads it while
// the process exits. The unloading can run on one thread while the exit path runs that
// library's destructors on another, which then return into unmapped code: the process crashes
// after all its work is done. Marked here never to be unloaded, the library's code stays mapped
// to the end. Where it was not loaded, nothing happens.
void keep_tcm_loaded();

}  // namespace mirel::py
