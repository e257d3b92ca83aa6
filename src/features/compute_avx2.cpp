// The frame-group spectrogram built for AVX2: four doubles a register, so
// one instruction serves the four frames of a group. Built with -mavx2 only
// (no fused multiply-add); chosen at run time where the processor has AVX2.
#if defined(__FMA__)
#error "compute_avx2.cpp must be built without FMA: a fused multiply-add changes results"
#endif

#define VORN_FRAMES_NS avx2
#include "features/frames_impl.h"
