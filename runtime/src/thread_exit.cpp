// Threads the interpreter ends while it finalizes.
//
// During finalization CPython 3.13 ends a daemon thread that wants the
// interpreter lock back (the return of a blocking call made with the lock
// released) with pthread_exit.  glibc ends a thread by unwinding its stack:
// the C++ frames on it run their clean-ups (releasing the objects they hold,
// catch (...) handlers, a noexcept frame's std::terminate) without the lock,
// against an interpreter being torn down, and the process dies of SIGSEGV or
// abort.  Python 3.14 parks such a thread for good instead; this does the same
// for every thread that runs native code.
//
// glibc's forced unwind calls, at each frame and before that frame's own
// clean-ups run, the old-style clean-up handlers (_pthread_cleanup_push) whose
// buffer the frame left, judged by address against the thread's stack block.
// A buffer outside the stack block (heap memory; thread-local storage lies
// inside it, at its top) is left by the very first frame, so its handler runs
// before any frame of the thread is cleaned up.  Each thread pushes one such
// buffer at its first native call (GlobalsScope, the release of a coroutine's frame);
// its handler parks the thread when the interpreter is finalizing, and lets
// the unwinding go on otherwise (pthread_exit or pthread_cancel of the
// application's own).  A parked thread holds no lock of the interpreter's
// (it was waiting for the lock) and ends with the process.
#include "velk/rt.hpp"
#include "internal.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

// glibc's old-style handlers, declared by no header.  Bound to their first
// version, which every glibc has (in libpthread before 2.34, in libc since,
// where the same functions are also GLIBC_2.34): the default version would
// raise the glibc the package requires.  Weak: a C library without them
// leaves threads unguarded.
extern "C" {
[[gnu::weak]] void _pthread_cleanup_push(_pthread_cleanup_buffer *buffer, void (*routine)(void *), void *arg);
[[gnu::weak]] void _pthread_cleanup_pop(_pthread_cleanup_buffer *buffer, int execute);
}
__asm__(".symver _pthread_cleanup_push,_pthread_cleanup_push@GLIBC_2.2.5");
__asm__(".symver _pthread_cleanup_pop,_pthread_cleanup_pop@GLIBC_2.2.5");

namespace velk {

constinit thread_local bool detail::thread_exit_guarded = false;

namespace {
struct ExitGuard {
    _pthread_cleanup_buffer buffer;
    bool unwound; // its handler ran: glibc took it off the thread's list
};

// Runs (without the interpreter lock) when the thread is unwound by
// pthread_exit or pthread_cancel, before any of its frames is cleaned up.
void on_thread_unwound(void *arg) noexcept {
    // An atomic read of the runtime's state, valid without a thread state.
    if (Py_IsFinalizing())
        for (;;) pause();
    static_cast<ExitGuard *>(arg)->unwound = true;
}

void ignore(void *) noexcept {}

// The buffer on top of this thread's list of old-style handlers: a probe
// pushed and popped at once reads it (no other thread reads or changes it).
const _pthread_cleanup_buffer *top_handler() noexcept {
    _pthread_cleanup_buffer probe;
    _pthread_cleanup_push(&probe, ignore, nullptr);
    _pthread_cleanup_pop(&probe, 0);
    return probe.__prev;
}

// Takes the thread's buffer off the list and frees it when the thread ends
// (thread-local destructors run after a thread's start routine returns, and
// after an unwinding that was let go on).
struct ExitGuardOwner {
    ExitGuard *guard = nullptr;
    ~ExitGuardOwner() {
        if (!guard) return;
        if (!guard->unwound) {
            // Handlers are pushed and popped in nested order, so the
            // thread's own one, pushed outside any other, is on top at its
            // end.  Were it not (pushed inside another handler's region,
            // which popped past it, or under one never popped), it is left
            // allocated: the list may still name it.
            if (top_handler() != &guard->buffer) return;
            _pthread_cleanup_pop(&guard->buffer, 0);
        }
        std::free(guard);
        guard = nullptr;
    }
};
thread_local ExitGuardOwner exit_guard_owner;
} // namespace

void detail::guard_thread_exit() noexcept {
    thread_exit_guarded = true; // once per thread, whatever follows
    if (!_pthread_cleanup_push || !_pthread_cleanup_pop) return;
    // Heap memory: outside the thread's stack block, whatever the stack.
    auto *guard = static_cast<ExitGuard *>(std::calloc(1, sizeof(ExitGuard)));
    if (!guard) return; // the thread goes unguarded
    exit_guard_owner.guard = guard; // registers the owner's destructor for this thread
    _pthread_cleanup_push(&guard->buffer, on_thread_unwound, guard);
}

} // namespace velk
