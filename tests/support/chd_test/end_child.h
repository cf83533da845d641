// How a forked test child ends.
#ifndef CHD_TEST_END_CHILD_H
#define CHD_TEST_END_CHILD_H

#include <unistd.h>

#include <cstdio>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define CHD_TEST_VALGRIND_HEADER 1
#endif

namespace chd_test {

// A forked child ends without the destructors of the parent's objects, which are alive in its
// copy. Valgrind checks a process for leaks when it exits and would count those objects, so
// under valgrind the child ends by running a shell that exits with its code instead.
[[noreturn]] inline void end_child(int code) {
#ifdef CHD_TEST_VALGRIND_HEADER
    if (RUNNING_ON_VALGRIND) {
        char command[32];
        std::snprintf(command, sizeof command, "exit %d", code & 0xFF);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    }
#endif
    _exit(code);
}

}  // namespace chd_test

#endif
