// See arm_executor.h.
#include "tests/fuzz/arm/arm_executor.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#ifndef KZO_QEMU_ARM
#error "KZO_QEMU_ARM, KZO_ARM_EXECUTOR and KZO_ARM_MISSING_TEXT must be defined"
#endif

namespace kzo::fuzz {

namespace {

// Keeps one qemu-arm child alive for the life of the process and exchanges batches with it over
// two pipes. run_on_arm starts it on first use, then sends a count and the cases and reads the
// same cases back, strictly in turn. Any failure ends the process with status 2.
pid_t g_child = -1;
int g_to = -1, g_from = -1;

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "ARM executor: %s\n", what);
  exit(2);
}

void start() {
  if (*KZO_ARM_MISSING_TEXT) die(KZO_ARM_MISSING_TEXT);
  if (access(KZO_QEMU_ARM, X_OK) != 0 || access(KZO_ARM_EXECUTOR, R_OK) != 0)
    die(KZO_QEMU_ARM " or " KZO_ARM_EXECUTOR " is missing: build the fuzzer again, or run tools/setup.sh");
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) die("pipe failed");
  // With SIGPIPE ignored, writing to a dead executor returns an error that write_all can report,
  // instead of killing the fuzzer silently.
  signal(SIGPIPE, SIG_IGN);
  g_child = fork();
  if (g_child < 0) die("fork failed");
  if (g_child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    execl(KZO_QEMU_ARM, KZO_QEMU_ARM, "-cpu", "max", KZO_ARM_EXECUTOR, static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the parent by fork.
    _exit(127);
  }
  // Without closing the child's ends here, read_all would never see end of file after the executor
  // dies.
  close(in[0]);
  close(out[1]);
  g_to = in[1];
  g_from = out[0];
}

[[noreturn]] void executor_failed(const char* what) {
  int status = 0;
  if (g_child > 0) {
    // Closing its input lets a waiting executor finish, so waitpid can return. The status is the
    // raw wait value: exit code 127 prints as 0x7f00.
    close(g_to);
    waitpid(g_child, &status, 0);
  }
  char b[200];
  snprintf(b, sizeof b, "%s (qemu-arm exit status 0x%x)", what, status);
  die(b);
}

void write_all(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    ssize_t r = write(g_to, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) executor_failed("writing to the executor failed");
    c += r, n -= static_cast<size_t>(r);
  }
}

void read_all(void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = read(g_from, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) executor_failed("the executor stopped before answering");
    c += r, n -= static_cast<size_t>(r);
  }
}

}  // namespace

void run_on_arm(std::vector<ArmCase>& cases) {
  if (g_child < 0) start();
  // The executor reads a whole batch before it answers, so writing all of
  // it first cannot block against its output.
  for (size_t at = 0; at < cases.size(); at += kArmBatchMax) {
    // 10000 cases go out as 8192 and then 1808; the executor exits on a larger count.
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(kArmBatchMax, cases.size() - at));
    write_all(&count, sizeof count);
    write_all(cases.data() + at, count * sizeof(ArmCase));
    read_all(cases.data() + at, count * sizeof(ArmCase));
  }
}

}  // namespace kzo::fuzz
