// BLAS and LAPACK from the OpenBLAS build that ships as the Python package
// scipy-openblas32 (its symbols carry the prefix "scipy_"). The library is
// opened once, from the path its package reports, by whoever hosts the
// engine: the module at import, native programs at start.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/room.h"
#include "platform/threads.h"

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
  // LAPACKE_zgeqrf_work and LAPACKE_zungqr_work: Householder QR, then its
  // orthonormal factor formed in place.
  int32_t (*zgeqrf_work)(int layout, int32_t m, int32_t n, BlasComplex* a, int32_t lda,
                         BlasComplex* tau, BlasComplex* work, int32_t lwork);
  int32_t (*zungqr_work)(int layout, int32_t m, int32_t n, int32_t k, BlasComplex* a, int32_t lda,
                         const BlasComplex* tau, BlasComplex* work, int32_t lwork);
  void (*set_num_threads)(int threads);
};

constexpr int kBlasColumnMajor = 102;
constexpr int kBlasNoTrans = 111;
constexpr int kBlasConjTrans = 113;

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

// The most a call on `threads` threads may newly map while the library's
// pool has `running` of the `pool` threads it was given started (the
// caller counted in both; the library stops its pool at a fork, and its
// next call on several threads starts the whole pool again): a work buffer
// for each thread but the caller's when it is `alone` inside (the library
// keeps the buffers it made, a first one made as it loads), the stacks
// of the pool threads it starts, the table of jobs of a call on several
// threads, and room for the library's small allocations.
uint64_t BlasCallBytes(int threads, int running, int pool, bool alone);

// Made just before each call into the library, for the call's length:
// counts the calling thread among those inside it, and claims the room the
// call may newly map (BlasCallBytes) from the ledger of the room under the
// limits on mappings (room.h), for `threads` threads or, when that does not
// fit, for fewer (more than one only within half the room left), and sets
// the library's thread count to what fits. The library ends the process when
// a mapping of its own fails: a call for which not even one thread fits
// waits for the other callers to leave what they claimed, and is refused
// with std::bad_alloc when nothing claimed is left to wait for; a lone
// caller on one thread maps nothing new and goes on whatever the room.
// Without a limit nothing is claimed; far from one, the claim takes no lock
// and reads nothing (ClaimRoomQuickly). A limit lowered while a call is
// inside is not seen by that call.
class BlasEntry {
 public:
  explicit BlasEntry(int threads);
  ~BlasEntry();
  BlasEntry(const BlasEntry&) = delete;
  BlasEntry& operator=(const BlasEntry&) = delete;

  int threads() const { return threads_; }

 private:
  bool Enter(int threads, uint64_t callers);  // false: wait for another caller to leave
  // At most `threads`, as many as the library can start the pool's threads for.
  int StartablePool(int threads);

  int threads_ = 1;
  RoomClaim room_;
  // The gate of our starts, held for a call whose threads the library
  // starts (see StartablePool).
  std::unique_lock<std::mutex> gate_;
};

}  // namespace velorin::platform
