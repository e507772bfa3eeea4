/*
 * Opens a fixed list of shared libraries on demand and looks symbols up in them. load() opens them
 * under a mutex and can be repeated after a failure. symbol() runs load() first, then searches the
 * libraries in list order, and the first one that has the name wins.
 */
#include "rt/lazy_library.hpp"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace rt {

namespace {

[[noreturn]] void end_process(const std::string& what) {
    std::fprintf(stderr, "zembrask-relay-server: error while loading shared libraries: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(127);
}

}  // namespace

LazyLibraries::LazyLibraries(std::initializer_list<const char*> names, Scope scope)
    : names_(names), mode_(RTLD_NOW | (scope == Scope::global ? RTLD_GLOBAL : RTLD_LOCAL)) {}

Result<void> LazyLibraries::load() {
    if (loaded_.load(std::memory_order_acquire)) return {};
    std::lock_guard lk(m_);
    // The ones loaded by an earlier attempt stay loaded.
    while (handles_.size() < names_.size()) {
        // The number of handles is the index of the next name: with one of three open, a retry
        // starts at names_[1].
        void* handle = ::dlopen(names_[handles_.size()], mode_);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            return rt::fail(why != nullptr ? why : names_[handles_.size()]);
        }
        handles_.push_back(handle);
    }
    // Pairs with the acquire load above, so a thread that skips the mutex sees handles_ complete.
    loaded_.store(true, std::memory_order_release);
    return {};
}

void* LazyLibraries::symbol(const char* name) {
    if (auto r = load(); !r) end_process(r.error().message);
    for (void* handle : handles_)
        if (void* f = ::dlsym(handle, name)) return f;
    end_process(name);
}

}  // namespace rt
