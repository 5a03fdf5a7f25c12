// A program's clocks moved as a test says, without touching the machine's:
// loaded with LD_PRELOAD, it adds to what clock_gettime reports for
// CLOCK_MONOTONIC and CLOCK_BOOTTIME the milliseconds written in the file
// that QB_CLOCK_JUMP_FILE names ("<monotonic> <boottime>", read again on
// every call), and moves the deadlines of waits on CLOCK_MONOTONIC to match.
//
// A suspend as the program sees it: the test stops the program (SIGSTOP),
// and before it lets it go on (SIGCONT) takes the time it stood from the
// monotonic clock and adds the length of the suspend less that time to the
// boot-time clock. The monotonic clock then stands still across the
// suspend, as it does on a laptop that sleeps, and the boot-time clock
// counts it. Adding the same to both is a machine that stayed awake while
// the time passed. The time of day and every other clock are left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int jumpFile(void) {
  static int fd = -2;
  int seen = __atomic_load_n(&fd, __ATOMIC_ACQUIRE);
  if (seen != -2) return seen;
  const char* path = getenv("QB_CLOCK_JUMP_FILE");
  int opened = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  int expected = -2;
  if (!__atomic_compare_exchange_n(&fd, &expected, opened, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    if (opened >= 0) close(opened);
    return expected;
  }
  return opened;
}

// The milliseconds to add to clock, 0 when the file says nothing of it.
static long long jumpOf(clockid_t clock) {
  const int fd = jumpFile();
  if (fd < 0 || (clock != CLOCK_MONOTONIC && clock != CLOCK_BOOTTIME)) return 0;
  char text[64];
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  long long monotonic = 0, boottime = 0;
  if (sscanf(text, "%lld %lld", &monotonic, &boottime) != 2) return 0;
  return clock == CLOCK_MONOTONIC ? monotonic : boottime;
}

static void shift(struct timespec* ts, long long ms) {
  long long ns = ts->tv_nsec + (ms % 1000) * 1000000LL;
  ts->tv_sec += ms / 1000 + ns / 1000000000LL;
  ns %= 1000000000LL;
  if (ns < 0) {
    ns += 1000000000LL;
    ts->tv_sec -= 1;
  }
  ts->tv_nsec = ns;
}

static void* next(const char* name, void** cached) {
  void* fn = __atomic_load_n(cached, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n(cached, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
  static void* real = NULL;
  int (*fn)(clockid_t, struct timespec*) = next("clock_gettime", &real);
  const int rc = fn(clock, ts);
  if (rc == 0) shift(ts, jumpOf(clock));
  return rc;
}

// A deadline on the program's monotonic clock, taken back to the system's.
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* abstime) {
  static void* real = NULL;
  int (*fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*) =
      next("pthread_cond_clockwait", &real);
  struct timespec system = *abstime;
  shift(&system, -jumpOf(clock));
  return fn(cond, mutex, clock, &system);
}
