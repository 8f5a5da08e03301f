// The array memory that calls in flight read and write, recorded process-wide by address range
// so that no call writes memory that another borrow of the same or of another call reads or
// writes.
#pragma once

#include <cstdint>

#include "py/python.hpp"

namespace mirel::py {

// The borrows of one call, released when the call's bound arguments go away. The record is only
// touched with the interpreter lock held, which serialises it.
class Borrows {
public:
    Borrows();
    ~Borrows();
    Borrows(const Borrows&) = delete;
    Borrows& operator=(const Borrows&) = delete;

    // Records the array's memory, read or written; a conflict with another borrow ends the call
    // with the internal-failure exception naming `param`.
    void add(PyArrayObject* a, const char* param, bool write);

private:
    std::uint64_t call_;
};

}  // namespace mirel::py
