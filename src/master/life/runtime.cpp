// The loss of the MPI daemon.
//
// Open MPI's processes are clients of a PMIx server in their daemon (for a
// session that started MPI itself, the orted it forked).  When that
// connection drops, PMIx raises an event, and the handler Open MPI registers
// for every event calls MPI_Abort: the R session ends with status 195 (-61,
// PMIX_ERR_LOST_CONNECTION, as an exit status) and no R error.  PMIx offers
// an event to handlers registered for its code before the catch-all ones,
// and a handler that reports the event as completed ends the chain, so Open
// MPI's never runs.  This process then lives on without a runtime: MPI
// calls that need the daemon (a spawn, a disconnect) fail, those between
// processes still return, and the workers, clients of the same daemon, are
// ended by their own handler.  The session refuses to use MPI from then on.
#include "master.h"
#include "runtime.h"

#include <atomic>

#if defined(VELK_HAVE_PMIX) && defined(OPEN_MPI)
#include <pmix.h>
#define VELK_WATCH_RUNTIME 1
#endif

namespace {
// Set from PMIx's progress thread, read by the session's thread: nothing
// else may be touched there (no R, no MPI).
std::atomic<bool> lost{false};
bool installed = false;
}  // namespace

#ifdef VELK_WATCH_RUNTIME
static void on_lost_connection(size_t, pmix_status_t, const pmix_proc_t *, pmix_info_t *, size_t,
                               pmix_info_t *, size_t, pmix_event_notification_cbfunc_fn_t cbfunc,
                               void *cbdata) {
  lost.store(true);
  // Reported as handled, the event goes no further: Open MPI's default
  // handler, which would abort this process, never sees it.
  if (cbfunc) cbfunc(PMIX_EVENT_ACTION_COMPLETE, nullptr, 0, nullptr, nullptr, cbdata);
}
#endif

void runtime_watch_install() {
  if (installed) return;
#ifdef VELK_WATCH_RUNTIME
  // Open MPI started the PMIx client: this library shares it.  An Open MPI
  // with a PMIx of its own inside leaves this copy uninitialized, and there
  // is nothing to ask.
  if (!PMIx_Initialized()) return;
  // (PMIx before version 4 names this loss otherwise; configure's probe
  // leaves such a PMIx out.)
  pmix_status_t codes[] = {PMIX_ERR_LOST_CONNECTION};
  pmix_info_t info;
  PMIX_INFO_LOAD(&info, PMIX_EVENT_HDLR_NAME, "Velk: MPI daemon lost", PMIX_STRING);
  // Without a callback the registration completes before the call returns
  // (a negative value is an error, any other the handler's reference).
  pmix_status_t rc = PMIx_Register_event_handler(codes, sizeof codes / sizeof codes[0], &info, 1,
                                                 on_lost_connection, nullptr, nullptr);
  PMIX_INFO_DESTRUCT(&info);
  installed = rc >= 0;
#endif
}

bool runtime_lost(const char **why) {
  if (!lost.load()) return false;
  if (why)
    *why = "the MPI runtime of this session is gone: the connection to its daemon (Open MPI's orted) "
           "was lost";
  return true;
}
