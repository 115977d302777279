// Ends the virtual machine with a status: written to QEMU's isa-debug-exit port,
// which makes QEMU exit with (status << 1) | 1. Linked statically: it runs in a
// root made of little more than busybox.
#include <sys/io.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const int status = argc > 1 ? std::atoi(argv[1]) : 0;
  if (ioperm(0xf4, 4, 1) != 0) {
    std::perror("vm_exit: ioperm");
    return 1;
  }
  outl(static_cast<unsigned>(status), 0xf4);
  return 1;  // QEMU is gone by now; reaching this line means there was no device
}
