// Threads ended by pthread_exit or pthread_cancel.
//
// glibc ends a thread by unwinding its stack (a forced unwind).  The
// interpreter's frames are C frames with nothing to run: a Python thread
// ended inside Python code (an application's pthread_cancel of a thread
// blocked in time.sleep, a pthread_exit through ctypes) ends without any
// clean-up, its Python frames and the objects they hold left as they were,
// the interpreter lock left as the thread had it.  The C++ frames of the
// package's own on such a thread (a bound function's call, a native
// coroutine's step, nanobind's dispatcher) would run their clean-ups
// instead: release the objects they hold and enter catch (...) handlers
// (which turn what they catch into a Python exception) without the lock the
// thread dropped below them, retake the lock in a guard that released it, or
// stop in a noexcept frame's std::terminate; the process would die of
// SIGSEGV or abort.
//
// The unwinder asks a frame's personality routine what to do with the frame
// before anything of the frame runs, and every C++ frame with something to
// run (a destructor, a catch, a noexcept bound) has one.  Every shared object
// of the package (this runtime, nanobind's library, each module) is linked
// with --wrap=__gxx_personality_v0, so its C++ frames name the routine below,
// which sees each frame the unwinding is about to clean up.  It is part of
// the frames' unwind tables: nothing the thread does at run time (a longjmp,
// which drops the old-style clean-up handlers on glibc's list, a C library's
// own handler) takes it away, and it costs nothing until a thread is unwound.
//
// At a forced unwinding (never a C++ exception) of:
//   * a thread holding no thread state while the interpreter finalizes: the
//     thread is parked at the first of the package's frames.  CPython 3.13
//     ends a thread that wants the interpreter lock back during finalization
//     (a daemon thread returning from a blocking call made with the lock
//     released) with pthread_exit, from the lock's own acquisition, holding
//     no thread state; Python 3.14 parks such a thread for good instead, and
//     so does this.  A parked thread holds no lock of the interpreter's (it
//     was waiting for the lock) and ends with the process.
//   * a thread Python runs on otherwise (its thread state current, or one of
//     its own kept for it while it dropped the lock below): the frame is
//     passed with nothing of it run, as the interpreter's own frames are, and
//     the thread ends as it would if the package's code were C.
//   * any other thread (native code holding no thread state, a foreign
//     pool's or an embedding host's): the routine does what the C++
//     library's does, and the frames' clean-ups run.
//
// Linked into each shared object on its own (a static library, hidden): a
// frame names its own object's copy.
#include <Python.h>

#include <unwind.h>
#include <unistd.h>

namespace {
// Whether a forced unwinding passes the frame with nothing of it run (else the
// C++ library's routine handles it); a thread ended by finalization is parked
// here.  Each read is an atomic or thread-local one, valid without the lock
// and after finalization: the interpreter ends a thread that wants the lock
// back before its thread state is made current again, and the thread state
// kept for a thread that dropped the lock is its gilstate's (bound when the
// thread state is made, for a thread of `threading` and one of
// PyGILState_Ensure alike).
[[gnu::cold, gnu::noinline]] bool passes_frames() noexcept {
    if (PyThreadState_GetUnchecked()) return true;
    if (Py_IsFinalizing())
        for (;;) pause();
    return PyGILState_GetThisThreadState() != nullptr;
}
} // namespace

extern "C" {
#if defined(__USING_SJLJ_EXCEPTIONS__)
// Not the routine C++ frames name with setjmp/longjmp exceptions: unguarded.
#elif defined(__ARM_EABI_UNWINDER__) || (defined(__arm__) && !defined(__ARM_DWARF_EH__) && !defined(__SEH__))
// ARM's own unwinding tables (GCC's unwind.h names them, clang's tells them by
// the same test).
_Unwind_Reason_Code __real___gxx_personality_v0(_Unwind_State state, _Unwind_Control_Block *exc,
                                                _Unwind_Context *context);
// With these tables the personality routine unwinds the frame it passes.
_Unwind_Reason_Code __gnu_unwind_frame(_Unwind_Control_Block *exc, _Unwind_Context *context);

[[gnu::visibility("hidden")]] _Unwind_Reason_Code __wrap___gxx_personality_v0(_Unwind_State state,
                                                                              _Unwind_Control_Block *exc,
                                                                              _Unwind_Context *context) {
    if ((state & _US_FORCE_UNWIND) && passes_frames()) [[unlikely]]
        return __gnu_unwind_frame(exc, context) == _URC_OK ? _URC_CONTINUE_UNWIND : _URC_FAILURE;
    return __real___gxx_personality_v0(state, exc, context);
}
#else
_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception *exc, _Unwind_Context *context);

[[gnu::visibility("hidden")]] _Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                                              _Unwind_Exception_Class exception_class,
                                                                              _Unwind_Exception *exc,
                                                                              _Unwind_Context *context) {
    if ((actions & _UA_FORCE_UNWIND) && passes_frames()) [[unlikely]]
        return _URC_CONTINUE_UNWIND;
    return __real___gxx_personality_v0(version, actions, exception_class, exc, context);
}
#endif
}
