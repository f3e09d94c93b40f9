// Preloaded into a program under test: records the path of every directory it fsyncs (one a line,
// to $FSYNC_PROBE_LOG) and, with FSYNC_PROBE_FAIL_DIRECTORIES=1, fails those fsyncs with EIO, as
// a disk that loses its directory updates would. Files are synced as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void record(int fd) {
  const char* log = getenv("FSYNC_PROBE_LOG");
  if (!log) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 2);
  if (length < 0) return;
  path[length++] = '\n';
  int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  (void)!write(out, path, (size_t)length);
  close(out);
}

int fsync(int fd) {
  static int (*real_fsync)(int);
  if (!real_fsync) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    record(fd);
    const char* fail = getenv("FSYNC_PROBE_FAIL_DIRECTORIES");
    if (fail && strcmp(fail, "1") == 0) {
      errno = EIO;
      return -1;
    }
  }
  return real_fsync(fd);
}
