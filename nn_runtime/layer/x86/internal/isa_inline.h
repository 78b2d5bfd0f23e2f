// Forced inlining for the helpers of the kernel headers in this folder that
// are not templates over a level's traits.
//
// Such a helper is compiled into every ISA object that includes its header,
// with that object's instruction set. Left an ordinary inline function, a
// compiler that keeps it out of line (clang does under the sanitizers) emits a
// weak copy in each object, and the linker keeps one copy for every caller:
// possibly the AVX-512 one for a caller of the baseline level. Inlined always,
// it leaves no copy to share. scripts/check_isa finds any that slips through.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_ISA_INLINE_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_ISA_INLINE_H_

#define VEXA_ISA_INLINE inline __attribute__((always_inline))

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_ISA_INLINE_H_
