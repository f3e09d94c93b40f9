// Preloaded into a program under test: records the path of every directory it fsyncs (one a line,
// to $FSYNC_PROBE_LOG) and, with FSYNC_PROBE_FAIL_DIRECTORIES=1, fails those fsyncs with EIO, as
// a disk that loses its directory updates would. Files are synced as usual. With
// FSYNC_PROBE_FILES=1 it records the files it fsyncs too, and each rename (renameat too, its
// names joined to their folders' paths) as "rename <from> <to>", so a test sees the order; FSYNC_PROBE_FAIL_FILES=<prefix> fails the fsyncs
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

static void record_rename(const char* from, const char* to) {
  if (!asked("FSYNC_PROBE_FILES")) return;
  char line[8300];
  int length = snprintf(line, sizeof line, "rename %s %s\n", from, to);
  if (length > 0 && (size_t)length < sizeof line) append_line(line, (size_t)length);
}

// The name as a path: joined to the path of the folder the descriptor holds, unless absolute.
static void joined(int folder, const char* name, char* path, size_t size) {
  char link[64], at[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
  ssize_t length = name[0] == '/' || folder == AT_FDCWD ? -1 : readlink(link, at, sizeof at - 1);
  if (length < 0) {
    snprintf(path, size, "%s", name);
    return;
  }
  at[length] = '\0';
  // A joined path past the buffer would name another file: the name alone then.
  int written = snprintf(path, size, "%s/%s", at, name);
  if (written < 0 || (size_t)written >= size) snprintf(path, size, "%s", name);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  static int (*real_renameat)(int, const char*, int, const char*);
  if (!real_renameat) real_renameat = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  char from_path[4096], to_path[4096];
  joined(from_folder, from, from_path, sizeof from_path);
  joined(to_folder, to, to_path, sizeof to_path);
  record_rename(from_path, to_path);
  return real_renameat(from_folder, from, to_folder, to);
}

int rename(const char* from, const char* to) {
  static int (*real_rename)(const char*, const char*);
  if (!real_rename) real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  record_rename(from, to);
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
