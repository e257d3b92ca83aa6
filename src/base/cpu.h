// The processor's instruction sets, detected once for the whole program,
// and the one switch that sends every package down its plain code.
//
// Code built for AVX2 lives in files of its own (added with
// vorn_add_avx2_sources in CMake), each holding everything it defines in a
// namespace avx2 of its package, and is only called when UseAvx2() is true.
#pragma once

namespace vorn::cpu {

// Whether the processor runs AVX2 and the operating system saves its
// registers; false on other architectures.
bool HasAvx2();

// Whether code built for AVX2 should run now: HasAvx2() and no plain run
// forced.
bool UseAvx2();

// With true, every package takes its plain code even where AVX2 is
// available; with false, the detected choice holds again. For tests and
// benchmarks that compare both in one program.
void ForcePlain(bool plain);

}  // namespace vorn::cpu
