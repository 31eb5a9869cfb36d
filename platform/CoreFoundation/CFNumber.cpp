// A number remembers whether it was made from an integer or a floating-point
// value: property lists write the two differently, and a saved value must come
// back as the kind it was.
#include "CFInternal.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

using namespace cf;

struct __CFNumber final : Object {
    static constexpr CFTypeID kTypeID = kTypeNumber;
    // Each constructor zeroes the field of the other kind, so isFloat must be checked before
    // either value is read.
    __CFNumber(CFNumberType t, int64_t i) : Object(kTypeID, false), type(t), isFloat(false), integer(i), real(0) {}
    __CFNumber(CFNumberType t, double d) : Object(kTypeID, false), type(t), isFloat(true), integer(0), real(d) {}

    bool equals(const Object* other) const override;
    CFHashCode hash() const override;

    const CFNumberType type; // canonical: SInt8..SInt64, Float32 or Float64
    const bool isFloat;
    const int64_t integer;
    const double real;
};

namespace {

// 2^63, which a double holds exactly. INT64_MAX is not representable and would round up to this
// same value.
constexpr double kTwo63 = 9223372036854775808.0;

// The integer a double equals exactly, if there is one.
bool exactInteger(double d, int64_t* out)
{
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    // The range includes -2^63 but leaves out 2^63, so the cast below cannot overflow.
    if (!(d >= -kTwo63 && d < kTwo63))
        return false;
    double t = std::trunc(d);
    if (t != d)
        return false;
    *out = static_cast<int64_t>(t);
    return true;
}

// Folds the C type names onto fixed-width ones, with long taken as 64 bits. An unknown type gives
// 0, which callers treat as a refusal.
CFNumberType canonicalType(CFNumberType t)
{
    switch (t) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType: return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: return kCFNumberFloat64Type;
    default: return 0;
    }
}

void integerRange(CFNumberType canonical, int64_t* lo, int64_t* hi)
{
    switch (canonical) {
    case kCFNumberSInt8Type: *lo = INT8_MIN, *hi = INT8_MAX; break;
    case kCFNumberSInt16Type: *lo = INT16_MIN, *hi = INT16_MAX; break;
    case kCFNumberSInt32Type: *lo = INT32_MIN, *hi = INT32_MAX; break;
    default: *lo = INT64_MIN, *hi = INT64_MAX; break;
    }
}

// The value must already be clamped to the type's range, or the casts would drop high bits. memcpy
// is used because the caller's buffer need not be aligned.
void storeInteger(CFNumberType canonical, int64_t v, void* out)
{
    switch (canonical) {
    case kCFNumberSInt8Type: {
        int8_t x = static_cast<int8_t>(v);
        std::memcpy(out, &x, sizeof x);
        break;
    }
    case kCFNumberSInt16Type: {
        int16_t x = static_cast<int16_t>(v);
        std::memcpy(out, &x, sizeof x);
        break;
    }
    case kCFNumberSInt32Type: {
        int32_t x = static_cast<int32_t>(v);
        std::memcpy(out, &x, sizeof x);
        break;
    }
    default: std::memcpy(out, &v, sizeof v); break;
    }
}

// double to float without the undefined behaviour of an out-of-range cast.
float toFloat(double d)
{
    if (std::isnan(d))
        return std::numeric_limits<float>::quiet_NaN();
    // Anything beyond FLT_MAX becomes infinity, even a value so close that rounding would have
    // brought it back to FLT_MAX.
    if (d > FLT_MAX)
        return std::numeric_limits<float>::infinity();
    if (d < -FLT_MAX)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

} // namespace

bool __CFNumber::equals(const Object* other) const
{
    auto o = static_cast<const __CFNumber*>(other);
    if (!isFloat && !o->isFloat)
        return integer == o->integer;
    // NaN counts as equal to NaN here, unlike in plain C++, so such a number can be found again as
    // a key.
    if (isFloat && o->isFloat)
        return real == o->real || (std::isnan(real) && std::isnan(o->real));
    // Mixed kinds: equal only when the float is exactly that integer.
    int64_t asInt;
    double d = isFloat ? real : o->real;
    int64_t i = isFloat ? o->integer : integer;
    // The comparison is made between integers because widening to double loses digits: 2^53 + 1
    // would round to 2^53 and wrongly match the float 2^53.
    return exactInteger(d, &asInt) && asInt == i;
}

CFHashCode __CFNumber::hash() const
{
    // Integral floats hash like the integer they equal, as CFEqual demands.
    int64_t i = integer;
    // exactInteger also fills i when it succeeds, so the last line serves both kinds. Negative
    // zero becomes integer 0 and hashes like the 0.0 it equals.
    if (isFloat && !exactInteger(real, &i)) {
        // All NaNs are equal to each other whatever their bits, so they need one shared hash.
        if (std::isnan(real))
            return 0x7ff8;
        double d = real;
        return hashBytes(&d, sizeof d);
    }
    return hashBytes(&i, sizeof i);
}

CFTypeID CFNumberGetTypeID(void) { return kTypeNumber; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr)
{
    if (valuePtr == nullptr)
        return nullptr;
    CFNumberType t = canonicalType(theType);
    switch (t) {
    case kCFNumberSInt8Type: {
        int8_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        return new __CFNumber(t, int64_t(v));
    }
    case kCFNumberSInt16Type: {
        int16_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        return new __CFNumber(t, int64_t(v));
    }
    case kCFNumberSInt32Type: {
        int32_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        return new __CFNumber(t, int64_t(v));
    }
    case kCFNumberSInt64Type: {
        int64_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        return new __CFNumber(t, v);
    }
    case kCFNumberFloat32Type: {
        float v;
        std::memcpy(&v, valuePtr, sizeof v);
        // Widening a float to double is exact, so one field serves both floating-point types.
        return new __CFNumber(t, double(v));
    }
    case kCFNumberFloat64Type: {
        double v;
        std::memcpy(&v, valuePtr, sizeof v);
        return new __CFNumber(t, v);
    }
    default: return nullptr;
    }
}

CFNumberType CFNumberGetType(CFNumberRef number)
{
    auto n = as<__CFNumber>(number);
    return n == nullptr ? 0 : n->type;
}

Boolean CFNumberIsFloatType(CFNumberRef number)
{
    auto n = as<__CFNumber>(number);
    return n != nullptr && n->isFloat;
}

// The result says whether the conversion lost nothing. An inexact value is still written; nothing
// is written for a null or mistyped number, a null pointer or an unknown type.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr)
{
    auto n = as<__CFNumber>(number);
    CFNumberType t = canonicalType(theType);
    if (n == nullptr || valuePtr == nullptr || t == 0)
        return false;

    if (t == kCFNumberFloat64Type) {
        double v;
        bool exact = true;
        if (n->isFloat) {
            v = n->real;
        } else {
            v = static_cast<double>(n->integer);
            int64_t back;
            // Converting back reveals rounding: 2^53 + 1 comes back as 2^53, so the answer is
            // false. INT64_MAX rounds to 2^63, which exactInteger refuses.
            exact = exactInteger(v, &back) && back == n->integer;
        }
        std::memcpy(valuePtr, &v, sizeof v);
        return exact;
    }
    if (t == kCFNumberFloat32Type) {
        double d = n->isFloat ? n->real : static_cast<double>(n->integer);
        float v = toFloat(d);
        bool exact;
        if (n->isFloat) {
            exact = static_cast<double>(v) == n->real || std::isnan(n->real);
        } else {
            int64_t back;
            // Compared with the original integer, so rounding on the way to double or to float is
            // caught: 16777217 becomes 16777216 and reports false.
            exact = exactInteger(static_cast<double>(v), &back) && back == n->integer;
        }
        std::memcpy(valuePtr, &v, sizeof v);
        return exact;
    }

    int64_t lo, hi;
    integerRange(t, &lo, &hi);
    int64_t v;
    bool exact = true;
    if (n->isFloat) {
        // Truncate toward zero; out of range saturates, NaN gives 0.
        double d = n->real;
        if (std::isnan(d)) {
            v = 0;
            exact = false;
        } else if (d <= static_cast<double>(lo)) {
            // For an 8-bit target, -128.0 gives -128 exactly, while -128.5 gives -128 and reports
            // false.
            v = lo;
            exact = d == static_cast<double>(lo);
        } else if (d >= static_cast<double>(hi)) {
            // (double)INT64_MAX rounds up to 2^63, which no int64 equals.
            v = hi;
            exact = hi != INT64_MAX && d == static_cast<double>(hi);
        } else {
            // Strictly between the limits, so the cast is defined: 3.7 gives 3 and -3.7 gives -3,
            // both inexact.
            double tr = std::trunc(d);
            v = static_cast<int64_t>(tr);
            exact = tr == d;
        }
    } else {
        v = n->integer;
        // Integers saturate as well: 300 read as an 8-bit value gives 127 and reports false.
        if (v < lo) {
            v = lo;
            exact = false;
        } else if (v > hi) {
            v = hi;
            exact = false;
        }
    }
    storeInteger(t, v, valuePtr);
    return exact;
}
