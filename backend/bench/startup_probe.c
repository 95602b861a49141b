// Start-up probe: runs one program on the X display of $DISPLAY and reports, in milliseconds
// from the fork, its first line on standard output, the MapNotify of its window and the first
// frame drawn into it (the first damage after which the window is no longer one flat colour),
// then the PSS and RSS of its whole process tree at a given time after the start. With
// --hotkey N it then presses Super+grave through XTest N times to hide the window and N times
// to show it again, timing each show to MapNotify and to drawn. With --idle S it counts, over S
// seconds of the shown window left alone, the processor time and the context switches of every
// thread of the tree and the damage reports of the window (each one a redraw); --idle-unfocused
// then gives the input focus to the root window, so the window stays shown but inactive (no
// caret), and counts the same again; --idle-hidden then hides the window through the hot key and
// counts the same hidden.
//
//   startup_probe [--title TEXT] [--sample-after S] [--hotkey N] [--idle S [--idle-unfocused]
//                 [--idle-hidden]] [--log FILE] -- program args...
//
// Output, one figure a line: "first_line_ms 12.3", "map_ms ...", "drawn_ms ...", "pss_kb ...",
// "rss_kb ...", "process <pid> <name> <pss_kb> <rss_kb>", "hotkey_map_ms ...", "hotkey_drawn_ms ...",
// and per idle window ("shown", "unfocused", "hidden"): "idle_<state>_cpu_s ...",
// "idle_<state>_ctxt ...", "idle_<state>_damage ...", "thread <state> <process> <thread> <cpu_s>
// <ctxt>" (names without spaces); "idle_shown_focused 1" when the window had the input focus as
// its shown window began, else 0.
// --log writes every line of the program's standard output prefixed by its time (the line's own
// time stamp where it starts with one, else the time it was read).

#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static double wall_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// "2026-12-16T05:51:19.963606Z ..." as ms since the epoch, or -1. A pipe's output comes in
// blocks, so the line's own time says when it was written, not the time it was read.
static double line_time(const char* line) {
  struct tm tm = {0};
  const char* rest = strptime(line, "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == NULL) return -1;
  double fraction = 0;
  if (*rest == '.') {
    double scale = 0.1;
    for (++rest; isdigit((unsigned char)*rest); ++rest, scale /= 10) fraction += (*rest - '0') * scale;
  }
  if (*rest != 'Z') return -1;
  return (double)timegm(&tm) * 1e3 + fraction * 1e3;
}

// A request on a window that went away meanwhile fails; that is no reason to stop.
static int ignore_x_error(Display* dpy, XErrorEvent* error) {
  (void)dpy;
  (void)error;
  return 0;
}

static _Noreturn void die(const char* what) {
  fprintf(stderr, "startup_probe: %s\n", what);
  exit(2);
}

struct probe {
  Display* dpy;
  Window root;
  int damage_event;
  const char* title;  // substring of the window's name; "" takes the first sizeable window
  pid_t child;
  int out_fd;  // the program's standard output, -1 once closed
  FILE* log;
  double start;
  double start_wall;  // CLOCK_REALTIME at the fork, in ms: log lines carry wall-clock times
  char line[8192];
  size_t line_len;
  double first_line;
  Window window;
  Damage damage;
  bool mapped;
  bool drawn;
  double map_at;
  double drawn_at;
  long damage_reports;  // DamageNotify events of the window
};

static bool window_name_matches(struct probe* p, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(p->dpy, w, &attrs) || attrs.class == InputOnly) return false;
  if (p->title[0] == '\0') return attrs.width > 1 && attrs.height > 1;
  bool match = false;
  Atom utf8 = XInternAtom(p->dpy, "UTF8_STRING", False);
  Atom net_name = XInternAtom(p->dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, rest;
  unsigned char* data = NULL;
  if (XGetWindowProperty(p->dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &rest, &data) ==
          Success &&
      data != NULL) {
    match = strstr((const char*)data, p->title) != NULL;
    XFree(data);
    if (match) return true;
  }
  char* name = NULL;
  if (XFetchName(p->dpy, w, &name) && name != NULL) {
    match = strstr(name, p->title) != NULL;
    XFree(name);
  }
  return match;
}

// A window shows something once its pixels are not all alike.
static bool window_has_content(struct probe* p) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(p->dpy, p->window, &attrs) || attrs.map_state != IsViewable) return false;
  // GetImage wants a rectangle that is on the screen: the part of the window that is.
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(p->dpy, p->window, p->root, 0, 0, &x, &y, &child);
  const int left = x < 0 ? -x : 0, top = y < 0 ? -y : 0;
  int width = attrs.width - left, height = attrs.height - top;
  const int screen_w = WidthOfScreen(attrs.screen), screen_h = HeightOfScreen(attrs.screen);
  if (x + attrs.width > screen_w) width -= x + attrs.width - screen_w;
  if (y + attrs.height > screen_h) height -= y + attrs.height - screen_h;
  if (width <= 0 || height <= 0) return false;
  XImage* image = XGetImage(p->dpy, p->window, left, top, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (image == NULL) return false;  // unmapped meanwhile: the error handler let it pass
  bool content = false;
  const unsigned long first = XGetPixel(image, 0, 0);
  for (int y = 0; y < image->height && !content; y += 2) {
    for (int x = 0; x < image->width; x += 2) {
      if (XGetPixel(image, x, y) != first) {
        content = true;
        break;
      }
    }
  }
  XDestroyImage(image);
  return content;
}

static void read_output(struct probe* p) {
  char buf[4096];
  const ssize_t n = read(p->out_fd, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    close(p->out_fd);
    p->out_fd = -1;
    return;
  }
  const double read_at = now_ms() - p->start;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] != '\n') {
      if (p->line_len + 1 < sizeof p->line) p->line[p->line_len++] = buf[i];
      continue;
    }
    p->line[p->line_len] = '\0';
    const double written = line_time(p->line);
    const double at = written >= 0 ? written - p->start_wall : read_at;
    if (p->first_line < 0) p->first_line = at;
    if (p->log != NULL) fprintf(p->log, "%9.1f %s\n", at, p->line);
    p->line_len = 0;
  }
}

static void handle_event(struct probe* p, XEvent* ev) {
  const double at = now_ms() - p->start;
  if (ev->type == MapNotify) {
    const Window w = ev->xmap.window;
    if (p->window == None && ev->xmap.event == p->root && window_name_matches(p, w)) {
      p->window = w;
      p->damage = XDamageCreate(p->dpy, w, XDamageReportNonEmpty);
    }
    if (w == p->window) {
      p->mapped = true;
      p->map_at = at;
    }
  } else if (ev->type == UnmapNotify) {
    if (ev->xunmap.window == p->window) p->mapped = false;
  } else if (ev->type == p->damage_event + XDamageNotify) {
    XDamageNotifyEvent* damage = (XDamageNotifyEvent*)ev;
    if (damage->damage != p->damage) return;
    ++p->damage_reports;
    XDamageSubtract(p->dpy, p->damage, None, None);
    if (p->mapped && !p->drawn && window_has_content(p)) {
      p->drawn = true;
      p->drawn_at = at;
    }
  }
}

// Waits for X events and the program's output until `done` holds or `limit_ms` (from start) passes.
static bool pump(struct probe* p, bool (*done)(struct probe*), double limit_ms) {
  const int xfd = ConnectionNumber(p->dpy);
  for (;;) {
    while (XPending(p->dpy) > 0) {
      XEvent ev;
      XNextEvent(p->dpy, &ev);
      handle_event(p, &ev);
    }
    if (done != NULL && done(p)) return true;
    const double left = limit_ms - (now_ms() - p->start);
    if (left <= 0) return false;
    struct pollfd fds[2] = {{xfd, POLLIN, 0}, {p->out_fd, POLLIN, 0}};
    const int n = poll(fds, p->out_fd >= 0 ? 2 : 1, left > 1000 ? 1000 : (int)left + 1);
    if (n < 0 && errno != EINTR) die("poll failed");
    if (p->out_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) read_output(p);
  }
}

static bool is_drawn(struct probe* p) { return p->drawn; }
static bool is_unmapped(struct probe* p) { return !p->mapped; }

struct proc_info {
  pid_t pid;
  pid_t ppid;
  char name[64];
};

// Reads a /proc stat file ("pid (name) state ...", where the name may hold spaces and
// parentheses) into `buf`; copies the name with its spaces as '_' and returns the fields after
// it, or NULL.
static const char* read_stat(const char* path, char* buf, size_t size, char* name, size_t name_cap) {
  FILE* f = fopen(path, "r");
  if (f == NULL) return NULL;
  const size_t len = fread(buf, 1, size - 1, f);
  fclose(f);
  buf[len] = '\0';
  const char* open = strchr(buf, '(');
  const char* close = strrchr(buf, ')');
  if (open == NULL || close == NULL) return NULL;
  size_t n = (size_t)(close - open - 1);
  if (n > name_cap - 1) n = name_cap - 1;
  memcpy(name, open + 1, n);
  name[n] = '\0';
  for (char* c = name; *c != '\0'; ++c) {
    if (isspace((unsigned char)*c)) *c = '_';
  }
  return close + 1;
}

static size_t list_processes(struct proc_info* out, size_t cap) {
  DIR* dir = opendir("/proc");
  if (dir == NULL) die("cannot list /proc");
  size_t n = 0;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL && n < cap) {
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    char path[300], buf[512];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    struct proc_info* info = &out[n];
    const char* fields = read_stat(path, buf, sizeof buf, info->name, sizeof info->name);
    if (fields == NULL) continue;
    info->pid = atoi(buf);
    char state;
    if (sscanf(fields, " %c %d", &state, &info->ppid) != 2) continue;
    ++n;
  }
  closedir(dir);
  return n;
}

static const char* name_of(const struct proc_info* all, size_t count, pid_t pid) {
  for (size_t j = 0; j < count; ++j) {
    if (all[j].pid == pid) return all[j].name;
  }
  return "?";
}

static bool read_rollup(pid_t pid, long* pss, long* rss) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return false;
  *pss = *rss = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    long value;
    if (sscanf(line, "Rss: %ld kB", &value) == 1) *rss = value;
    if (sscanf(line, "Pss: %ld kB", &value) == 1) *pss = value;
  }
  fclose(f);
  return true;
}

enum { kMaxProcesses = 8192 };

// Every descendant of the program, found through the parent links.
static size_t process_tree(pid_t root, struct proc_info* all, size_t count, pid_t* tree) {
  size_t n = 0;
  tree[n++] = root;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < count; ++j) {
      if (all[j].ppid == tree[i] && n < kMaxProcesses) tree[n++] = all[j].pid;
    }
  }
  return n;
}

static void sample_memory(struct probe* p) {
  static struct proc_info all[kMaxProcesses];
  static pid_t tree[kMaxProcesses];
  const size_t count = list_processes(all, kMaxProcesses);
  const size_t n = process_tree(p->child, all, count, tree);
  long pss_total = 0, rss_total = 0;
  for (size_t i = 0; i < n; ++i) {
    long pss, rss;
    if (!read_rollup(tree[i], &pss, &rss)) continue;
    printf("process %d %s %ld %ld\n", tree[i], name_of(all, count, tree[i]), pss, rss);
    pss_total += pss;
    rss_total += rss;
  }
  printf("pss_kb %ld\nrss_kb %ld\n", pss_total, rss_total);
}

static void press_hotkey(struct probe* p) {
  const KeyCode super = XKeysymToKeycode(p->dpy, XK_Super_L);
  const KeyCode grave = XKeysymToKeycode(p->dpy, XK_grave);
  XTestFakeKeyEvent(p->dpy, super, True, CurrentTime);
  XTestFakeKeyEvent(p->dpy, grave, True, CurrentTime);
  XTestFakeKeyEvent(p->dpy, grave, False, CurrentTime);
  XTestFakeKeyEvent(p->dpy, super, False, CurrentTime);
  XFlush(p->dpy);
}

static void settle(struct probe* p, double ms) { pump(p, NULL, now_ms() - p->start + ms); }

struct task_sample {
  pid_t pid;
  pid_t tid;
  char process[64];
  char thread[64];
  unsigned long long ticks;  // utime + stime, in clock ticks
  unsigned long long ctxt;   // voluntary + nonvoluntary context switches
};

enum { kMaxTasks = 4096 };

// Reads /proc/<pid>/task/<tid>/{stat,status}; false when the thread ended meanwhile.
static bool read_task(pid_t pid, pid_t tid, struct task_sample* out) {
  char path[96], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
  const char* fields = read_stat(path, buf, sizeof buf, out->thread, sizeof out->thread);
  if (fields == NULL) return false;
  // After the name: state, then fields 4..13, then utime (14) and stime (15).
  unsigned long long utime, stime;
  if (sscanf(fields, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return false;
  out->ticks = utime + stime;
  snprintf(path, sizeof path, "/proc/%d/task/%d/status", pid, tid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return false;
  out->ctxt = 0;
  char line[256];
  while (fgets(line, sizeof line, f) != NULL) {
    unsigned long long value;
    if (sscanf(line, "voluntary_ctxt_switches: %llu", &value) == 1) out->ctxt += value;
    if (sscanf(line, "nonvoluntary_ctxt_switches: %llu", &value) == 1) out->ctxt += value;
  }
  fclose(f);
  out->pid = pid;
  out->tid = tid;
  return true;
}

// Every thread of the program's process tree as it stands.
static size_t sample_tasks(pid_t root, struct task_sample* out, size_t cap) {
  static struct proc_info all[kMaxProcesses];
  static pid_t tree[kMaxProcesses];
  const size_t count = list_processes(all, kMaxProcesses);
  const size_t n = process_tree(root, all, count, tree);
  size_t taken = 0;
  for (size_t i = 0; i < n && taken < cap; ++i) {
    const char* process = name_of(all, count, tree[i]);
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", tree[i]);
    DIR* dir = opendir(path);
    if (dir == NULL) continue;
    struct dirent* e;
    while ((e = readdir(dir)) != NULL && taken < cap) {
      if (!isdigit((unsigned char)e->d_name[0])) continue;
      struct task_sample* task = &out[taken];
      if (!read_task(tree[i], atoi(e->d_name), task)) continue;
      snprintf(task->process, sizeof task->process, "%s", process);
      ++taken;
    }
    closedir(dir);
  }
  return taken;
}

// Leaves the program alone for `seconds` and reports what its threads did meanwhile. A thread
// that started in the window counts whole; one that ended in it is not seen.
static void idle_window(struct probe* p, const char* state, double seconds) {
  static struct task_sample before[kMaxTasks], after[kMaxTasks];
  const long ticks_per_s = sysconf(_SC_CLK_TCK);
  const size_t n_before = sample_tasks(p->child, before, kMaxTasks);
  const long damage_before = p->damage_reports;
  settle(p, seconds * 1000);
  const long damage = p->damage_reports - damage_before;
  const size_t n_after = sample_tasks(p->child, after, kMaxTasks);
  unsigned long long ticks = 0, ctxt = 0;
  for (size_t i = 0; i < n_after; ++i) {
    struct task_sample delta = after[i];
    for (size_t j = 0; j < n_before; ++j) {
      if (before[j].tid == after[i].tid && before[j].pid == after[i].pid) {
        delta.ticks -= before[j].ticks;
        delta.ctxt -= before[j].ctxt;
        break;
      }
    }
    ticks += delta.ticks;
    ctxt += delta.ctxt;
    if (delta.ticks > 0 || delta.ctxt > 0) {
      printf("thread %s %s %s %.3f %llu\n", state, delta.process, delta.thread, (double)delta.ticks / ticks_per_s,
             delta.ctxt);
    }
  }
  printf("idle_%s_cpu_s %.3f\nidle_%s_ctxt %llu\nidle_%s_damage %ld\n", state, (double)ticks / ticks_per_s, state,
         ctxt, state, damage);
  fflush(stdout);
}

// Whether the input focus is on the window or inside it.
static bool has_focus(struct probe* p) {
  Window focus;
  int revert;
  XGetInputFocus(p->dpy, &focus, &revert);
  while (focus != None && focus != PointerRoot && focus != p->root) {
    if (focus == p->window) return true;
    Window root, parent, *children = NULL;
    unsigned count;
    if (!XQueryTree(p->dpy, focus, &root, &parent, &children, &count)) return false;
    if (children != NULL) XFree(children);
    focus = parent;
  }
  return false;
}

static void run_hotkey(struct probe* p, int times) {
  for (int i = 0; i < times; ++i) {
    press_hotkey(p);
    if (!pump(p, is_unmapped, now_ms() - p->start + 5000)) die("the hot key did not hide the window");
    settle(p, 300);
    XDamageSubtract(p->dpy, p->damage, None, None);
    p->drawn = false;
    const double pressed = now_ms() - p->start;
    press_hotkey(p);
    if (!pump(p, is_drawn, pressed + 5000)) die("the hot key did not show the window again");
    printf("hotkey_map_ms %.2f\nhotkey_drawn_ms %.2f\n", p->map_at - pressed, p->drawn_at - pressed);
    settle(p, 300);
  }
}

static void end_tree(pid_t root) {
  static struct proc_info all[kMaxProcesses];
  static pid_t tree[kMaxProcesses];
  const size_t n = process_tree(root, all, list_processes(all, kMaxProcesses), tree);
  for (size_t i = 0; i < n; ++i) kill(tree[i], SIGTERM);
  for (int i = 0; i < 40; ++i) {
    if (waitpid(root, NULL, WNOHANG) == root) break;
    usleep(50000);
  }
  for (size_t i = 0; i < n; ++i) kill(tree[i], SIGKILL);
  waitpid(root, NULL, WNOHANG);
}

int main(int argc, char** argv) {
  struct probe p = {.title = "", .out_fd = -1, .first_line = -1};
  double sample_after = 10;
  int hotkey = 0;
  double idle = 0;
  bool idle_hidden = false, idle_unfocused = false;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    const bool flag = strcmp(argv[i], "--idle-hidden") == 0 || strcmp(argv[i], "--idle-unfocused") == 0;
    if (!flag && i + 1 >= argc) die("an option lacks its value");
    if (strcmp(argv[i], "--title") == 0) {
      p.title = argv[++i];
    } else if (strcmp(argv[i], "--sample-after") == 0) {
      sample_after = atof(argv[++i]);
    } else if (strcmp(argv[i], "--hotkey") == 0) {
      hotkey = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--idle") == 0) {
      idle = atof(argv[++i]);
    } else if (strcmp(argv[i], "--idle-hidden") == 0) {
      idle_hidden = true;
    } else if (strcmp(argv[i], "--idle-unfocused") == 0) {
      idle_unfocused = true;
    } else if (strcmp(argv[i], "--log") == 0) {
      p.log = fopen(argv[++i], "w");
      if (p.log == NULL) die("cannot write the log");
    } else {
      die("unknown option");
    }
  }
  if (i >= argc) {
    die("usage: startup_probe [--title TEXT] [--sample-after S] [--hotkey N] [--idle S [--idle-unfocused] "
        "[--idle-hidden]] [--log FILE] -- program...");
  }
  if ((idle_hidden || idle_unfocused) && idle <= 0) die("--idle-hidden and --idle-unfocused need --idle");
  // Hidden at the end of its idle windows, the window has nothing for the hot-key runs to hide.
  if (idle_hidden && hotkey > 0) die("--idle-hidden goes without --hotkey");

  p.dpy = XOpenDisplay(NULL);
  if (p.dpy == NULL) die("cannot open the display");
  XSetErrorHandler(ignore_x_error);
  int error_base, major, minor, opcode;
  if (!XDamageQueryExtension(p.dpy, &p.damage_event, &error_base)) die("the X server lacks DAMAGE");
  if (!XTestQueryExtension(p.dpy, &opcode, &error_base, &major, &minor)) die("the X server lacks XTEST");
  p.root = DefaultRootWindow(p.dpy);
  XSelectInput(p.dpy, p.root, SubstructureNotifyMask);
  XSync(p.dpy, False);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  p.start = now_ms();
  p.start_wall = wall_ms();
  p.child = fork();
  if (p.child < 0) die("fork failed");
  if (p.child == 0) {
    dup2(out[1], STDOUT_FILENO);
    execvp(argv[i], argv + i);
    _exit(127);
  }
  close(out[1]);
  p.out_fd = out[0];

  const bool drawn = pump(&p, is_drawn, 60000);
  if (p.first_line >= 0) printf("first_line_ms %.1f\n", p.first_line);
  if (p.window != None) printf("map_ms %.1f\n", p.map_at);
  if (!drawn) {
    end_tree(p.child);
    die(p.window == None ? "no window with that name mapped in 60 s" : "the window was not drawn in 60 s");
  }
  printf("drawn_ms %.1f\n", p.drawn_at);
  fflush(stdout);
  pump(&p, NULL, sample_after * 1000);
  sample_memory(&p);
  fflush(stdout);
  if (idle > 0) {
    printf("idle_shown_focused %d\n", has_focus(&p) ? 1 : 0);
    idle_window(&p, "shown", idle);
    if (idle_unfocused) {
      XSetInputFocus(p.dpy, p.root, RevertToPointerRoot, CurrentTime);
      XSync(p.dpy, False);
      settle(&p, 1000);
      idle_window(&p, "unfocused", idle);
    }
    if (idle_hidden) {
      press_hotkey(&p);
      if (!pump(&p, is_unmapped, now_ms() - p.start + 5000)) die("the hot key did not hide the window");
      settle(&p, 1000);
      idle_window(&p, "hidden", idle);
    }
  }
  if (hotkey > 0) run_hotkey(&p, hotkey);
  fflush(stdout);
  end_tree(p.child);
  if (p.log != NULL) fclose(p.log);
  return 0;
}
