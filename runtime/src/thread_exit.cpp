// Threads the interpreter ends while it finalizes.
//
// During finalization CPython 3.13 ends a thread that wants the interpreter
// lock back (a daemon thread returning from a blocking call made with the lock
// released) with pthread_exit, from the lock's own acquisition, holding no
// thread state.  glibc ends a thread by unwinding its stack (a forced unwind):
// the C++ frames on it would run their clean-ups (releasing the objects they
// hold, catch (...) handlers, a noexcept frame's std::terminate) without the
// lock, against an interpreter being torn down, and the process would die of
// SIGSEGV or abort.  Python 3.14 parks such a thread for good instead; this
// does the same for a thread whose unwinding reaches a frame of this
// package's native code.
//
// The unwinder asks a frame's personality routine what to do with the frame
// before anything of the frame runs, and every C++ frame with something to
// run (a destructor, a catch, a noexcept bound) has one.  Every shared object
// of the package (this runtime, nanobind's library, each module) is linked
// with --wrap=__gxx_personality_v0, so its C++ frames name the routine below,
// which sees each frame the unwinding is about to clean up and parks the
// thread at the first one when the unwinding is the interpreter's own.  It is
// part of the frames' unwind tables: nothing the thread does at run time (a
// longjmp, which drops the old-style clean-up handlers on glibc's list, a C
// library's own handler) takes it away, and it costs nothing until a thread
// is unwound.
//
// The thread is parked only when the unwinding is forced (pthread_exit,
// pthread_cancel: never a C++ exception), the interpreter is finalizing, and
// the thread holds no thread state: the unwinding the interpreter starts for a
// thread that wants the lock back.  Otherwise (pthread_exit or pthread_cancel
// of an application's own, a thread pool's or an embedding host's, outside
// finalization or while holding the lock) the routine does what the C++
// library's does.  A parked thread holds no lock of the interpreter's (it was
// waiting for the lock) and ends with the process.
//
// Linked into each shared object on its own (a static library, hidden): a
// frame names its own object's copy.
#include <Python.h>

#include <unwind.h>
#include <unistd.h>

namespace {
// Each call is an atomic or thread-local read, valid without a thread state
// and after finalization: the interpreter ends a thread that wants the lock
// back before its thread state is made current again.
[[gnu::cold, gnu::noinline]] void park_if_ended_by_finalization() noexcept {
    if (Py_IsFinalizing() && !PyThreadState_GetUnchecked())
        for (;;) pause();
}
} // namespace

extern "C" {
#if defined(__USING_SJLJ_EXCEPTIONS__)
// Not the routine C++ frames name with setjmp/longjmp exceptions: unguarded.
#elif defined(__ARM_EABI_UNWINDER__) || (defined(_UNWIND_ARM_EHABI) && _UNWIND_ARM_EHABI)
// ARM's own unwinding tables (GCC's and clang's unwind.h name them differently).
_Unwind_Reason_Code __real___gxx_personality_v0(_Unwind_State state, _Unwind_Control_Block *exc,
                                                _Unwind_Context *context);

[[gnu::visibility("hidden")]] _Unwind_Reason_Code __wrap___gxx_personality_v0(_Unwind_State state,
                                                                              _Unwind_Control_Block *exc,
                                                                              _Unwind_Context *context) {
    if (state & _US_FORCE_UNWIND) [[unlikely]]
        park_if_ended_by_finalization();
    return __real___gxx_personality_v0(state, exc, context);
}
#else
_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception *exc, _Unwind_Context *context);

[[gnu::visibility("hidden")]] _Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                                              _Unwind_Exception_Class exception_class,
                                                                              _Unwind_Exception *exc,
                                                                              _Unwind_Context *context) {
    if (actions & _UA_FORCE_UNWIND) [[unlikely]]
        park_if_ended_by_finalization();
    return __real___gxx_personality_v0(version, actions, exception_class, exc, context);
}
#endif
}
