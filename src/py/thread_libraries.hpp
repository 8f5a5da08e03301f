// The pool library's helpers that live in libraries of their own, held in place for the life
// of the process.
#pragma once

namespace mirel::py {

// oneTBB loads its thread-composability library (libtcm, installed beside libtbb) on first use
// and unloads it while the process exits. The unloading can run on one thread while the exit
// path runs that library's destructors on another, which then return into unmapped code: the
// process crashes after all its work is done. Loaded here first and marked never to be
// unloaded, the library's code stays mapped to the end. Where there is no such library,
// nothing happens.
void keep_tcm_loaded();

}  // namespace mirel::py
