// Times a program from its start to its icon drawn in the system tray of the
// X display (DISPLAY; a tray such as trayer must run there).
//
//   qb-tray-watch [--idle-ms N] [--timeout-ms N] <program> [arguments...]
//
// Starts the program (its output goes to /dev/null), and watches the
// display until a window of that process (by _NET_WM_PID) is docked in the
// tray, shown, and drawn (more than one colour in it). Then, after the idle
// time (default 0), reads its resident memory, ends it (SIGTERM, SIGKILL
// after 10 s) and prints
//   tray_ms=<start to drawn icon> rss_kib=<resident memory after the idle time>
// Exits 1 with a message when there is no tray, or the program ends or
// shows no icon within the time-out (default 60 s).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

double nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Windows come and go while they are looked at: a request about one that
// is gone fails, and that is no reason to end.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

long windowPid(Display* display, Window window, Atom pidAtom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32 && count == 1) {
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

// Whether the window shows more than one colour: something was drawn on
// its plain background.
bool drawn(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable ||
      attributes.width < 2 || attributes.height < 2) {
    return false;
  }
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool more = false;
  for (int y = 0; y < attributes.height && !more; ++y) {
    for (int x = 0; x < attributes.width && !more; ++x) more = XGetPixel(image, x, y) != first;
  }
  XDestroyImage(image);
  return more;
}

// A window of the process that the tray took in (its parent is no longer
// the root) and that shows its icon.
bool iconShown(Display* display, Window window, Window root, Atom pidAtom, long pid) {
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) return false;
  std::vector<Window> below(children, children + count);
  if (children) XFree(children);
  if (window != root && parent != root && windowPid(display, window, pidAtom) == pid &&
      drawn(display, window)) {
    return true;
  }
  for (Window child : below) {
    if (iconShown(display, child, root, pidAtom, pid)) return true;
  }
  return false;
}

long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void end(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int usage() {
  std::fprintf(stderr,
               "usage: qb-tray-watch [--idle-ms N] [--timeout-ms N] <program> [arguments...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: qb-tray-watch [--idle-ms N] [--timeout-ms N] <program> [arguments...]\n");
    return 0;
  }
  int idleMs = 0;
  int timeoutMs = 60000;
  int at = 1;
  for (; at + 1 < argc && std::strncmp(argv[at], "--", 2) == 0; at += 2) {
    char* rest = nullptr;
    const long value = std::strtol(argv[at + 1], &rest, 10);
    if (!rest || *rest || value < 0 || value > 3600000) return usage();
    if (std::strcmp(argv[at], "--idle-ms") == 0) {
      idleMs = static_cast<int>(value);
    } else if (std::strcmp(argv[at], "--timeout-ms") == 0) {
      timeoutMs = static_cast<int>(value);
    } else {
      return usage();
    }
  }
  if (at >= argc) return usage();

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "qb-tray-watch: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignoreErrors);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  if (XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) == None) {
    std::fprintf(stderr, "qb-tray-watch: no system tray runs on this display\n");
    return 1;
  }
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  const Window root = DefaultRootWindow(display);

  const double started = nowMs();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("qb-tray-watch: fork");
    return 1;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(argv[at], argv + at);
    _exit(127);
  }

  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "qb-tray-watch: %s ended before its icon was shown\n", argv[at]);
      return 1;
    }
    if (iconShown(display, root, root, pidAtom, pid)) break;
    if (nowMs() - started > timeoutMs) {
      std::fprintf(stderr, "qb-tray-watch: no icon of %s in the tray after %d ms\n", argv[at],
                   timeoutMs);
      end(pid);
      return 1;
    }
    usleep(2000);
  }
  const double shown = nowMs() - started;
  if (idleMs > 0) usleep(static_cast<useconds_t>(idleMs) * 1000);
  const long rss = residentKib(pid);
  end(pid);
  XCloseDisplay(display);
  std::printf("tray_ms=%.1f rss_kib=%ld\n", shown, rss);
  return 0;
}
