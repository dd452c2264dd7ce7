// Atomic fetch-and-operate on guest memory: signed and unsigned maximum and
// minimum, OR, clear-bits and XOR, in 8, 16, 32 and 64 bits. All share one
// lock-free loop; each returns the value the location held before its update.
#include <stdint.h>

namespace {

template <class T>
T plain_load(const volatile T* p) {
  return *p;
}
// Two 32-bit loads; a torn pair only costs one more round, since the
// compare-and-exchange then fails.
template <>
uint64_t plain_load<uint64_t>(const volatile uint64_t* p) {
  const volatile uint32_t* w = reinterpret_cast<const volatile uint32_t*>(p);
  uint32_t lo = w[0];
  uint32_t hi = w[1];
  return uint64_t{hi} << 32 | lo;
}

template <class T, class Op>
T fetch_and_op(uint32_t address, T operand, Op op) {
  T* p = reinterpret_cast<T*>(static_cast<uintptr_t>(address));
  for (;;) {
    T old = plain_load<T>(p);
    T expected = old;
    if (__atomic_compare_exchange_n(p, &expected, op(old, operand), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return old;
  }
}

template <class T> struct SignedOf;
template <> struct SignedOf<uint8_t> { using type = int8_t; };
template <> struct SignedOf<uint16_t> { using type = int16_t; };
template <> struct SignedOf<uint32_t> { using type = int32_t; };
template <> struct SignedOf<uint64_t> { using type = int64_t; };

struct Signed {
  template <class T>
  static bool less(T a, T b) {
    using S = typename SignedOf<T>::type;
    return static_cast<S>(a) < static_cast<S>(b);
  }
};
struct Unsigned {
  template <class T>
  static bool less(T a, T b) { return a < b; }
};

template <class Order>
struct Max {
  template <class T>
  T operator()(T o, T v) const { return Order::less(o, v) ? v : o; }
};
template <class Order>
struct Min {
  template <class T>
  T operator()(T o, T v) const { return Order::less(o, v) ? o : v; }
};
struct Or {
  template <class T>
  T operator()(T o, T v) const { return o | v; }
};
struct AndNot {
  template <class T>
  T operator()(T o, T v) const { return o & static_cast<T>(~v); }
};
struct Xor {
  template <class T>
  T operator()(T o, T v) const { return o ^ v; }
};

uint32_t zero_extended(uint8_t v) { return v; }
uint32_t zero_extended(uint16_t v) { return v; }
uint32_t sign_extended(uint16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }

}  // namespace

#define KZO_ATOMIC_NARROW(name, op, T, extend) \
  extern "C" uint32_t name(uint32_t a, uint32_t v) { return extend(fetch_and_op<T>(a, static_cast<T>(v), op{})); }
#define KZO_ATOMIC_32(name, op) \
  extern "C" uint32_t name(uint32_t a, uint32_t v) { return fetch_and_op<uint32_t>(a, v, op{}); }
#define KZO_ATOMIC_64(name, op)                                          \
  extern "C" uint64_t name(uint32_t a, uint32_t lo, uint32_t hi) {       \
    return fetch_and_op<uint64_t>(a, uint64_t{hi} << 32 | lo, op{});     \
  }
#define KZO_ATOMIC_FAMILY(stem, op, extend16)              \
  KZO_ATOMIC_NARROW(stem##8, op, uint8_t, zero_extended)   \
  KZO_ATOMIC_NARROW(stem##16, op, uint16_t, extend16)      \
  KZO_ATOMIC_32(stem##32, op)                              \
  KZO_ATOMIC_64(stem##64, op)

// Minimum keeps the old value only when it is strictly smaller; an equal
// operand stores the same value again.
KZO_ATOMIC_FAMILY(atomic_fetch_smax, Max<Signed>, sign_extended)
KZO_ATOMIC_FAMILY(atomic_fetch_umax, Max<Unsigned>, zero_extended)
KZO_ATOMIC_FAMILY(atomic_fetch_smin, Min<Signed>, sign_extended)
KZO_ATOMIC_FAMILY(atomic_fetch_umin, Min<Unsigned>, zero_extended)
KZO_ATOMIC_FAMILY(atomic_fetch_or, Or, zero_extended)
KZO_ATOMIC_FAMILY(atomic_fetch_andnot, AndNot, zero_extended)
KZO_ATOMIC_FAMILY(atomic_fetch_xor, Xor, zero_extended)
