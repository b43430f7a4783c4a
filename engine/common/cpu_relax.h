// A hint to the processor that the caller is spinning on a shared word.
#ifndef TIKKEL_ENGINE_COMMON_CPU_RELAX_H_
#define TIKKEL_ENGINE_COMMON_CPU_RELAX_H_

namespace tikkel {

// Lets a sibling hardware thread run and saves power while a spin waits;
// on processors without such an instruction it is only a compiler barrier.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) ||                                             \
    (defined(__arm__) &&                                                    \
     (__ARM_ARCH >= 7 || defined(__ARM_ARCH_6K__) ||                        \
      defined(__ARM_ARCH_6KZ__) || defined(__ARM_ARCH_6T2__)))
  // (not on a plain ARMv6, which 32-bit Raspberry Pi OS builds for: it
  // has no such instruction)
  __asm__ __volatile__("yield" ::: "memory");
#else
  __asm__ __volatile__("" ::: "memory");
#endif
}

}  // namespace tikkel

#endif  // TIKKEL_ENGINE_COMMON_CPU_RELAX_H_
