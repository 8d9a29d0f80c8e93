/* rkhelper: what the guests' scenarios need and busybox has no tool for.
 *
 *   rkhelper lineinfo CHIP OFFSET       print a line's consumer and flags as the kernel reports
 *                                       them (GPIO_V2_GET_LINEINFO_IOCTL), e.g.
 *                                       "consumer=startwatch flags=used,input,edge-falling,bias-pull-up"
 *   rkhelper hold CHIP OFFSET CONSUMER  request the line as an input under CONSUMER, print "held",
 *                                       and keep it until killed
 *   rkhelper runas UID GID CMD [ARG]... run CMD with those ids and no supplementary groups
 *   rkhelper after-read PID N CMD [ARG]...
 *                                       trace process PID, stop it when its Nth read(2) from now
 *                                       has returned, run CMD while it is stopped, then let it go
 *                                       on untraced; prints "attached" once PID is held
 *
 * Exit status 0, or 1 with a message on standard error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/gpio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int fail(const char *what) {
  perror(what);
  return 1;
}

static int open_chip(const char *path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) perror(path);
  return fd;
}

static int lineinfo(const char *chip, unsigned offset) {
  static const struct {
    unsigned long long flag;
    const char *name;
  } names[] = {
      {GPIO_V2_LINE_FLAG_USED, "used"},
      {GPIO_V2_LINE_FLAG_ACTIVE_LOW, "active-low"},
      {GPIO_V2_LINE_FLAG_INPUT, "input"},
      {GPIO_V2_LINE_FLAG_OUTPUT, "output"},
      {GPIO_V2_LINE_FLAG_EDGE_RISING, "edge-rising"},
      {GPIO_V2_LINE_FLAG_EDGE_FALLING, "edge-falling"},
      {GPIO_V2_LINE_FLAG_OPEN_DRAIN, "open-drain"},
      {GPIO_V2_LINE_FLAG_OPEN_SOURCE, "open-source"},
      {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, "bias-pull-up"},
      {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, "bias-pull-down"},
      {GPIO_V2_LINE_FLAG_BIAS_DISABLED, "bias-disabled"},
  };
  int fd = open_chip(chip);
  if (fd < 0) return 1;
  struct gpio_v2_line_info info;
  memset(&info, 0, sizeof info);
  info.offset = offset;
  if (ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0) return fail("GPIO_V2_GET_LINEINFO_IOCTL");
  printf("consumer=%s flags=", info.consumer);
  const char *separator = "";
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (info.flags & names[i].flag) {
      printf("%s%s", separator, names[i].name);
      separator = ",";
    }
  }
  printf("\n");
  return fflush(stdout) == 0 ? 0 : 1;
}

static int hold(const char *chip, unsigned offset, const char *consumer) {
  int fd = open_chip(chip);
  if (fd < 0) return 1;
  struct gpio_v2_line_request request;
  memset(&request, 0, sizeof request);
  request.offsets[0] = offset;
  request.num_lines = 1;
  request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
  snprintf(request.consumer, sizeof request.consumer, "%s", consumer);
  if (ioctl(fd, GPIO_V2_GET_LINE_IOCTL, &request) < 0) return fail("GPIO_V2_GET_LINE_IOCTL");
  printf("held\n");
  fflush(stdout);
  for (;;) pause();
}

static int runas(uid_t uid, gid_t gid, char **command) {
  if (setgroups(0, NULL) != 0) return fail("setgroups");
  if (setgid(gid) != 0) return fail("setgid");
  if (setuid(uid) != 0) return fail("setuid");
  execvp(command[0], command);
  return fail(command[0]);
}

static int run(char **command) {
  pid_t child = fork();
  if (child < 0) return fail("fork");
  if (child == 0) {
    execvp(command[0], command);
    _exit(127);
  }
  int status;
  if (waitpid(child, &status, 0) < 0) return fail("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

/* Wait for the tracee's next stop; -1 when it is gone. */
static int next_stop(pid_t pid) {
  int status;
  for (;;) {
    if (waitpid(pid, &status, __WALL) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) return -1;
    return status;
  }
}

static int after_read(pid_t pid, long reads, char **command) {
  if (ptrace(PTRACE_SEIZE, pid, 0, (void *)(long)PTRACE_O_TRACESYSGOOD) != 0) return fail("PTRACE_SEIZE");
  if (ptrace(PTRACE_INTERRUPT, pid, 0, 0) != 0) return fail("PTRACE_INTERRUPT");
  int status = next_stop(pid);
  if (status < 0) {
    fprintf(stderr, "rkhelper: process %d ended\n", (int)pid);
    return 1;
  }
  printf("attached\n");
  fflush(stdout);
  long seen = 0;
  int in_read = 0;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, 0, (void *)(long)deliver) != 0) return fail("PTRACE_SYSCALL");
    deliver = 0;
    status = next_stop(pid);
    if (status < 0) {
      fprintf(stderr, "rkhelper: process %d ended before its read %ld\n", (int)pid, reads);
      return 1;
    }
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      struct __ptrace_syscall_info info;
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof info, &info) <= 0) {
        return fail("PTRACE_GET_SYSCALL_INFO");
      }
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        in_read = info.entry.nr == SYS_read;
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && in_read) {
        in_read = 0;
        if (++seen == reads) break;
      }
    } else if (status >> 16 == 0) {
      deliver = WSTOPSIG(status); /* a signal for the tracee: pass it on */
    }
  }
  int result = run(command);
  if (ptrace(PTRACE_DETACH, pid, 0, 0) != 0) return fail("PTRACE_DETACH");
  return result;
}

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "lineinfo") == 0) return lineinfo(argv[2], (unsigned)atoi(argv[3]));
  if (argc >= 5 && strcmp(argv[1], "hold") == 0) return hold(argv[2], (unsigned)atoi(argv[3]), argv[4]);
  if (argc >= 5 && strcmp(argv[1], "runas") == 0) {
    return runas((uid_t)atoi(argv[2]), (gid_t)atoi(argv[3]), argv + 4);
  }
  if (argc >= 5 && strcmp(argv[1], "after-read") == 0) {
    return after_read((pid_t)atoi(argv[2]), atol(argv[3]), argv + 4);
  }
  fprintf(stderr, "usage: rkhelper lineinfo|hold|runas|after-read ... (see its source)\n");
  return 2;
}
