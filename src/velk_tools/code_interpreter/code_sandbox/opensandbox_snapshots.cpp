// velk_tools.code_interpreter.code_sandbox.opensandbox_snapshots: resolving
// OpenSandbox snapshot names.  The server addresses snapshots by generated
// ids and keeps no name unique, so a name is resolved by paging through the
// snapshot list, matching names exactly on the client and taking the newest.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// The sort key of a match: its creation time.
object created_at_key(Params<"info"> &a) { return a["info"_p].attr("created_at"); }

// list_snapshots_named(manager, name, *, ready_only, page_size=100)
object list_snapshots_named(Params<"manager: 'Any', name: str, *, ready_only: bool, "
                                   "page_size: int = @SNAPSHOT_LIST_PAGE_SIZE -> 'list[Any]'"> &a) {
    const object &manager = a["manager"_p], &name = a["name"_p], &ready_only = a["ready_only"_p],
                 &page_size = a["page_size"_p];
    // Without ready_only, states stays None, so the filter is built with states=None; with it,
    // states is a one-element list holding SNAPSHOT_READY_STATE.
    object states = nb::none();
    if (truthy(ready_only)) {
        nb::list only;
        only.append(g("SNAPSHOT_READY_STATE"));
        states = only;
    }
    nb::list matches;
    try {
        // Pages are counted from 1, and the counter goes up by one for each listing that reports a
        // next page.
        long page = 1;
        while (true) {
            object filter = g("SnapshotFilter")("states"_a = states, "page_size"_a = page_size,
                                                "page"_a = nb::int_(page));
            object listing = manager.attr("list_snapshots")(filter);
            // A listing whose snapshot_infos is missing or empty adds no matches, but its
            // pagination is still read to decide whether to go on.
            object infos = getattr_or_none(listing, "snapshot_infos");
            if (truthy(infos)) {
                for_each(infos, [&](handle info) {
                    object info_name = info.attr("name");
                    // The whole name must be equal, so a search for "base" does not pick up
                    // "base-2" or "Base".
                    if (info_name.equal(name)) matches.append(info);
                });
            }
            object pagination = getattr_or_none(listing, "pagination");
            // A listing without pagination counts as the last page, just like one whose
            // has_next_page is falsy.
            if (pagination.is_none() || !truthy(pagination.attr("has_next_page"))) break;
            ++page;
        }
    } catch (nb::python_error &e) {
        // An error on any page, including a later one, drops the matches already gathered, so the
        // caller cannot tell a failed scan from a name with no snapshots.
        object err = except_exception();
        g("logger").attr("warning")(
            nb::str("OpenSandbox snapshot lookup failed for {!r}: {}").attr("format")(name, err));
        return nb::list();
    }
    // Stable sort, newest first: equal creation times keep scan order.
    object key = fn("_created_at", created_at_key);
    // reverse=True still keeps equal keys in their original order; for example, scanned A(3),
    // B(1), C(3) come out as A, C, B.
    return g("sorted")(matches, "key"_a = key, "reverse"_a = true);
}

// Close a manager made for one lookup; a failing close changes nothing.
void close_quietly(handle manager) {
    try {
        // Only Python errors are caught here; they are logged at debug level and swallowed so they
        // do not hide the lookup's own outcome.
        manager.attr("close")();
    } catch (nb::python_error &e) {
        except_exception();
        g("logger").attr("debug")(nb::str("Closing an OpenSandbox manager failed: {}").attr("format")(exc_of(e)));
    }
}

// newest_ready_snapshot_id(name, *, connection_config, page_size=100)
object newest_ready_snapshot_id(Params<"name: str, *, connection_config: 'Any', "
                                       "page_size: int = @SNAPSHOT_LIST_PAGE_SIZE -> str | None"> &a) {
    const object &name = a["name"_p], &connection_config = a["connection_config"_p], &page_size = a["page_size"_p];
    // Each call builds its own manager from connection_config, and it is closed below on every
    // path.
    object manager = g("SandboxManagerSync").attr("create")("connection_config"_a = connection_config);
    object found;
    object err;
    try {
        // The function is looked up as a module global at call time, so whatever is bound to that
        // name then is what runs; it is always asked for ready snapshots only.
        found = g("list_snapshots_named")(manager, name, "ready_only"_a = true, "page_size"_a = page_size);
    } catch (...) {
        // Any exception is held rather than raised at once, so that the manager can be closed
        // before it propagates.
        err = capture_exception();
    }
    close_quietly(manager);
    // Rethrowing only after close_quietly means a failing lookup still releases its manager.
    if (err) rethrow(err);
    // An empty list, whether from no match or from a failed scan, gives None.
    if (!truthy(found)) return nb::none();
    // Index 0 is the newest match because of the descending sort, and the first one scanned when
    // creation times tie.
    return found[nb::int_(0)].attr("id");
}

} // namespace

VELK_MODULE(opensandbox_snapshots,
            "Resolution of OpenSandbox snapshot names to snapshots.\n\n"
            "The server addresses snapshots by generated ids and keeps no name unique, so a name is\n"
            "resolved by paging through the snapshot list, matching names exactly on the client and\n"
            "taking the newest. `list_snapshots_named` lists the matches of a name (newest first)\n"
            "with a caller's manager; `newest_ready_snapshot_id` gives the id a sandbox created from\n"
            "that name starts from. Both are synchronous (the SDK's synchronous manager): run them\n"
            "in a worker thread from asynchronous code.") {
    from_import("velk_tools.code_interpreter.redaction", {"get_redacting_logger"});
    optional_imports({"opensandbox.config.connection_sync", "opensandbox.models.sandboxes", "opensandbox.sync.manager"},
                     "opensandbox is required for OpenSandbox snapshot lookup. "
                     "Install it with: pip install 'velk-tools[opensandbox]'",
                     [] {
                         from_import("opensandbox.config.connection_sync", {"ConnectionConfigSync"});
                         from_import("opensandbox.models.sandboxes", {"SnapshotFilter", "SnapshotInfo"});
                         from_import("opensandbox.sync.manager", {"SandboxManagerSync"});
                     });
    // The logger comes from the redaction module and is named after this module, so the warnings
    // and debug messages above go through it.
    set_global("logger", g("get_redacting_logger")(g("__name__")));
    set_global("SNAPSHOT_READY_STATE", nb::str("Ready"));
    set_global("SNAPSHOT_FAILED_STATE", nb::str("Failed"));
    // This value is the page_size default of both functions, through @SNAPSHOT_LIST_PAGE_SIZE in
    // their signatures.
    set_global("SNAPSHOT_LIST_PAGE_SIZE", nb::int_(100));

    def("list_snapshots_named", list_snapshots_named,
        "Every snapshot named exactly `name`, newest first.\n\n"
        "Pages through the server's snapshot list (only \"Ready\" ones when `ready_only`)\n"
        "and matches names on the client. A failed scan is logged and gives an empty list.\n"
        "The manager belongs to the caller.");
    def("newest_ready_snapshot_id", newest_ready_snapshot_id,
        "The id of the newest \"Ready\" snapshot named `name`, or None.\n\n"
        "Uses a manager of its own for the lookup and closes it afterwards.");
}
