// velk_tools.code_interpreter.code_sandbox.opensandbox_snapshots: resolving
// OpenSandbox snapshot names.  The server addresses snapshots by generated
// ids and keeps no name unique, so a name is resolved by paging through the
// snapshot list, matching names exactly on the client and taking the newest.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// The sort key of a match: its creation time.
object created_at_key(Args &a) { return a[0].attr("created_at"); }

// list_snapshots_named(manager, name, *, ready_only, page_size=100)
object list_snapshots_named(Args &a) {
    object manager = a[0], name = a[1], ready_only = a[2], page_size = a[3];
    object states = nb::none();
    if (truthy(ready_only)) {
        nb::list only;
        only.append(g("SNAPSHOT_READY_STATE"));
        states = only;
    }
    nb::list matches;
    try {
        long page = 1;
        while (true) {
            object filter = g("SnapshotFilter")("states"_a = states, "page_size"_a = page_size,
                                                "page"_a = nb::int_(page));
            object listing = manager.attr("list_snapshots")(filter);
            object infos = g("getattr")(listing, "snapshot_infos", nb::none());
            if (truthy(infos)) {
                for (handle info : infos) {
                    object info_name = info.attr("name");
                    if (info_name.equal(name)) matches.append(info);
                }
            }
            object pagination = g("getattr")(listing, "pagination", nb::none());
            if (pagination.is_none() || !truthy(pagination.attr("has_next_page"))) break;
            ++page;
        }
    } catch (nb::python_error &e) {
        object err = except_exception();
        g("logger").attr("warning")(
            nb::str("OpenSandbox snapshot lookup failed for {!r}: {}").attr("format")(name, err));
        return nb::list();
    }
    // Stable sort, newest first: equal creation times keep scan order.
    object key = fn("_created_at", "info", created_at_key);
    return g("sorted")(matches, "key"_a = key, "reverse"_a = true);
}

// Close a manager made for one lookup; a failing close changes nothing.
void close_quietly(handle manager) {
    try {
        manager.attr("close")();
    } catch (nb::python_error &e) {
        except_exception();
        g("logger").attr("debug")(nb::str("Closing an OpenSandbox manager failed: {}").attr("format")(exc_of(e)));
    }
}

// newest_ready_snapshot_id(name, *, connection_config, page_size=100)
object newest_ready_snapshot_id(Args &a) {
    object name = a[0], connection_config = a[1], page_size = a[2];
    object manager = g("SandboxManagerSync").attr("create")("connection_config"_a = connection_config);
    object found;
    object err;
    try {
        found = g("list_snapshots_named")(manager, name, "ready_only"_a = true, "page_size"_a = page_size);
    } catch (...) {
        err = capture_exception();
    }
    close_quietly(manager);
    if (err) rethrow(err);
    if (!truthy(found)) return nb::none();
    return found[nb::int_(0)].attr("id");
}

} // namespace

VELK_MODULE(opensandbox_snapshots, "Resolution of OpenSandbox snapshot names to snapshots.") {
    from_import("velk_tools.code_interpreter.redaction", {"get_redacting_logger"});
    try {
        from_import("opensandbox.config.connection_sync", {"ConnectionConfigSync"});
        from_import("opensandbox.models.sandboxes", {"SnapshotFilter", "SnapshotInfo"});
        from_import("opensandbox.sync.manager", {"SandboxManagerSync"});
    } catch (nb::python_error &e) {
        if (!matches(e.value(), PyExc_ImportError)) throw;
        object cause = exc_of(e);
        raise_from(g("ImportError")("opensandbox is required for OpenSandbox snapshot lookup. "
                                    "Install it with: pip install 'velk-tools[opensandbox]'"),
                   cause);
    }
    set_global("logger", g("get_redacting_logger")(g("__name__")));
    set_global("SNAPSHOT_READY_STATE", nb::str("Ready"));
    set_global("SNAPSHOT_FAILED_STATE", nb::str("Failed"));
    set_global("SNAPSHOT_LIST_PAGE_SIZE", nb::int_(100));

    def("list_snapshots_named", "manager: 'Any', name: str, *, ready_only: bool, "
                                "page_size: int = @SNAPSHOT_LIST_PAGE_SIZE -> 'list[Any]'",
        list_snapshots_named,
        "Every snapshot named exactly `name`, newest first.\n\n"
        "Pages through the server's snapshot list (only \"Ready\" ones when `ready_only`)\n"
        "and matches names on the client. A failed scan is logged and gives an empty list.\n"
        "The manager belongs to the caller.");
    def("newest_ready_snapshot_id", "name: str, *, connection_config: 'Any', "
                                    "page_size: int = @SNAPSHOT_LIST_PAGE_SIZE -> str | None",
        newest_ready_snapshot_id,
        "The id of the newest \"Ready\" snapshot named `name`, or None.\n\n"
        "Uses a manager of its own for the lookup and closes it afterwards.");
}
