// BLAS and LAPACK from the OpenBLAS build that ships as the Python package
// scipy-openblas32 (its symbols carry the prefix "scipy_"). The library is
// opened once, from the path its package reports, by whoever hosts the
// engine: the module at import, native programs at start.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/blas_budget.h"

namespace velorin::platform {

using BlasComplex = std::complex<double>;

struct BlasLibrary {
  // LAPACKE_zgesdd_work, column-major layout code 102: the caller owns every
  // workspace.
  int32_t (*zgesdd_work)(int layout, char jobz, int32_t m, int32_t n, BlasComplex* a, int32_t lda,
                         double* s, BlasComplex* u, int32_t ldu, BlasComplex* vt, int32_t ldvt,
                         BlasComplex* work, int32_t lwork, double* rwork, int32_t* iwork);
  // cblas_zgemm with the enumerations as their integer codes.
  void (*zgemm)(int order, int trans_a, int trans_b, int32_t m, int32_t n, int32_t k,
                const void* alpha, const void* a, int32_t lda, const void* b, int32_t ldb,
                const void* beta, void* c, int32_t ldc);
  void (*set_num_threads)(int threads);
};

constexpr int kBlasColumnMajor = 102;
constexpr int kBlasNoTrans = 111;

// Opens the library at the absolute path `locate` returns, unless one is open
// already. `locate` runs in the environment the library must first load in
// (its pool limited to one thread): finding the library may load it. Returns
// an empty string on success, else why it failed (nothing is kept open then);
// what `locate` throws passes through. Thread-safe; the first success wins.
std::string LoadBlas(const std::function<std::string()>& locate);
// How the failure of a load that found too little room to map begins.
inline constexpr const char* kBlasNoRoom = "not enough address space left to load the library";
std::string LoadBlas(const std::string& path);

// The library's functions; null until LoadBlas succeeded.
const BlasLibrary* Blas();

// Where the library was opened from, or an empty string.
std::string BlasPath();

// The library's thread count, set only when it changes.
void SetBlasThreads(int threads);

// Address space the library maps for each thread inside it at a time (its
// work buffer, kept for reuse): what the loaded builds use, checked by the
// native tests against the mappings a first call makes.
#if defined(__x86_64__)
inline constexpr uint64_t kBlasBufferBytes = uint64_t{32} << 20;
#else
inline constexpr uint64_t kBlasBufferBytes = uint64_t{128} << 20;
#endif

// What BlasEntry counts for each buffer, pool thread and call on several threads.
BlasFootprint BlasCallFootprint();

// Made just before each call into the library, for the call's length: counts
// the calling thread among those inside it, and sets the library's thread
// count to `threads` or, when what more threads would map does not fit in the
// room the limits on mappings leave, to fewer. The library ends the process
// when a mapping of its own fails: a call whose buffer would not fit waits
// for one that another caller holds, and is refused with std::bad_alloc when
// there is none. While every call runs on one thread and no more threads than
// before are inside at once, only an atomic count is touched (and, after
// calls without a limit, whether one has come). A limit lowered while a call
// is inside is not seen by that call. Under a limit, calls run side by side
// while the most that they all may map is at most half the room left. Nearer
// the limit they run one at a time, and whether a call made a buffer is seen
// from the private writable mappings before and after it (the library does
// not map one for every call, and keeps those it made; a new heap's reserved
// address space is none of them).
class BlasEntry {
 public:
  // `takes_buffer`: the call is one that always works in a buffer (a
  // product), so that once it has returned, the library has one.
  explicit BlasEntry(int threads, bool takes_buffer = false);
  ~BlasEntry();
  BlasEntry(const BlasEntry&) = delete;
  BlasEntry& operator=(const BlasEntry&) = delete;

  int threads() const { return threads_; }

 private:
  bool Enter(int threads);  // false: wait for the other callers to leave, then again
  void Release();

  int threads_ = 1;
  // While a call that may make buffers under a limit on mappings holds
  // the budget: how many, and what was mapped before it.
  uint64_t new_buffers_ = 0;
  uint64_t mapped_before_ = 0;
  // The most a call beside others under a limit may map, counted until it ends.
  uint64_t reserved_ = 0;
  bool takes_buffer_ = false;
};

}  // namespace velorin::platform
