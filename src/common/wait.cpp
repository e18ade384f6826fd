// Waiting: the one polling loop of the system, with the master's periodic
// check, the spin, the back-off and the block in the kernel between
// commands.
#include "velk.h"
#include "platform.h"

WaitSettings velk_wait_settings = {200000, 1000};
WaitCheck velk_wait_check = nullptr;
WaitBlock velk_wait_block = nullptr;
HeaderHook velk_header_hook = nullptr;
HeaderSeen velk_header_seen = nullptr;

static constexpr int TESTS_BEFORE_BLOCK = 8;

MPI_Request *request_array(int n) {
  if (n <= 0) return nullptr;
  MPI_Request *r = (MPI_Request *)R_alloc((size_t)n, sizeof(MPI_Request));
  for (int i = 0; i < n; i++) r[i] = MPI_REQUEST_NULL;
  return r;
}

// Requests left pending when a wait is abandoned would write into memory that R
// may reuse; cancel them before the error leaves.
static void abandon(int n, MPI_Request *reqs) {
  for (int i = 0; i < n; i++) {
    if (reqs[i] == MPI_REQUEST_NULL) continue;
    MPI_Cancel(&reqs[i]);
    MPI_Request_free(&reqs[i]);
  }
}

// The one polling loop of the system.  `ready` tests whatever is awaited;
// between tests the master's check runs every check interval, and an idle
// wait spins (yielding) for spin_ns before it sleeps with a doubling back-off
// bounded by max_sleep_us (ten times that after the first second), and
// blocks in the kernel after IDLE_BLOCK_NS where a doorbell is installed.  On a
// failed check, `give_up` releases what the caller posted before the error
// leaves.
// The check's clock is shared by all waits: an operation made of many short
// waits (other workers keep answering) must still look every interval.
static int64_t next_check_ns = 0;

void velk_wait_check_soon() { next_check_ns = 0; }

// The check's verdict outlives the error that carries it: a wait inside a
// guarded step (the read of a streamed answer) ends in the guard, which
// must not take the check's error for one of R's.
static char gave_up_text[1024];
static bool gave_up = false;

void velk_wait_gave_up_clear() { gave_up = false; }

const char *velk_wait_gave_up() { return gave_up ? gave_up_text : nullptr; }

template <typename GiveUp>
static void run_check_when_due(int64_t now, GiveUp give_up) {
  if (!velk_wait_check || now < next_check_ns) return;
  next_check_ns = now + CHECK_INTERVAL_NS;
  char msg[1024];
  msg[0] = '\0';
  if (velk_wait_check(msg, sizeof msg) != 0) {
    give_up();
    velk_format(gave_up_text, sizeof gave_up_text, "%s", msg);
    gave_up = true;
    Rf_error("%s", msg);
  }
}

template <typename Ready, typename GiveUp>
static void poll_until(Ready ready, WaitKind kind, GiveUp give_up) {
  int64_t start = plat_now_ns();
  run_check_when_due(start, give_up);
  if (ready()) return;
  int64_t sleep_us = 0;
  int64_t block_after = IDLE_BLOCK_NS;
  bool blocked_in_vain = false;
  for (;;) {
    if (ready()) return;
    int64_t now = plat_now_ns();
    run_check_when_due(now, give_up);
    if (kind == WAIT_DATA) continue;
    if (now - start < velk_wait_settings.spin_ns) {
      // With more processes than cores (the usual oversubscribed set-up) the
      // peer we wait for may need this very core.
      plat_yield();
      continue;
    }
    if (velk_wait_block && now - start >= block_after) {
      // MPI tests what it was asked about before it makes progress: a
      // message that came in during the last sleep is taken in by the test
      // that reports nothing, and shows only at the next one.  Asleep in the
      // kernel, nothing would ask again.  A few more tests cost some
      // microseconds (oversubscribed, MPI yields the core in each), so a
      // wait that has just blocked in vain, which nothing sent to since,
      // blocks again at once: that is an idle worker's every second.
      if (!blocked_in_vain)
        for (int i = 0; i < TESTS_BEFORE_BLOCK; i++)
          if (ready()) return;
      // Rung: the message is on its way; poll for it as at the start.
      blocked_in_vain = !velk_wait_block();
      if (!blocked_in_vain) {
        start = plat_now_ns();
        sleep_us = 0;
        block_after = RUNG_BLOCK_NS;
      }
      continue;
    }
    // After a second of waiting nothing is urgent any more: a tenfold bound
    // keeps a long-idle process near zero CPU.
    int64_t bound = velk_wait_settings.max_sleep_us * (now - start > 1000000000LL ? 10 : 1);
    // A rung wait whose message is late is waiting on workers that pass a
    // broadcast on, or on a ring whose count it misread (mod 256, after a
    // long run of headers with no pause): its sleeps grow with the wait, so
    // that it costs tens of wake-ups, not thousands, and a message that does
    // come late waits at most an eighth longer.
    if (block_after == RUNG_BLOCK_NS && (now - start) / 8000 > bound) bound = (now - start) / 8000;
    sleep_us = sleep_us == 0 ? 1 : sleep_us * 2;
    if (sleep_us > bound) sleep_us = bound;
    plat_sleep_us(sleep_us);
  }
}

void velk_wait(int n, MPI_Request *reqs, WaitKind kind) {
  if (n <= 0) return;
  poll_until(
      [&] {
        int done = 0;
        _M(MPI_Testall(n, reqs, &done, MPI_STATUSES_IGNORE));
        return done != 0;
      },
      kind, [&] { abandon(n, reqs); });
}

void velk_poll(bool (*ready)(void *), void *data, WaitKind kind, int n, MPI_Request *reqs) {
  poll_until([&] { return ready(data); }, kind, [&] { abandon(n, reqs); });
}
