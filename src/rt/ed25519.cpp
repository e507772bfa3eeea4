/*
 * Tests whether a curve point exists for a compressed key, using OpenSSL big numbers modulo p. It
 * builds p and d from their definitions, reads y from the bytes, forms the fraction that x^2 must
 * equal and asks by Euler's criterion whether that has a root, without ever computing x. OpenSSL
 * failures go to broken_invariant instead of being returned as false.
 */
#include "rt/ed25519.hpp"

#include <algorithm>
#include <memory>
#include <openssl/bn.h>

#include "rt/failure.hpp"

namespace rt {

namespace {

struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn make_bn() {
    Bn b(BN_new());
    if (!b) broken_invariant("out of memory for a big number");
    return b;
}

// For OpenSSL calls that return 1 on success; those that return a pointer are compared with
// nullptr where they are called.
void check(int rc) {
    if (rc != 1) broken_invariant("big number arithmetic failed");
}

}  // namespace

bool is_valid_ed25519_point(const std::array<std::uint8_t, 32>& compressed) {
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    if (!ctx) broken_invariant("out of memory for a big number context");

    // p = 2^255 - 19
    Bn p = make_bn();
    check(BN_set_bit(p.get(), 255));
    check(BN_sub_word(p.get(), 19));

    // d = -121665 / 121666 mod p
    Bn num = make_bn();
    Bn den = make_bn();
    Bn d = make_bn();
    check(BN_set_word(num.get(), 121665));
    // p - 121665 is the residue of -121665, which keeps the numerator non-negative.
    check(BN_sub(num.get(), p.get(), num.get()));
    check(BN_set_word(den.get(), 121666));
    if (BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) == nullptr)
        broken_invariant("no inverse mod p");
    check(BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get()));

    // y: little-endian, sign bit cleared, reduced modulo p.
    std::array<std::uint8_t, 32> le = compressed;
    le[31] &= 0x7F;
    Bn y = make_bn();
    if (BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get()) == nullptr) broken_invariant("bad y");
    // The values p to 2^255 - 1 still fit in 255 bits; they wrap to 0 to 18.
    check(BN_nnmod(y.get(), y.get(), p.get(), ctx.get()));

    // u = y^2 - 1, v = d*y^2 + 1; v is never zero because d is not a square.
    Bn yy = make_bn();
    Bn one = make_bn();
    Bn u = make_bn();
    Bn v = make_bn();
    check(BN_one(one.get()));
    check(BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get()));
    check(BN_mod_sub(u.get(), yy.get(), one.get(), p.get(), ctx.get()));
    check(BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), ctx.get()));
    check(BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()));

    // u/v is a square exactly when u*v is (v != 0): Euler's criterion (u*v)^((p-1)/2) is 0 or 1.
    Bn w = make_bn();
    check(BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get()));
    // Zero means y^2 = 1, so x = 0 is the root. The power below would give 0, not 1, and refuse
    // the point.
    if (BN_is_zero(w.get())) return true;
    Bn e = make_bn();
    Bn r = make_bn();
    if (BN_copy(e.get(), p.get()) == nullptr) broken_invariant("bn copy failed");
    // p is odd, so p - 1 is even and the shift loses nothing: e = 2^254 - 10.
    check(BN_sub_word(e.get(), 1));
    check(BN_rshift1(e.get(), e.get()));
    check(BN_mod_exp(r.get(), w.get(), e.get(), p.get(), ctx.get()));
    return BN_is_one(r.get()) == 1;
}

}  // namespace rt
