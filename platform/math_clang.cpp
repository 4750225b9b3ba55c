/*
 * Computes 4x4 matrix products, transposes and inverses, vector transforms and a few scalar
 * functions on plain float and double arrays. The exported functions are thin wrappers: they
 * unpack the structs and pass their arrays to the templates in the unnamed namespace, whose type
 * deduction selects the precision. The inverse runs in stages, from 2x2 minors to cofactors,
 * determinant and scaled adjugate. No state is kept between calls.
 */
#include "platform/math_clang.h"

#include <cmath>
#include <type_traits>

namespace {

constexpr int kDim = 4;

template <class T>
constexpr T at(const T* m, int row, int col)
{
    return m[row * kDim + col];
}

// Sums are formed left to right in Acc: float when both operands are float, else double.
template <class R, class A, class B>
R productElement(const A* a, const B* b, int row, int col)
{
    using Acc = std::common_type_t<A, B>;
    // The sum starts from the first product, not from zero, so a result made only of negative
    // zeros keeps its sign.
    Acc sum = Acc(at(a, row, 0)) * Acc(at(b, 0, col));
    for (int k = 1; k < kDim; ++k) {
        sum = sum + Acc(at(a, row, k)) * Acc(at(b, k, col));
    }
    // Narrowing happens once, after the whole sum, so a float result from double operands is
    // rounded to float a single time.
    return static_cast<R>(sum);
}

template <class R, class A, class B>
void product(R* r, const A* a, const B* b)
{
    // Elements are stored while later ones still read a and b, which is why r must not share
    // memory with either.
    for (int row = 0; row < kDim; ++row) {
        for (int col = 0; col < kDim; ++col) {
            r[row * kDim + col] = productElement<R>(a, b, row, col);
        }
    }
}

template <class R, class A, class B>
void productTransposed(R* r, const A* a, const B* b)
{
    for (int row = 0; row < kDim; ++row) {
        for (int col = 0; col < kDim; ++col) {
            // Only the destination index is swapped: the element computed for row 1, column 2 goes
            // to index 2 * 4 + 1 = 9 instead of 6.
            r[col * kDim + row] = productElement<R>(a, b, row, col);
        }
    }
}

template <class R, class S>
void transpose(R* r, const S* s)
{
    for (int row = 0; row < kDim; ++row) {
        for (int col = 0; col < kDim; ++col) {
            r[row * kDim + col] = static_cast<R>(at(s, col, row));
        }
    }
}

// 2x2 minors of two rows, indexed by column pair: (0,1) (0,2) (0,3) (1,2) (1,3) (2,3).
template <class Acc>
struct PairMinors {
    Acc v[6];
};

// Needs 0 <= a < b <= 3. For the pair (1,3) the base is 3 and the step is 3 - 1 - 1 = 1, giving
// index 4.
constexpr int pairIndex(int a, int b)
{
    constexpr int kBase[3] = {0, 3, 5};
    return kBase[a] + (b - a - 1);
}

template <class Acc, class S>
PairMinors<Acc> pairMinors(const S* m, int rowA, int rowB)
{
    PairMinors<Acc> p{};
    // With a = 3 the inner loop is empty, so pairIndex never sees a first column beyond its three
    // bases.
    for (int a = 0; a < kDim; ++a) {
        for (int b = a + 1; b < kDim; ++b) {
            p.v[pairIndex(a, b)] =
                Acc(at(m, rowA, a)) * Acc(at(m, rowB, b)) - Acc(at(m, rowA, b)) * Acc(at(m, rowB, a));
        }
    }
    return p;
}

// Cofactor of [row][col]: the 3x3 minor is expanded along the one row that shares its half
// (rows 0-1 or rows 2-3) with `row`, against the 2x2 minors of the other half.
template <class Acc, class S>
Acc cofactor(const S* m, const PairMinors<Acc>& upper, const PairMinors<Acc>& lower, int row,
             int col)
{
    // Flipping the lowest bit pairs 0 with 1 and 2 with 3, which gives the remaining row of the
    // same half.
    int other = row ^ 1;
    const PairMinors<Acc>& minors = row < 2 ? lower : upper;
    // The columns are gathered in ascending order, as pairIndex requires of its arguments.
    int cols[3];
    int n = 0;
    for (int c = 0; c < kDim; ++c) {
        if (c != col) {
            cols[n++] = c;
        }
    }
    // The row `other` is the first or last of the three rows left, so the signs run plus, minus,
    // plus in both cases. For row 2, column 1 it is row 3, with columns 0, 2, 3 and the minors of
    // rows 0-1.
    Acc minor = Acc(at(m, other, cols[0])) * minors.v[pairIndex(cols[1], cols[2])] -
                Acc(at(m, other, cols[1])) * minors.v[pairIndex(cols[0], cols[2])] +
                Acc(at(m, other, cols[2])) * minors.v[pairIndex(cols[0], cols[1])];
    return ((row + col) & 1) != 0 ? -minor : minor;
}

template <class R>
void identity(R* r)
{
    // The diagonal lies at indices 0, 5, 10 and 15, the multiples of kDim + 1.
    for (int i = 0; i < kDim * kDim; ++i) {
        r[i] = (i % (kDim + 1)) == 0 ? R(1) : R(0);
    }
}

template <class Acc, class R, class S>
void inverse(R* r, const S* m)
{
    PairMinors<Acc> upper = pairMinors<Acc>(m, 0, 1);
    PairMinors<Acc> lower = pairMinors<Acc>(m, 2, 3);
    Acc cof[kDim * kDim];
    for (int row = 0; row < kDim; ++row) {
        for (int col = 0; col < kDim; ++col) {
            cof[row * kDim + col] = cofactor(m, upper, lower, row, col);
        }
    }
    // The determinant is expanded down column 0, reusing cofactors that the adjugate needs anyway.
    Acc det = Acc(at(m, 0, 0)) * cof[0];
    for (int row = 1; row < kDim; ++row) {
        det = det + Acc(at(m, row, 0)) * cof[row * kDim];
    }
    // The comparison is exact, so a tiny non-zero determinant is still divided by, and a NaN
    // determinant goes on and spreads into the result.
    if (det == Acc(0)) {
        identity(r);
        return;
    }
    Acc scale = Acc(1) / det;
    // The adjugate is the transposed cofactor matrix.
    for (int row = 0; row < kDim; ++row) {
        for (int col = 0; col < kDim; ++col) {
            r[row * kDim + col] = static_cast<R>(cof[col * kDim + row] * scale);
        }
    }
}

// Uses the upper left length x length part of m; length is 3 or 4. Each out[i] is stored before v
// is read again for the next column, so out must not alias v.
void rowVectorTimes(float* out, const float* v, int length, const float* m, bool point)
{
    for (int i = 0; i < length; ++i) {
        float sum = v[0] * at(m, 0, i);
        for (int k = 1; k < length; ++k) {
            sum = sum + v[k] * at(m, k, i);
        }
        // For a point, row 3 is the translation: with an identity 3x3 part and row 3 starting 10,
        // 20, 30, the point (1, 2, 3) becomes (11, 22, 33).
        out[i] = point ? sum + at(m, 3, i) : sum;
    }
}

}  // namespace

unsigned int cpumBSF_clang(unsigned int value)
{
    // __builtin_ctz is undefined for 0, hence the test. Inputs 0 and 1 both return 0, so callers
    // must tell them apart themselves.
    return value == 0 ? 0 : static_cast<unsigned int>(__builtin_ctz(value));
}

unsigned int cpumBSR_clang(unsigned int value)
{
    // __builtin_clz is undefined for 0 too. An input of 1 gives 31 and 0x80000000 gives 0; the bit
    // index would be 31 minus the result.
    return value == 0 ? 0 : static_cast<unsigned int>(__builtin_clz(value));
}

void cpumMatrixCopyByCol_ff_clang(T4x4_tag* pDst, const T4x4_tag* pSrc)
{
    transpose(pDst->e, pSrc->e);
}

void cpumMatrixCopyByCol_fd_clang(T4x4_tag* pDst, const T4x4_double_tag* pSrc)
{
    transpose(pDst->e, pSrc->e);
}

void cpumMatrixProduct_fff_clang(T4x4_tag* pResult, const T4x4_tag* pA, const T4x4_tag* pB)
{
    product(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct_ddd_clang(T4x4_double_tag* pResult, const T4x4_double_tag* pA,
                                 const T4x4_double_tag* pB)
{
    product(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct_fdd_clang(T4x4_tag* pResult, const T4x4_double_tag* pA,
                                 const T4x4_double_tag* pB)
{
    product(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct_dff_clang(T4x4_double_tag* pResult, const T4x4_tag* pA, const T4x4_tag* pB)
{
    product(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct_dfd_clang(T4x4_double_tag* pResult, const T4x4_tag* pA,
                                 const T4x4_double_tag* pB)
{
    product(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct_ffd_clang(T4x4_tag* pResult, const T4x4_tag* pA, const T4x4_double_tag* pB)
{
    product(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct2Trans_fff_clang(T4x4_tag* pResult, const T4x4_tag* pA, const T4x4_tag* pB)
{
    productTransposed(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct2Trans_ddd_clang(T4x4_double_tag* pResult, const T4x4_double_tag* pA,
                                       const T4x4_double_tag* pB)
{
    productTransposed(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct2Trans_fdd_clang(T4x4_tag* pResult, const T4x4_double_tag* pA,
                                       const T4x4_double_tag* pB)
{
    productTransposed(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct2Trans_dff_clang(T4x4_double_tag* pResult, const T4x4_tag* pA,
                                       const T4x4_tag* pB)
{
    productTransposed(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct2Trans_dfd_clang(T4x4_double_tag* pResult, const T4x4_tag* pA,
                                       const T4x4_double_tag* pB)
{
    productTransposed(pResult->e, pA->e, pB->e);
}

void cpumMatrixProduct2Trans_ffd_clang(T4x4_tag* pResult, const T4x4_tag* pA,
                                       const T4x4_double_tag* pB)
{
    productTransposed(pResult->e, pA->e, pB->e);
}

void cpumMatrixInverse_dd_clang(T4x4_double_tag* pResult, const T4x4_double_tag* pSrc)
{
    inverse<double>(pResult->e, pSrc->e);
}

void cpumMatrixInverse_fd_clang(T4x4_tag* pResult, const T4x4_double_tag* pSrc)
{
    // The working type is named explicitly, so minors, determinant and scale stay in double and
    // only the final elements become float.
    inverse<double>(pResult->e, pSrc->e);
}

void cpumMatrixInverse_ff_clang(T4x4_tag* pResult, const T4x4_tag* pSrc)
{
    inverse<float>(pResult->e, pSrc->e);
}

void cpumMatrixV3By3x3_clang(V3_tag* pOut, const V3_tag* pV, const T4x4_tag* pM)
{
    rowVectorTimes(pOut->e, pV->e, 3, pM->e, false);
}

void cpumMatrixV3By4x3_clang(V3_tag* pOut, const V3_tag* pV, const T4x4_tag* pM)
{
    rowVectorTimes(pOut->e, pV->e, 3, pM->e, true);
}

void cpumMatrixV4By4x4_clang(V4_tag* pOut, const V4_tag* pV, const T4x4_tag* pM)
{
    rowVectorTimes(pOut->e, pV->e, 4, pM->e, false);
}

void cpumMatrixV4By4x4Trans_clang(V4_tag* pOut, const V4_tag* pV, const T4x4_tag* pM)
{
    for (int i = 0; i < kDim; ++i) {
        // Walks along row i of the matrix where rowVectorTimes walks down column i, so no
        // transposed copy is needed.
        float sum = pV->e[0] * at(pM->e, i, 0);
        for (int k = 1; k < kDim; ++k) {
            sum = sum + pV->e[k] * at(pM->e, i, k);
        }
        pOut->e[i] = sum;
    }
}

void cpumNormalizeV3_clang(V3_tag* pV)
{
    float* v = pV->e;
    float s = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // Avoids dividing by zero. Components so small that their squares underflow, such as 1e-30,
    // also end here. Otherwise (3, 0, 4) has s = 25, length 5 and becomes (0.6, 0, 0.8).
    if (s == 0.0f) {
        v[0] = v[1] = v[2] = 0.0f;
        return;
    }
    float length = std::sqrt(s);
    for (int i = 0; i < 3; ++i) {
        v[i] = v[i] / length;
    }
}

float cpumPow_clang(float base, float exponent)
{
    return std::pow(base, exponent);
}

float cpumExp_clang(float x)
{
    return std::exp(x);
}
