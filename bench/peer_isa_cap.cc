// Runs a peer engine at a lower instruction-set level than the machine has,
// so that a table can set our kernels at a cap next to the peer's at the
// same level. Loaded with LD_PRELOAD into the peer's process (the
// onnxruntime-node run of bench/nn_networks_peers.py):
//
//   MIRAVA_PEER_ISA_CAP=fma LD_PRELOAD=<build>/bench/libmirava_peer_isa_cap.so node ...
//
// Engines choose their kernels from what the CPUID instruction reports; no
// switch of theirs forces a level. Linux can make CPUID fault in a process
// (arch_prctl ARCH_SET_CPUID, on processors with CPUID faulting): the fault
// handler here runs the real instruction with faulting briefly off, clears
// the feature bits above the cap and steps past the instruction. The setting
// holds for the threads the process starts later; the C library has read its
// own features before this library's constructor, so memcpy and the like
// keep theirs.
//
// Processes that reset their signal handlers at start-up (node sets every
// signal back to its default) would drop the handler: while a cap is on,
// this library's sigaction keeps its handler for SIGSEGV and records the
// caller's as the one to pass other faults on to.
//
// Caps: "fma" hides AVX-512 (every subset) and AMX, leaving AVX2 and FMA;
// "avx512" or no variable leaves everything as it is. Any other value, or a
// processor without CPUID faulting, stops the process with a message: a
// table would otherwise carry uncapped figures under a capped heading.
#include <asm/prctl.h>
#include <cpuid.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct sigaction g_previous {};
bool g_capped = false;

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);

SigactionFn real_sigaction() {
  static const auto real = reinterpret_cast<SigactionFn>(dlsym(RTLD_NEXT, "sigaction"));
  return real;
}

// Feature bits hidden at the fma cap, by leaf 7's sub-leaf 0 registers and
// sub-leaf 1's EAX and EDX.
constexpr uint32_t kLeaf7Ebx = (1u << 16) | (1u << 17) | (1u << 21) | (1u << 26) | (1u << 27) |
                               (1u << 28) | (1u << 30) | (1u << 31);
constexpr uint32_t kLeaf7Ecx = (1u << 1) | (1u << 6) | (1u << 11) | (1u << 12) | (1u << 14);
constexpr uint32_t kLeaf7Edx =
    (1u << 2) | (1u << 3) | (1u << 8) | (1u << 22) | (1u << 23) | (1u << 24) | (1u << 25);
constexpr uint32_t kLeaf7Sub1Eax = (1u << 5) | (1u << 21);
constexpr uint32_t kLeaf7Sub1Edx = 1u << 19;

long set_cpuid_enabled(int enabled) {
  return syscall(SYS_arch_prctl, ARCH_SET_CPUID, enabled);
}

void on_fault(int signo, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* regs = uc->uc_mcontext.gregs;
  // A faulting CPUID is a general-protection fault (SI_KERNEL); the bytes
  // at the instruction pointer are readable then, as it was fetched.
  const auto* ip = reinterpret_cast<const unsigned char*>(regs[REG_RIP]);
  if (info->si_code == SI_KERNEL && ip[0] == 0x0f && ip[1] == 0xa2) {
    const auto leaf = static_cast<uint32_t>(regs[REG_RAX]);
    const auto sub = static_cast<uint32_t>(regs[REG_RCX]);
    unsigned a = 0, b = 0, c = 0, d = 0;
    set_cpuid_enabled(1);
    __cpuid_count(leaf, sub, a, b, c, d);
    set_cpuid_enabled(0);
    if (leaf == 7 && sub == 0) {
      b &= ~kLeaf7Ebx;
      c &= ~kLeaf7Ecx;
      d &= ~kLeaf7Edx;
    } else if (leaf == 7 && sub == 1) {
      a &= ~kLeaf7Sub1Eax;
      d &= ~kLeaf7Sub1Edx;
    }
    // CPUID writes the 32-bit registers, clearing their upper halves.
    regs[REG_RAX] = a;
    regs[REG_RBX] = b;
    regs[REG_RCX] = c;
    regs[REG_RDX] = d;
    regs[REG_RIP] += 2;
    return;
  }
  // Not ours: whoever handled the signal before, else the default action
  // when the instruction runs again.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signo, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
             g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signo);
  } else {
    signal(signo, SIG_DFL);
  }
}

[[noreturn]] void refuse(const char* why) {
  std::fprintf(stderr, "peer_isa_cap: %s\n", why);
  std::_Exit(2);
}

__attribute__((constructor)) void cap_at_load() {
  const char* cap = std::getenv("MIRAVA_PEER_ISA_CAP");
  if (cap == nullptr || *cap == '\0' || std::strcmp(cap, "avx512") == 0)
    return;
  if (std::strcmp(cap, "fma") != 0)
    refuse("MIRAVA_PEER_ISA_CAP must be fma or avx512");
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (real_sigaction()(SIGSEGV, &action, &g_previous) != 0)
    refuse("cannot handle SIGSEGV");
  if (set_cpuid_enabled(0) != 0)
    refuse("this processor or kernel cannot make CPUID fault (ARCH_SET_CPUID)");
  g_capped = true;
}

}  // namespace

extern "C" int sigaction(int signo, const struct sigaction* action, struct sigaction* old) {
  if (signo != SIGSEGV || !g_capped)
    return real_sigaction()(signo, action, old);
  if (old != nullptr)
    *old = g_previous;
  if (action != nullptr)
    g_previous = *action;
  return 0;
}
