// Native side of the await benchmark.
#include "velk/rt.hpp"

using namespace velk;

namespace {
// A C++ coroutine that finishes at once with None, so that await_native measures only the cost of
// awaiting another Coro.
Coro leaf_impl() { co_return nb::none(); }
} // namespace

VELK_MODULE(_velk_bench_mod, "Await benchmark helpers.") {
    def_async("leaf", "", [](Args) -> Coro { co_return nb::none(); });
    def_async("await_py", "fn, n", [](Args a) -> Coro {
        long n = nb::cast<long>(a[1]);
        object fn = a.get(0);
        // Each call's result is awaited as a Python awaitable; with n zero or negative nothing is
        // awaited.
        for (long i = 0; i < n; i++) co_await fn();
        co_return nb::none();
    });
    def_async("await_native", "n", [](Args a) -> Coro {
        long n = nb::cast<long>(a[0]);
        // The Coro is awaited directly, as a child frame, with no Python coroutine object made.
        for (long i = 0; i < n; i++) co_await leaf_impl();
        co_return nb::none();
    });
}
