// Vectorised exp with the C library's results; see fast_exp.hpp.
//
// The main path of the C library's exp (x86-64, FMA variant), for
// 2^-54 <= |x| < 512:
//   kd = fma(x, 128/ln2, shift);  ki = bits(kd);  kd -= shift
//   r = fma(kd, -ln2hi/128, x);  r = fma(kd, -ln2lo/128, r)
//   i = ki % 128;  tail = tab[2i];  sbits = tab[2i + 1] + (ki << 45)
//   tmp = fma(r2 * r2, fma(r, C5, C4), fma(fma(r, C3, C2), r2, r + tail))
//   exp(x) = fma(scale, tmp, scale), scale = double with bits sbits
// with r2 = r * r. The same operations in the same order give the same
// bits. The file is compiled without floating-point contraction so that
// no other multiply-add is fused.
#include "core/fast_exp.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/buffer.hpp"

namespace elm::core {
namespace {

// Pairs (bits of tail_i, bits of 2^(i/128) rounded - (i << 45)); produced
// by scripts/gen_exp_table.py, equal to the C library's own table.
alignas(64) constexpr std::uint64_t kTable[256] = {
    0x0000000000000000, 0x3ff0000000000000, 0x3c9b3b4f1a88bf6e, 0x3feff63da9fb3335,
    0xbc7160139cd8dc5d, 0x3fefec9a3e778061, 0xbc905e7a108766d1, 0x3fefe315e86e7f85,
    0x3c8cd2523567f613, 0x3fefd9b0d3158574, 0xbc8bce8023f98efa, 0x3fefd06b29ddf6de,
    0x3c60f74e61e6c861, 0x3fefc74518759bc8, 0x3c90a3e45b33d399, 0x3fefbe3ecac6f383,
    0x3c979aa65d837b6d, 0x3fefb5586cf9890f, 0x3c8eb51a92fdeffc, 0x3fefac922b7247f7,
    0x3c3ebe3d702f9cd1, 0x3fefa3ec32d3d1a2, 0xbc6a033489906e0b, 0x3fef9b66affed31b,
    0xbc9556522a2fbd0e, 0x3fef9301d0125b51, 0xbc5080ef8c4eea55, 0x3fef8abdc06c31cc,
    0xbc91c923b9d5f416, 0x3fef829aaea92de0, 0x3c80d3e3e95c55af, 0x3fef7a98c8a58e51,
    0xbc801b15eaa59348, 0x3fef72b83c7d517b, 0xbc8f1ff055de323d, 0x3fef6af9388c8dea,
    0x3c8b898c3f1353bf, 0x3fef635beb6fcb75, 0xbc96d99c7611eb26, 0x3fef5be084045cd4,
    0x3c9aecf73e3a2f60, 0x3fef54873168b9aa, 0xbc8fe782cb86389d, 0x3fef4d5022fcd91d,
    0x3c8a6f4144a6c38d, 0x3fef463b88628cd6, 0x3c807a05b0e4047d, 0x3fef3f49917ddc96,
    0x3c968efde3a8a894, 0x3fef387a6e756238, 0x3c875e18f274487d, 0x3fef31ce4fb2a63f,
    0x3c80472b981fe7f2, 0x3fef2b4565e27cdd, 0xbc96b87b3f71085e, 0x3fef24dfe1f56381,
    0x3c82f7e16d09ab31, 0x3fef1e9df51fdee1, 0xbc3d219b1a6fbffa, 0x3fef187fd0dad990,
    0x3c8b3782720c0ab4, 0x3fef1285a6e4030b, 0x3c6e149289cecb8f, 0x3fef0cafa93e2f56,
    0x3c834d754db0abb6, 0x3fef06fe0a31b715, 0x3c864201e2ac744c, 0x3fef0170fc4cd831,
    0x3c8fdd395dd3f84a, 0x3feefc08b26416ff, 0xbc86a3803b8e5b04, 0x3feef6c55f929ff1,
    0xbc924aedcc4b5068, 0x3feef1a7373aa9cb, 0xbc9907f81b512d8e, 0x3feeecae6d05d866,
    0xbc71d1e83e9436d2, 0x3feee7db34e59ff7, 0xbc991919b3ce1b15, 0x3feee32dc313a8e5,
    0x3c859f48a72a4c6d, 0x3feedea64c123422, 0xbc9312607a28698a, 0x3feeda4504ac801c,
    0xbc58a78f4817895b, 0x3feed60a21f72e2a, 0xbc7c2c9b67499a1b, 0x3feed1f5d950a897,
    0x3c4363ed60c2ac11, 0x3feece086061892d, 0x3c9666093b0664ef, 0x3feeca41ed1d0057,
    0x3c6ecce1daa10379, 0x3feec6a2b5c13cd0, 0x3c93ff8e3f0f1230, 0x3feec32af0d7d3de,
    0x3c7690cebb7aafb0, 0x3feebfdad5362a27, 0x3c931dbdeb54e077, 0x3feebcb299fddd0d,
    0xbc8f94340071a38e, 0x3feeb9b2769d2ca7, 0xbc87deccdc93a349, 0x3feeb6daa2cf6642,
    0xbc78dec6bd0f385f, 0x3feeb42b569d4f82, 0xbc861246ec7b5cf6, 0x3feeb1a4ca5d920f,
    0x3c93350518fdd78e, 0x3feeaf4736b527da, 0x3c7b98b72f8a9b05, 0x3feead12d497c7fd,
    0x3c9063e1e21c5409, 0x3feeab07dd485429, 0x3c34c7855019c6ea, 0x3feea9268a5946b7,
    0x3c9432e62b64c035, 0x3feea76f15ad2148, 0xbc8ce44a6199769f, 0x3feea5e1b976dc09,
    0xbc8c33c53bef4da8, 0x3feea47eb03a5585, 0xbc845378892be9ae, 0x3feea34634ccc320,
    0xbc93cedd78565858, 0x3feea23882552225, 0x3c5710aa807e1964, 0x3feea155d44ca973,
    0xbc93b3efbf5e2228, 0x3feea09e667f3bcd, 0xbc6a12ad8734b982, 0x3feea012750bdabf,
    0xbc6367efb86da9ee, 0x3fee9fb23c651a2f, 0xbc80dc3d54e08851, 0x3fee9f7df9519484,
    0xbc781f647e5a3ecf, 0x3fee9f75e8ec5f74, 0xbc86ee4ac08b7db0, 0x3fee9f9a48a58174,
    0xbc8619321e55e68a, 0x3fee9feb564267c9, 0x3c909ccb5e09d4d3, 0x3feea0694fde5d3f,
    0xbc7b32dcb94da51d, 0x3feea11473eb0187, 0x3c94ecfd5467c06b, 0x3feea1ed0130c132,
    0x3c65ebe1abd66c55, 0x3feea2f336cf4e62, 0xbc88a1c52fb3cf42, 0x3feea427543e1a12,
    0xbc9369b6f13b3734, 0x3feea589994cce13, 0xbc805e843a19ff1e, 0x3feea71a4623c7ad,
    0xbc94d450d872576e, 0x3feea8d99b4492ed, 0x3c90ad675b0e8a00, 0x3feeaac7d98a6699,
    0x3c8db72fc1f0eab4, 0x3feeace5422aa0db, 0xbc65b6609cc5e7ff, 0x3feeaf3216b5448c,
    0x3c7bf68359f35f44, 0x3feeb1ae99157736, 0xbc93091fa71e3d83, 0x3feeb45b0b91ffc6,
    0xbc5da9b88b6c1e29, 0x3feeb737b0cdc5e5, 0xbc6c23f97c90b959, 0x3feeba44cbc8520f,
    0xbc92434322f4f9aa, 0x3feebd829fde4e50, 0xbc85ca6cd7668e4b, 0x3feec0f170ca07ba,
    0x3c71affc2b91ce27, 0x3feec49182a3f090, 0x3c6dd235e10a73bb, 0x3feec86319e32323,
    0xbc87c50422622263, 0x3feecc667b5de565, 0x3c8b1c86e3e231d5, 0x3feed09bec4a2d33,
    0xbc91bbd1d3bcbb15, 0x3feed503b23e255d, 0x3c90cc319cee31d2, 0x3feed99e1330b358,
    0x3c8469846e735ab3, 0x3feede6b5579fdbf, 0xbc82dfcd978e9db4, 0x3feee36bbfd3f37a,
    0x3c8c1a7792cb3387, 0x3feee89f995ad3ad, 0xbc907b8f4ad1d9fa, 0x3feeee07298db666,
    0xbc55c3d956dcaeba, 0x3feef3a2b84f15fb, 0xbc90a40e3da6f640, 0x3feef9728de5593a,
    0xbc68d6f438ad9334, 0x3feeff76f2fb5e47, 0xbc91eee26b588a35, 0x3fef05b030a1064a,
    0x3c74ffd70a5fddcd, 0x3fef0c1e904bc1d2, 0xbc91bdfbfa9298ac, 0x3fef12c25bd71e09,
    0x3c736eae30af0cb3, 0x3fef199bdd85529c, 0x3c8ee3325c9ffd94, 0x3fef20ab5fffd07a,
    0x3c84e08fd10959ac, 0x3fef27f12e57d14b, 0x3c63cdaf384e1a67, 0x3fef2f6d9406e7b5,
    0x3c676b2c6c921968, 0x3fef3720dcef9069, 0xbc808a1883ccb5d2, 0x3fef3f0b555dc3fa,
    0xbc8fad5d3ffffa6f, 0x3fef472d4a07897c, 0xbc900dae3875a949, 0x3fef4f87080d89f2,
    0x3c74a385a63d07a7, 0x3fef5818dcfba487, 0xbc82919e2040220f, 0x3fef60e316c98398,
    0x3c8e5a50d5c192ac, 0x3fef69e603db3285, 0x3c843a59ac016b4b, 0x3fef7321f301b460,
    0xbc82d52107b43e1f, 0x3fef7c97337b9b5f, 0xbc892ab93b470dc9, 0x3fef864614f5a129,
    0x3c74b604603a88d3, 0x3fef902ee78b3ff6, 0x3c83c5ec519d7271, 0x3fef9a51fbc74c83,
    0xbc8ff7128fd391f0, 0x3fefa4afa2a490da, 0xbc8dae98e223747d, 0x3fefaf482d8e67f1,
    0x3c8ec3bc41aa2008, 0x3fefba1bee615a27, 0x3c842b94c3a9eb32, 0x3fefc52b376bba97,
    0x3c8a64a931d185ee, 0x3fefd0765b6e4540, 0xbc8e37bae43be3ed, 0x3fefdbfdad9cbe14,
    0x3c77893b4d91cd9d, 0x3fefe7c1819e90d8, 0x3c5305c14160cc89, 0x3feff3c22b8f71f1,
};

// The constants are kept as bit patterns and reach the registers through splat and splat8, so no
// decimal conversion can alter a last bit. Changing one bit of any of them may make results differ
// from the C library, and self_check then turns the vector path off.
constexpr std::uint64_t kInvLn2N = 0x40671547652b82feULL;    // 128 / ln 2
// The high part ends in 17 zero bits, which leaves 36 significant ones. On the main path |kd|
// stays below 512 * 184.67, about 94,600, which needs 17 bits, so kd times this constant fits a
// double's 53 bits exactly.
constexpr std::uint64_t kNegLn2HiN = 0xbf762e42fefa0000ULL;  // -ln 2 / 128, high part
constexpr std::uint64_t kNegLn2LoN = 0xbd0cf79abc9e3b3aULL;  // -ln 2 / 128, low part
// Near 1.5 * 2^52 neighbouring doubles are 1 apart, so adding this rounds the other term to an
// integer and leaves that integer in the low mantissa bits, in two's complement when it is
// negative.
constexpr std::uint64_t kShift = 0x4338000000000000ULL;      // 1.5 * 2^52
// C2 to C5 multiply r^2 to r^5 in tmp. The linear term has coefficient one and is added together
// with tail.
constexpr std::uint64_t kC2 = 0x3fdffffffffffdbdULL;
constexpr std::uint64_t kC3 = 0x3fc555555555543cULL;
constexpr std::uint64_t kC4 = 0x3fa55555cf172b91ULL;
constexpr std::uint64_t kC5 = 0x3f81111167a4d017ULL;

// Bounds of the main path on |x|: [2^-54, 512).
constexpr double kMainLow = 0x1p-54;
// Below 512 in magnitude the result lies between about 2^-739 and 2^739, so adding to the exponent
// bits of the scale can neither overflow nor reach the subnormals. Arguments beyond that are left
// to the C library.
constexpr double kMainHigh = 512.0;

// Reinterprets the bits as a double in all four lanes, with no numeric conversion. The target
// attribute lets this function use AVX2 and FMA whatever the file's flags are, so it and its
// callers may run only after vector_exp_supported has returned true.
__attribute__((target("avx2,fma"))) inline __m256d splat(std::uint64_t bits) {
  return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits)));
}

// exp of four doubles that all lie on the main path.
__attribute__((target("avx2,fma"))) inline __m256d exp4_main(__m256d x) {
  // For x = 1, x * 128 / ln 2 is about 184.66, which the shift rounds to 185. The low bits of ki
  // then hold 185, and subtracting the shift again turns kd into the plain double 185.
  const __m256d shift = splat(kShift);
  __m256d kd = _mm256_fmadd_pd(x, splat(kInvLn2N), shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  // The reduction takes two steps because ln 2 / 128 does not fit one double: the high part
  // cancels most of x, and the low part then corrects the remainder. For x = 1, r is about
  // -0.0018. In general |r| is at most about ln 2 / 256, small enough for the short polynomial.
  __m256d r = _mm256_fmadd_pd(kd, splat(kNegLn2HiN), x);
  r = _mm256_fmadd_pd(kd, splat(kNegLn2LoN), r);
  // The low seven bits choose the table entry, for negative integers too: 185 gives 57 because 185
  // = 128 + 57, and -185 gives 71 because -185 = -2 * 128 + 71.
  const __m256i idx = _mm256_and_si256(ki, _mm256_set1_epi64x(127));
  // Shifting by 45 puts the multiples of 128 in the exponent field, which starts at bit 52, and
  // the index in the mantissa bits just below. The table has i << 45 already subtracted, so the
  // index part cancels in the sum. The bits of the shift constant itself fall off the top.
  const __m256i top = _mm256_slli_epi64(ki, 45);
  // The four (tail, scale bits) pairs, as two loads of 16 bytes per pair of
  // lanes (faster here than two gathers).
  alignas(32) long long ids[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(ids), idx);
  // The table is read as doubles only to move its bits. The aligned loads need 16-byte addresses,
  // which hold because kTable is aligned to 64 and each pair starts at an even index.
  const double *tab = reinterpret_cast<const double *>(kTable);
  // Lanes 0 and 2 share one register and 1 and 3 the other because the unpack instructions work
  // within 128-bit halves. Unpacking the low elements of p02 and p13 then gives the tails in the
  // order 0, 1, 2, 3, and the high elements give the scale bits in the same order.
  const __m256d p02 =
      _mm256_set_m128d(_mm_load_pd(tab + 2 * ids[2]), _mm_load_pd(tab + 2 * ids[0]));
  const __m256d p13 =
      _mm256_set_m128d(_mm_load_pd(tab + 2 * ids[3]), _mm_load_pd(tab + 2 * ids[1]));
  const __m256d tail = _mm256_unpacklo_pd(p02, p13);
  // This has to be an integer addition, as it raises the exponent field of the stored bits. For x
  // = 1 it yields the bits of 2^(185/128), about 2.7232.
  const __m256i sbits = _mm256_add_epi64(_mm256_castpd_si256(_mm256_unpackhi_pd(p02, p13)), top);
  // From here on each multiply, add and fused step has its counterpart in the scalar formula.
  // Regrouping the terms, or splitting a fused step in two, changes the rounding and so can change
  // the last bit.
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p23 = _mm256_fmadd_pd(r, splat(kC3), splat(kC2));
  const __m256d p45 = _mm256_fmadd_pd(r, splat(kC5), splat(kC4));
  const __m256d lo = _mm256_fmadd_pd(p23, r2, _mm256_add_pd(r, tail));
  const __m256d tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), p45, lo);
  const __m256d scale = _mm256_castsi256_pd(sbits);
  // Computes scale + scale * tmp with a single rounding. For x = 1, tmp is about -0.0018, which
  // brings 2.7232 down to 2.7183.
  return _mm256_fmadd_pd(scale, tmp, scale);
}

// True when all four lanes lie on the main path (NaN never does).
__attribute__((target("avx2,fma"))) inline bool all_main(__m256d x) {
  // Clearing the sign bit gives |x|, so one pair of comparisons covers both signs.
  const __m256d ax = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  // The lower bound is included and the upper one is not. Ordered comparisons are false for NaN,
  // and zero fails the lower bound, so both go to the C library.
  const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(ax, _mm256_set1_pd(kMainLow), _CMP_GE_OQ),
                                   _mm256_cmp_pd(ax, _mm256_set1_pd(kMainHigh), _CMP_LT_OQ));
  return _mm256_movemask_pd(ok) == 0xf;
}

// The plain element forms, each one C library call.
inline double sigmoid_one(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// The square is taken first and negated afterwards. gaussian_vector keeps that order, so its main
// path and this fallback agree.
inline double gaussian_one(double x) { return std::exp(-(x * x)); }

// Four-lane sigmoid: negates the argument, takes its exp and divides, in blocks of eight, then
// four, then single elements. kBias is settled at compile time, and when it is false bias is not
// used. A block is loaded before it is stored, so y may equal x, but arrays that overlap at an
// offset would feed results back in as input.
template <bool kBias>
__attribute__((target("avx2,fma"))) void sigmoid_avx2(const double *x, double bias, double *y,
                                                      std::size_t n) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d b = _mm256_set1_pd(bias);
  std::size_t i = 0;
  // Eight at a time, so that two independent chains overlap.
  for (; i + 8 <= n; i += 8) {
    __m256d v0 = _mm256_loadu_pd(x + i);
    __m256d v1 = _mm256_loadu_pd(x + i + 4);
    if (kBias) {
      v0 = _mm256_add_pd(v0, b);
      v1 = _mm256_add_pd(v1, b);
    }
    // Flipping the sign bit does what the scalar minus does, for zeros and NaN as well, whereas
    // subtracting from 0.0 would turn +0 into +0.
    const __m256d a0 = _mm256_xor_pd(v0, sign);
    const __m256d a1 = _mm256_xor_pd(v1, sign);
    if (all_main(a0) && all_main(a1)) {
      const __m256d e0 = exp4_main(a0);
      const __m256d e1 = exp4_main(a1);
      _mm256_storeu_pd(y + i, _mm256_div_pd(one, _mm256_add_pd(one, e0)));
      _mm256_storeu_pd(y + i + 4, _mm256_div_pd(one, _mm256_add_pd(one, e1)));
    } else {
      // One lane off the main path sends the whole block to the scalar form, so a single zero
      // argument costs eight library calls. Nothing of this block has been stored yet, so x still
      // holds the inputs even when y is the same array.
      for (std::size_t j = i; j < i + 8; ++j) y[j] = sigmoid_one(kBias ? x[j] + bias : x[j]);
    }
  }
  // At most seven elements are left, so this loop runs once or not at all, and the last loop
  // handles up to three.
  for (; i + 4 <= n; i += 4) {
    __m256d v = _mm256_loadu_pd(x + i);
    if (kBias) v = _mm256_add_pd(v, b);
    const __m256d arg = _mm256_xor_pd(v, sign);
    if (all_main(arg)) {
      _mm256_storeu_pd(y + i, _mm256_div_pd(one, _mm256_add_pd(one, exp4_main(arg))));
    } else {
      for (std::size_t j = i; j < i + 4; ++j) y[j] = sigmoid_one(kBias ? x[j] + bias : x[j]);
    }
  }
  for (; i < n; ++i) y[i] = sigmoid_one(kBias ? x[i] + bias : x[i]);
}

// GCC 12 warns that the AVX-512 intrinsics' own undefined sources may be
// used uninitialised (a false positive inside its headers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The same exp on eight doubles (AVX-512F): the same operations in the
// same order, so the same bits.
__attribute__((target("avx512f"))) inline __m512d splat8(std::uint64_t bits) {
  return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(bits)));
}

// The table's pairs at a, b, c, d (offsets into tab) in one register.
__attribute__((target("avx512f"))) inline __m512d pairs4(const double *tab, long long a,
                                                         long long b, long long c, long long d) {
  // The second argument of _mm256_set_m128d is the low half, so the pairs end up in the order a,
  // b, c, d from the lowest lane upwards.
  const __m256d lo = _mm256_set_m128d(_mm_load_pd(tab + b), _mm_load_pd(tab + a));
  const __m256d hi = _mm256_set_m128d(_mm_load_pd(tab + d), _mm_load_pd(tab + c));
  return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1);
}

// Requires all eight lanes on the main path, which callers establish with main8. Any change to the
// arithmetic in exp4_main must be made here too, or results would depend on the processor.
__attribute__((target("avx512f"))) inline __m512d exp8_main(__m512d x) {
  const __m512d shift = splat8(kShift);
  __m512d kd = _mm512_fmadd_pd(x, splat8(kInvLn2N), shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  __m512d r = _mm512_fmadd_pd(kd, splat8(kNegLn2HiN), x);
  r = _mm512_fmadd_pd(kd, splat8(kNegLn2LoN), r);
  // The index is doubled here, so ids already holds offsets into tab. In exp4_main ids holds plain
  // indices and the doubling happens at each load.
  const __m512i pair = _mm512_slli_epi64(_mm512_and_si512(ki, _mm512_set1_epi64(127)), 1);
  const __m512i top = _mm512_slli_epi64(ki, 45);
  // The eight (tail, scale bits) pairs, as 16-byte loads (faster here than
  // gathers), pairs 0 2 4 6 in one register and 1 3 5 7 in the other.
  alignas(64) long long ids[8];
  _mm512_store_si512(ids, pair);
  const double *tab = reinterpret_cast<const double *>(kTable);
  // As in the four-lane form, the unpacks work within 128-bit lanes, so splitting even and odd
  // pairs brings tails and scale bits out in the order 0 to 7.
  const __m512d even = pairs4(tab, ids[0], ids[2], ids[4], ids[6]);
  const __m512d odd = pairs4(tab, ids[1], ids[3], ids[5], ids[7]);
  const __m512d tail = _mm512_unpacklo_pd(even, odd);
  const __m512i sbits = _mm512_add_epi64(_mm512_castpd_si512(_mm512_unpackhi_pd(even, odd)), top);
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d p23 = _mm512_fmadd_pd(r, splat8(kC3), splat8(kC2));
  const __m512d p45 = _mm512_fmadd_pd(r, splat8(kC5), splat8(kC4));
  const __m512d lo = _mm512_fmadd_pd(p23, r2, _mm512_add_pd(r, tail));
  const __m512d tmp = _mm512_fmadd_pd(_mm512_mul_pd(r2, r2), p45, lo);
  const __m512d scale = _mm512_castsi512_pd(sbits);
  return _mm512_fmadd_pd(scale, tmp, scale);
}

// Lanes of x on the main path, as a mask (NaN never is).
__attribute__((target("avx512f"))) inline __mmask8 main8(__m512d x) {
  const __m512d ax = _mm512_abs_pd(x);
  return _mm512_cmp_pd_mask(ax, _mm512_set1_pd(kMainLow), _CMP_GE_OQ) &
         _mm512_cmp_pd_mask(ax, _mm512_set1_pd(kMainHigh), _CMP_LT_OQ);
}

// -(x + bias) (or -x), the sign flipped as the scalar negation flips it.
template <bool kBias>
__attribute__((target("avx512f"))) inline __m512d negated8(const double *x, __m512d b) {
  __m512d v = _mm512_loadu_pd(x);
  if (kBias) v = _mm512_add_pd(v, b);
  // The sign is flipped with an integer xor because the floating-point xor on 512 bits needs
  // AVX-512DQ, while this function asks only for AVX-512F.
  return _mm512_castsi512_pd(
      _mm512_xor_si512(_mm512_castpd_si512(v), _mm512_set1_epi64(INT64_MIN)));
}

// Eight-lane counterpart of sigmoid_avx2, with the same rules for bias, aliasing and fallback. Its
// blocks are sixteen, then eight, and up to seven last elements go one by one through the C
// library, as there is no four-lane step.
template <bool kBias>
__attribute__((target("avx512f"))) void sigmoid_avx512(const double *x, double bias, double *y,
                                                       std::size_t n) {
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d b = _mm512_set1_pd(bias);
  std::size_t i = 0;
  // Sixteen at a time, so that two independent chains overlap.
  for (; i + 16 <= n; i += 16) {
    const __m512d a0 = negated8<kBias>(x + i, b);
    const __m512d a1 = negated8<kBias>(x + i + 8, b);
    // The masks are combined with and, so 0xff means that all sixteen lanes qualify.
    if ((main8(a0) & main8(a1)) == 0xff) {
      const __m512d e0 = exp8_main(a0);
      const __m512d e1 = exp8_main(a1);
      _mm512_storeu_pd(y + i, _mm512_div_pd(one, _mm512_add_pd(one, e0)));
      _mm512_storeu_pd(y + i + 8, _mm512_div_pd(one, _mm512_add_pd(one, e1)));
    } else {
      for (std::size_t j = i; j < i + 16; ++j) y[j] = sigmoid_one(kBias ? x[j] + bias : x[j]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m512d a = negated8<kBias>(x + i, b);
    if (main8(a) == 0xff) {
      _mm512_storeu_pd(y + i, _mm512_div_pd(one, _mm512_add_pd(one, exp8_main(a))));
    } else {
      for (std::size_t j = i; j < i + 8; ++j) y[j] = sigmoid_one(kBias ? x[j] + bias : x[j]);
    }
  }
  for (; i < n; ++i) y[i] = sigmoid_one(kBias ? x[i] + bias : x[i]);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The answer is found at the first call and kept in a local static, whose initialisation is
// thread-safe, so later calls cost little more than a test.
bool avx512_supported() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
}

// The sigmoid's vector form: eight lanes where the processor has them.
template <bool kBias>
void sigmoid_wide(const double *x, double bias, double *y, std::size_t n) {
  if (avx512_supported()) {
    sigmoid_avx512<kBias>(x, bias, y, n);
  } else {
    sigmoid_avx2<kBias>(x, bias, y, n);
  }
}

}  // namespace

namespace fast_exp_detail {

// Both features are tested because the four-lane functions are compiled for AVX2 and FMA together.
// Running them without either could stop the process with an illegal instruction.
bool vector_exp_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Plain exp in blocks of four, with the C library for the last one to three elements and for any
// block holding a lane off the main path. The processor must already have passed
// vector_exp_supported.
__attribute__((target("avx2,fma"))) void exp_vector(const double *x, double *y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    if (all_main(v)) {
      _mm256_storeu_pd(y + i, exp4_main(v));
    } else {
      for (std::size_t j = i; j < i + 4; ++j) y[j] = std::exp(x[j]);
    }
  }
  for (; i < n; ++i) y[i] = std::exp(x[i]);
}

// Biased sigmoid at the widest vector size available. It does not ask fast_exp_active, so
// self_check can call it while that answer is still being worked out.
void sigmoid_vector(const double *x, double bias, double *y, std::size_t n) {
  sigmoid_wide<true>(x, bias, y, n);
}

// Stays on four lanes even where AVX-512 is present, so that form can be run on such a processor
// too.
void sigmoid_vector4(const double *x, double bias, double *y, std::size_t n) {
  sigmoid_avx2<true>(x, bias, y, n);
}

// Squares, negates, then follows the same block scheme as exp_vector. The main path covers |x|
// from 2^-27 up to just under 22.63: x = 22 gives -484 and stays on it, while x = 23 gives -529
// and sends its block of four to the C library.
__attribute__((target("avx2,fma"))) void gaussian_vector(const double *x, double *y,
                                                         std::size_t n) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    const __m256d arg = _mm256_xor_pd(_mm256_mul_pd(v, v), sign);
    if (all_main(arg)) {
      _mm256_storeu_pd(y + i, exp4_main(arg));
    } else {
      for (std::size_t j = i; j < i + 4; ++j) y[j] = gaussian_one(x[j]);
    }
  }
  for (; i < n; ++i) y[i] = gaussian_one(x[i]);
}

void exp_scalar(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

// Reference form with one library call per element. The bias is added before the sigmoid, as in
// the vector form.
void sigmoid_scalar(const double *x, double bias, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = sigmoid_one(x[i] + bias);
}

void gaussian_scalar(const double *x, double *y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = gaussian_one(x[i]);
}

// Compares the vector form with the C library on a fixed set of a few
// thousand arguments: every table entry, the ends of the main path, the
// values a hidden layer takes, and the whole range of finite results.
bool self_check() {
  // This test must come first, since the calls further down execute AVX2 and FMA instructions.
  if (!vector_exp_supported()) return false;
  constexpr int kCount = 4096;
  const CBuffer<double> args_buf = zeroed<double>(kCount);
  const CBuffer<double> fast_buf = zeroed<double>(kCount);
  // Without memory the check counts as failed, which selects the scalar forms and raises no error.
  if (!args_buf || !fast_buf) return false;
  double *args = args_buf.get();
  double *fast = fast_buf.get();
  int k = 0;
  const double step = 0x1.62e42fefa39efp-8;  // ln 2 / 128
  // Four arguments for each of 256 integers fill the first 1024 places. The offsets 0.37 and -0.49
  // still round to i, while 0.5 sits at the tie between two entries. The group at i = 0 contains a
  // zero and goes to the C library, so table entry 0 is exercised by i = -128, whose low seven
  // bits are also 0.
  for (int i = -128; i < 128 && k + 4 <= 1024; ++i) {
    const double c = i * step;
    args[k++] = c;
    args[k++] = c + 0.37 * step;
    args[k++] = c - 0.49 * step;
    args[k++] = c + 0.5 * step;
  }
  const double edges[] = {kMainLow, kMainHigh, -kMainLow, -kMainHigh};
  for (double e : edges) {
    double v = e;
    // Each bound is followed by its seven neighbours towards zero. 512 itself is off the main path
    // and its neighbours are on it, while 2^-54 is on it and its neighbours are off.
    for (int j = 0; j < 8; ++j, v = std::nextafter(v, 0.0)) args[k++] = v;
  }
  // The state must not be zero, since xorshift would then stay at zero. A fixed start gives the
  // same arguments in every run.
  std::uint64_t s = 0x9e3779b97f4a7c15ULL;  // fixed xorshift sequence
  while (k < kCount) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const double u = static_cast<double>(s >> 11) * 0x1p-53;  // [0, 1)
    // Even places stay within -40 to 40, where whole blocks can take the main path, and odd places
    // spread over -745 to 710.
    args[k] = (k % 2 == 0) ? -40.0 + 80.0 * u : -745.0 + 1455.0 * u;
    ++k;
  }
  exp_vector(args, fast, kCount);
  for (int i = 0; i < kCount; ++i) {
    const double ref = std::exp(args[i]);
    // Comparing bytes demands identical bits, so a difference in the last place, or in the sign of
    // a zero, already rejects the vector form.
    if (std::memcmp(&ref, &fast[i], sizeof ref) != 0) return false;
  }
  // Where AVX-512 is present this run goes through the eight-lane code, which exp_vector above
  // does not use.
  sigmoid_vector(args, 0.0, fast, kCount);
  for (int i = 0; i < kCount; ++i) {
    const double ref = sigmoid_one(args[i] + 0.0);
    if (std::memcmp(&ref, &fast[i], sizeof ref) != 0) return false;
  }
  return true;
}

}  // namespace fast_exp_detail

// The first call runs self_check and the result holds for the rest of the process. self_check must
// not reach this function, even indirectly, because re-entering the initialisation of a local
// static is undefined. That is why it calls the detail functions and not exp_n or sigmoid_n.
bool fast_exp_active() {
  static const bool active = fast_exp_detail::self_check();
  return active;
}

void exp_n(const double *x, double *y, std::size_t n) {
  if (fast_exp_active()) {
    fast_exp_detail::exp_vector(x, y, n);
  } else {
    fast_exp_detail::exp_scalar(x, y, n);
  }
}

// Uses the form without a bias, which skips the addition altogether. As in the other public
// functions here, x and y may be the same array.
void sigmoid_n(const double *x, double *y, std::size_t n) {
  if (fast_exp_active()) {
    sigmoid_wide<false>(x, 0.0, y, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) y[i] = sigmoid_one(x[i]);
  }
}

// Adds the bias and activates in one pass over the row, so activate_rows needs no separate loop
// for the sum.
void sigmoid_bias_n(const double *x, double bias, double *y, std::size_t n) {
  if (fast_exp_active()) {
    fast_exp_detail::sigmoid_vector(x, bias, y, n);
  } else {
    fast_exp_detail::sigmoid_scalar(x, bias, y, n);
  }
}

void gaussian_n(const double *x, double *y, std::size_t n) {
  if (fast_exp_active()) {
    fast_exp_detail::gaussian_vector(x, y, n);
  } else {
    fast_exp_detail::gaussian_scalar(x, y, n);
  }
}

}  // namespace elm::core
