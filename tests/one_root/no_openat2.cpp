// no_openat2 COMMAND [ARG...]: runs COMMAND as on a kernel without openat2
// (Linux before 5.6): a seccomp filter, inherited across exec and by every
// child, makes that one system call fail with ENOSYS and lets every other
// through. Before the exec it checks that openat2 now fails so; 125 when
// the filter cannot be installed or does not take, 127 when COMMAND cannot
// be run.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_openat2
#define SYS_openat2 437 // the same number on every architecture
#endif

#if defined(__x86_64__)
#define ZEV_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ZEV_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture known for this target"
#endif

namespace {

bool install_filter() {
  // Calls of another architecture (x86_64's 32-bit entry) pass: the targets
  // make none.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ZEV_AUDIT_ARCH, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    perror("no_openat2: PR_SET_NO_NEW_PRIVS");
    return false;
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    perror("no_openat2: PR_SET_SECCOMP");
    return false;
  }
  return true;
}

// True when openat2 fails with ENOSYS, as it does where the kernel lacks it.
bool openat2_is_gone() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT;
  const long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return false;
  }
  return errno == ENOSYS;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  if (!install_filter()) {
    return 125;
  }
  if (!openat2_is_gone()) {
    fprintf(stderr, "no_openat2: openat2 still works under the filter\n");
    return 125;
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "no_openat2: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
