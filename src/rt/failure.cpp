#include "rt/failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace rt {

void abort_invariant(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace rt
