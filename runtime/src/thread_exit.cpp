// Threads the interpreter ends while it finalizes.
//
// During finalization CPython 3.13 ends a thread that wants the interpreter
// lock back (a daemon thread returning from a blocking call made with the lock
// released) with pthread_exit, from the lock's own acquisition, holding no
// thread state.  glibc ends a thread by unwinding its stack: the C++ frames on
// it run their clean-ups (releasing the objects they hold, catch (...)
// handlers, a noexcept frame's std::terminate) without the lock, against an
// interpreter being torn down, and the process dies of SIGSEGV or abort.
// Python 3.14 parks such a thread for good instead; this does the same for a
// thread that is inside native code.
//
// glibc's forced unwind calls, at each frame and before that frame's own
// clean-ups run, the old-style clean-up handlers (_pthread_cleanup_push) whose
// buffer the frame left, judged by address against the thread's stack block.
// A buffer outside the stack block (heap memory; thread-local storage lies
// inside it, at its top) is left by the very first frame, so its handler runs
// before any frame of the thread is cleaned up.  A thread pushes one such
// buffer at its first entry into native code (NativeEntry: a native call, a
// coroutine's step, a module body, the release of a coroutine's frame) and
// checks at each outermost entry that it is still on top of the list: glibc's
// longjmp takes a buffer outside the stack off the list without running it
// (with every buffer under it), so one longjmp on the thread (a C library's
// error path) would otherwise remove it for good.
//
// The handler parks the thread only when the interpreter is finalizing, the
// thread is inside native code, and it holds no thread state: the unwinding
// the interpreter starts for a thread that wants the lock back.  Otherwise
// (pthread_exit or pthread_cancel of an application's own, a thread pool's
// or an embedding host's, outside native code or while holding the lock) the
// unwinding goes on.  A parked thread holds no lock of the interpreter's (it
// was waiting for the lock) and ends with the process.
#include "velk/rt.hpp"
#include "internal.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

// glibc's old-style handlers, declared by no header.  Bound to their first
// version on each machine (in libpthread before 2.34, in libc since, where the
// same functions are also GLIBC_2.34): the default version would raise the
// glibc the package requires.  Weak: a C library without them leaves threads
// unguarded, as does a machine not listed here.
#if defined(__GLIBC__)
#if defined(__x86_64__) && !defined(__ILP32__)
#define VELK_CLEANUP_VERSION "GLIBC_2.2.5"
#elif defined(__aarch64__) && !defined(__ILP32__)
#define VELK_CLEANUP_VERSION "GLIBC_2.17"
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VELK_CLEANUP_VERSION "GLIBC_2.17"
#elif defined(__s390x__)
#define VELK_CLEANUP_VERSION "GLIBC_2.2"
#elif defined(__i386__)
#define VELK_CLEANUP_VERSION "GLIBC_2.0"
#elif defined(__arm__) && defined(__ARM_EABI__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VELK_CLEANUP_VERSION "GLIBC_2.4"
#elif defined(__riscv) && __riscv_xlen == 64
#define VELK_CLEANUP_VERSION "GLIBC_2.27"
#endif
#endif

#ifdef VELK_CLEANUP_VERSION
extern "C" {
[[gnu::weak]] void _pthread_cleanup_push(_pthread_cleanup_buffer *buffer, void (*routine)(void *), void *arg);
[[gnu::weak]] void _pthread_cleanup_pop(_pthread_cleanup_buffer *buffer, int execute);
}
__asm__(".symver _pthread_cleanup_push,_pthread_cleanup_push@" VELK_CLEANUP_VERSION);
__asm__(".symver _pthread_cleanup_pop,_pthread_cleanup_pop@" VELK_CLEANUP_VERSION);
#endif

namespace velk {

constinit thread_local unsigned detail::native_depth = 0;

#ifdef VELK_CLEANUP_VERSION
namespace {
struct ExitGuard {
    _pthread_cleanup_buffer buffer;
    bool unwound; // its handler ran: glibc took it off the thread's list
};

// This thread's guard, once made (its owner below frees it).
[[gnu::tls_model("initial-exec")]] constinit thread_local ExitGuard *thread_guard = nullptr;

// Runs when the thread is unwound by pthread_exit or pthread_cancel, before
// any of its frames is cleaned up.  Each call it makes is an atomic or
// thread-local read, valid without a thread state and after finalization:
// the interpreter ends a thread that wants the lock back before the thread
// state is made current again.
void on_thread_unwound(void *arg) noexcept {
    if (detail::native_depth && Py_IsFinalizing() && !PyThreadState_GetUnchecked())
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
        const _pthread_cleanup_buffer *top = top_handler();
        if (top == &guard->buffer) {
            _pthread_cleanup_pop(&guard->buffer, 0);
        } else if (top && !guard->unwound) {
            // Another handler is on top (C code that pushed one and never
            // popped it, its frame gone): the list may still name the
            // guard under it, so it is left allocated.  Popping it would
            // drop what is above it.
            return;
        }
        // Off the list: popped just now, run by an unwinding, dropped by a
        // longjmp or popped past by a region it was pushed in.
        std::free(guard);
        guard = nullptr;
        thread_guard = nullptr;
    }
};
thread_local ExitGuardOwner exit_guard_owner;

[[gnu::cold, gnu::noinline]] void push_guard(ExitGuard *guard) noexcept {
    if (!guard) {
        if (!_pthread_cleanup_push || !_pthread_cleanup_pop) return;
        // Heap memory: outside the thread's stack block, whatever the stack.
        guard = static_cast<ExitGuard *>(std::calloc(1, sizeof(ExitGuard)));
        if (!guard) return; // unguarded until the next entry
        exit_guard_owner.guard = guard; // registers the owner's destructor for this thread
        thread_guard = guard;
    } else {
        // Under another handler (C code that pushed one and called into
        // Python before popping it): it stays where it is.  The handlers on
        // the list are those of regions still open, whose buffers live.
        for (const _pthread_cleanup_buffer *b = top_handler(); b; b = b->__prev)
            if (b == &guard->buffer) return;
    }
    guard->unwound = false;
    _pthread_cleanup_push(&guard->buffer, on_thread_unwound, guard);
}
} // namespace

void detail::keep_thread_exit_guard() noexcept {
    ExitGuard *guard = thread_guard;
    if (guard && top_handler() == &guard->buffer) [[likely]] return;
    push_guard(guard);
}
#else
void detail::keep_thread_exit_guard() noexcept {}
#endif

} // namespace velk
