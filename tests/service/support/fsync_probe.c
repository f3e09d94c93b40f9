// Preloaded into a program under test: records the path of every directory it fsyncs (one a line,
// to $FSYNC_PROBE_LOG) and, with FSYNC_PROBE_FAIL_DIRECTORIES=1, fails those fsyncs with EIO, as
// a disk that loses its directory updates would. Files are synced as usual. With
// FSYNC_PROBE_FILES=1 it records the files it fsyncs too, and each rename as
// "rename <from> <to>", so a test sees the order; FSYNC_PROBE_FAIL_FILES=<prefix> fails the fsyncs
// of the files whose paths start with it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int asked(const char* variable) {
  const char* value = getenv(variable);
  return value && strcmp(value, "1") == 0;
}

static void append_line(const char* line, size_t length) {
  const char* log = getenv("FSYNC_PROBE_LOG");
  if (!log) return;
  int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  (void)!write(out, line, length);
  close(out);
}

// Logs the path of the descriptor's file; whether it starts with the prefix, where one is given.
static int record(int fd, const char* prefix) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 2);
  if (length < 0) return 0;
  path[length] = '\0';
  const int starts = prefix && *prefix && strncmp(path, prefix, strlen(prefix)) == 0;
  path[length++] = '\n';
  append_line(path, (size_t)length);
  return starts;
}

int rename(const char* from, const char* to) {
  static int (*real_rename)(const char*, const char*);
  if (!real_rename) real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (asked("FSYNC_PROBE_FILES")) {
    char line[8300];
    int length = snprintf(line, sizeof line, "rename %s %s\n", from, to);
    if (length > 0 && (size_t)length < sizeof line) append_line(line, (size_t)length);
  }
  return real_rename(from, to);
}

int fsync(int fd) {
  static int (*real_fsync)(int);
  if (!real_fsync) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    record(fd, NULL);
    if (asked("FSYNC_PROBE_FAIL_DIRECTORIES")) {
      errno = EIO;
      return -1;
    }
  } else if (asked("FSYNC_PROBE_FILES")) {
    if (record(fd, getenv("FSYNC_PROBE_FAIL_FILES"))) {
      errno = EIO;
      return -1;
    }
  }
  return real_fsync(fd);
}
