// velk_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts: the
// programs an OpenSandbox Lite sandbox runs, as the text written into it.
// Their sources live in src/sandbox_programs/opensandbox_lite and are embedded
// at build time.
#include "velk/rt.hpp"
#include "velk_generated/opensandbox_lite_programs.hpp"

using namespace velk;

VELK_MODULE(opensandbox_lite_scripts,
            "Source text of the interpreter daemon and of the relay that OpenSandbox Lite installs "
            "in each sandbox.\n\n"
            "`DAEMON_SOURCE` is the interpreter daemon: one IPython shell serving cells on a Unix\n"
            "socket. `CLIENT_SOURCE` is the relay the sandbox's command service runs for every\n"
            "step of the host (launch, run a cell, settle after a timeout, ensure a daemon after\n"
            "its programs were written again). Both are Python\n"
            "programs, written into the sandbox when an `OpenSandboxLite` is created.") {
    // The interpreter daemon: one IPython shell serving cells on a Unix socket.
    set_global("DAEMON_SOURCE", nb::str(velk_embedded::kDaemonSource));
    // The relay run by the sandbox's command service for every host step.
    set_global("CLIENT_SOURCE", nb::str(velk_embedded::kRelaySource));
}
