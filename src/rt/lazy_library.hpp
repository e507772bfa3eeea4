// Shared libraries opened when the process first needs them, rather than by the dynamic loader before main:
// mapping them, relocating them and running their constructors is then off the path to the listening line.
// A module names its libraries once (a `LazyLibraries` of its own) and defines, under the libraries' own
// names, the functions it calls (ZRS_FORWARD), so its callers are unchanged and the compiler checks every
// definition against the library's header.
//
// Loading can fail for a while (no descriptor left to open the file with) where the dynamic loader, at exec,
// could not: the module's work starts with load() and fails with its reason, and the next one tries again.
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "rt/failure.hpp"

namespace rt {

class LazyLibraries {
public:
    // Whether the libraries' symbols serve the libraries loaded after them (plugins that expect their host's
    // symbols, as if it had been linked) or only lookups through this object.
    enum class Scope { local, global };

    // `names` are shared-object names ("libssh.so.4"), each library after the ones it stands on.
    LazyLibraries(std::initializer_list<const char*> names, Scope scope);

    // Loads the libraries that are not loaded yet; the dynamic loader's reason when one cannot be.
    Result<void> load();

    // The libraries' own definition of `name` (never the process's forwarding one). Called only after a
    // load() that succeeded: a library that cannot be loaded or a symbol it lacks here is a broken
    // installation, and ends the process as the dynamic loader would have (its message on stderr, exit
    // status 127).
    void* symbol(const char* name);

private:
    std::vector<const char*> names_;
    std::vector<void*> handles_;  // guarded by m_ until loaded_, read-only after
    int mode_;
    std::mutex m_;
    std::atomic<bool> loaded_{false};
};

}  // namespace rt

// Defines `name` to forward to `libraries`' own definition, looked up at its first call. `params` and `args`
// are the parenthesized parameter list and the matching argument list.
#define ZRS_FORWARD(libraries, ret, name, params, args)                                    \
    ret name params {                                                                      \
        static const auto fn = reinterpret_cast<ret(*) params>((libraries).symbol(#name)); \
        return fn args;                                                                    \
    }
