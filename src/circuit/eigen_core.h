// Eigen's core, with dense storage that stays whole when an allocation fails.
//
// Eigen 3.4 resizes dynamic storage by freeing the old block and then
// allocating the new one; when the allocation throws, the object keeps the
// freed pointer and its destructor frees it again: a bad_alloc anywhere a
// matrix is resized (the engine's reused workspaces, most assignments) would
// corrupt the heap instead of becoming a MemoryError. The resizes of the
// storage types this code uses are replaced by ones that forget the old block
// before allocating. Include this instead of <Eigen/Core>, before any use.
#pragma once

#include <Eigen/Core>
#include <complex>
#include <cstdint>

namespace Eigen::internal {
// Frees `data` (of `old_size` entries) and allocates `size` entries in its
// place; `data` is null while the allocation runs. Callers zero their sizes
// first, so that a throw leaves an empty, consistent object.
template <class T, int Options>
inline void VelorinReplaceBlock(T*& data, Index old_size, Index size) {
  T* const old = data;
  data = nullptr;
  conditional_aligned_delete_auto<T, (Options & DontAlign) == 0>(old, old_size);
  if (size > 0) data = conditional_aligned_new_auto<T, (Options & DontAlign) == 0>(size);
}
}  // namespace Eigen::internal

// The three shapes of dynamic storage: both sides dynamic, fixed columns
// (vectors) and fixed rows (row vectors).
#define VELORIN_WHOLE_RESIZE_MATRIX(T, OPTIONS)                                                   \
  template <>                                                                                      \
  inline void DenseStorage<T, Dynamic, Dynamic, Dynamic, OPTIONS>::resize(Index size, Index rows, \
                                                                          Index cols) {            \
    if (size != m_rows * m_cols) {                                                                 \
      const Index old_size = m_rows * m_cols;                                                      \
      m_rows = 0;                                                                                  \
      m_cols = 0;                                                                                  \
      internal::VelorinReplaceBlock<T, OPTIONS>(m_data, old_size, size);                           \
    }                                                                                              \
    m_rows = rows;                                                                                 \
    m_cols = cols;                                                                                 \
  }

#define VELORIN_WHOLE_RESIZE_COLUMN(T, OPTIONS)                                                    \
  template <>                                                                                      \
  inline void DenseStorage<T, Dynamic, Dynamic, 1, OPTIONS>::resize(Index size, Index rows, Index) { \
    if (size != m_rows) {                                                                          \
      const Index old_size = m_rows;                                                               \
      m_rows = 0;                                                                                  \
      internal::VelorinReplaceBlock<T, OPTIONS>(m_data, old_size, size);                           \
    }                                                                                              \
    m_rows = rows;                                                                                 \
  }

#define VELORIN_WHOLE_RESIZE_ROW(T, OPTIONS)                                                       \
  template <>                                                                                      \
  inline void DenseStorage<T, Dynamic, 1, Dynamic, OPTIONS>::resize(Index size, Index, Index cols) { \
    if (size != m_cols) {                                                                          \
      const Index old_size = m_cols;                                                               \
      m_cols = 0;                                                                                  \
      internal::VelorinReplaceBlock<T, OPTIONS>(m_data, old_size, size);                           \
    }                                                                                              \
    m_cols = cols;                                                                                 \
  }

#define VELORIN_WHOLE_RESIZE(T)               \
  VELORIN_WHOLE_RESIZE_MATRIX(T, ColMajor)    \
  VELORIN_WHOLE_RESIZE_MATRIX(T, RowMajor)    \
  VELORIN_WHOLE_RESIZE_COLUMN(T, ColMajor)    \
  VELORIN_WHOLE_RESIZE_ROW(T, RowMajor)

namespace Eigen {
VELORIN_WHOLE_RESIZE(double)
VELORIN_WHOLE_RESIZE(std::complex<double>)
VELORIN_WHOLE_RESIZE(int32_t)
}  // namespace Eigen

#undef VELORIN_WHOLE_RESIZE
#undef VELORIN_WHOLE_RESIZE_ROW
#undef VELORIN_WHOLE_RESIZE_COLUMN
#undef VELORIN_WHOLE_RESIZE_MATRIX
