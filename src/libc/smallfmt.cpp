// The stub's own formatter for the printf family (integers, characters, strings). It owns
// no field of G.
#include "smallfmt.h"

#include <cstdint>
#include <cstring>

#include "vxassert.h"

namespace {

// Where formatted characters go: a bounded buffer, or a stream through a small chunk.
struct Sink {
    char* buf;
    size_t cap;  // characters the buffer takes, its NUL not counted
    size_t len;  // characters produced so far, also those beyond cap
    FILE* stream;
    // Set by a short write and not cleared again, so one failure anywhere makes vx_vfprintf return
    // -1.
    bool failed;
    char chunk[256];
    size_t used;
};

// The chunk is emptied even when the write fell short, so the loop in put still gets room and
// ends; formatting then runs on and only the failed flag records the loss.
void sink_flush(Sink& s) {
    if (s.used != 0 && fwrite(s.chunk, 1, s.used, s.stream) != s.used) s.failed = true;
    s.used = 0;
}

// A non-null stream selects the chunk, otherwise buf is used. Either way len grows by the full n,
// which gives the printf result.
void put(Sink& s, const char* p, size_t n) {
    if (s.stream != nullptr) {
        s.len += n;
        while (n > 0) {
            // A full chunk is written only when more text arrives, so the last one waits for the
            // closing sink_flush in vx_vfprintf.
            if (s.used == sizeof s.chunk) sink_flush(s);
            // With 250 bytes used and n = 10, the first pass copies 6, and the next flushes and
            // copies the other 4.
            size_t k = sizeof s.chunk - s.used < n ? sizeof s.chunk - s.used : n;
            memcpy(s.chunk + s.used, p, k);
            s.used += k;
            p += k;
            n -= k;
        }
        return;
    }
    // The test keeps cap - len from wrapping once len has passed cap. With cap 4, len 3 and n 5,
    // one character is copied and len becomes 8.
    if (s.len < s.cap) memcpy(s.buf + s.len, p, s.cap - s.len < n ? s.cap - s.len : n);
    s.len += n;
}

// Zero or negative n writes nothing, so field need not check its fill. For n = 40 the runs are 16,
// 16 and 8.
void pad(Sink& s, char c, long n) {
    char run[16];
    memset(run, c, sizeof run);
    for (; n > 0; n -= (long)sizeof run) put(s, run, n < (long)sizeof run ? (size_t)n : sizeof run);
}

enum : unsigned { F_LEFT = 1, F_PLUS = 2, F_SPACE = 4, F_ALT = 8, F_ZERO = 16 };

// A field of `n` body characters with `prefix` (sign or 0x) in front, padded to `width`.
void field(Sink& s, unsigned flags, long width, const char* prefix, size_t plen, long zeros, const char* body,
           size_t n) {
    // Signed arithmetic lets an overlong field give a negative fill. Width 8, prefix "-", 2 zeros
    // and body "42" leave 3 spaces: "   -0042".
    long fill = width - (long)(plen + n) - zeros;
    if (!(flags & F_LEFT)) pad(s, ' ', fill);
    put(s, prefix, plen);
    pad(s, '0', zeros);
    put(s, body, n);
    if (flags & F_LEFT) pad(s, ' ', fill);
}

int format(Sink& s, const char* fmt, va_list ap) {
    for (;;) {
        const char* start = fmt;
        while (*fmt != '\0' && *fmt != '%') ++fmt;
        put(s, start, (size_t)(fmt - start));
        if (*fmt == '\0') break;
        ++fmt;

        unsigned flags = 0;
        // Flags may come in any order and repeat. Leading zeros are consumed here, so the width
        // digits start at 1 to 9.
        for (;; ++fmt) {
            // clang-format off
            if (*fmt == '-') flags |= F_LEFT;
            else if (*fmt == '+') flags |= F_PLUS;
            else if (*fmt == ' ') flags |= F_SPACE;
            else if (*fmt == '#') flags |= F_ALT;
            else if (*fmt == '0') flags |= F_ZERO;
            else break;
            // clang-format on
        }
        long width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            // A negative width argument means left-aligned in its absolute value: -6 acts like
            // "%-6".
            if (width < 0) {
                flags |= F_LEFT;
                width = -width;
            }
            ++fmt;
        } else {
            while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        }
        // -1 stands for no precision, which differs from 0: a lone "." gives 0, while a negative
        // "*" argument counts as none.
        long prec = -1;
        if (*fmt == '.') {
            ++fmt;
            prec = 0;
            if (*fmt == '*') {
                prec = va_arg(ap, int);
                if (prec < 0) prec = -1;
                ++fmt;
            } else {
                while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
            }
        }
        // Length: the number of bytes of the argument (0 = int, promoted).
        int size = 0;
        // "h" gives -1 and "hh" -2, marking an argument that is passed as int and narrowed later.
        for (;; ++fmt) {
            // clang-format off
            if (*fmt == 'h') size = size == -1 ? -2 : -1;
            else if (*fmt == 'l') size = size == sizeof(long) ? sizeof(long long) : sizeof(long);
            else if (*fmt == 'j') size = sizeof(intmax_t);
            else if (*fmt == 'z') size = sizeof(size_t);
            else if (*fmt == 't') size = sizeof(ptrdiff_t);
            else if (*fmt == 'L' || *fmt == 'q') size = 16;
            else break;
            // clang-format on
        }

        char conv = *fmt;
        // A format that ends inside a conversion stops here, and nothing is printed for the
        // unfinished part.
        if (conv == '\0') break;
        ++fmt;
        char digits[24];
        static_assert(sizeof digits >= (sizeof(uintmax_t) * 8 + 2) / 3, "the octal digits of any integer fit");
        // Digits are stored backwards from this end without a NUL, since field takes a length.
        char* end = digits + sizeof digits;
        switch (conv) {
        case '%': put(s, "%", 1); break;
        case 'c': {
            char c = (char)va_arg(ap, int);
            field(s, flags, width, "", 0, 0, &c, 1);
            break;
        }
        case 's': {
            const char* str = va_arg(ap, const char*);
            if (str == nullptr) str = "(null)";
            // With a precision the string needs no NUL within that many bytes; strnlen reads no
            // further.
            size_t n = prec < 0 ? strlen(str) : strnlen(str, (size_t)prec);
            field(s, flags, width, "", 0, 0, str, n);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p': {
            bool is_signed = conv == 'd' || conv == 'i';
            uintmax_t v;
            // A pointer prints like "%#x" of its value, so null comes out as "0" without the
            // prefix.
            if (conv == 'p') {
                v = (uintptr_t)va_arg(ap, void*);
                flags |= F_ALT;
                conv = 'x';
            } else if (size == sizeof(long long) || size == 16) {
                v = is_signed ? (uintmax_t)va_arg(ap, long long) : va_arg(ap, unsigned long long);
            } else if (size == sizeof(long)) {
                v = is_signed ? (uintmax_t)va_arg(ap, long) : va_arg(ap, unsigned long);
            } else {
                v = is_signed ? (uintmax_t)(intmax_t)va_arg(ap, int) : va_arg(ap, unsigned);
                // The cast drops the upper bits and then extends the sign again: 200 under "%hhd"
                // prints as -56.
                if (size == -1) v = is_signed ? (uintmax_t)(intmax_t)(short)v : (unsigned short)v;
                if (size == -2) v = is_signed ? (uintmax_t)(intmax_t)(signed char)v : (unsigned char)v;
            }
            char prefix[2];
            size_t plen = 0;
            if (is_signed) {
                if ((intmax_t)v < 0) {
                    // Unsigned negation also gives the right magnitude for the most negative
                    // value, which has no positive signed counterpart.
                    v = 0 - v;
                    prefix[plen++] = '-';
                } else if (flags & F_PLUS) {
                    prefix[plen++] = '+';
                } else if (flags & F_SPACE) {
                    prefix[plen++] = ' ';
                }
            }
            unsigned base = conv == 'o' ? 8 : conv == 'x' || conv == 'X' ? 16 : 10;
            const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            char* p = end;
            // Zero yields no digits here and p stays at end; the zero count below supplies its
            // "0".
            for (uintmax_t t = v; t != 0; t /= base) *--p = set[t % base];
            if (base == 16 && (flags & F_ALT) && v != 0) {
                VX_ASSERT(plen == 0);  // no sign for an unsigned conversion
                prefix[plen++] = '0';
                prefix[plen++] = conv;
            }
            long n = end - p;
            long zeros = prec > n ? prec - n : 0;
            // Octal's "#" asks for a leading 0 unless the precision already gives one; a
            // zero value shows one digit unless the precision is 0.
            if (zeros == 0 && ((base == 8 && (flags & F_ALT)) || (v == 0 && prec != 0))) zeros = 1;
            // A precision or "-" turns the "0" flag off. For "%08d" and -42, room is 8 - 1 - 2 =
            // 5, giving "-0000042"; the sign stays in front because field writes the prefix before
            // the zeros.
            if (prec < 0 && (flags & F_ZERO) && !(flags & F_LEFT)) {
                long room = width - (long)plen - n;
                if (room > zeros) zeros = room;
            }
            field(s, flags, width, prefix, plen, zeros, p, (size_t)n);
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // The value is not formatted, but its argument must be taken with the right type, or
            // later conversions would read the wrong ones.
            if (size == 16)
                (void)va_arg(ap, long double);
            else
                (void)va_arg(ap, double);
            field(s, flags, width, "", 0, 0, "?", 1);
            break;
        default:
            // An unknown conversion is copied as it stands.
            put(s, start, (size_t)(fmt - start));
            break;
        }
    }
    // A length that int cannot hold is reported as -1.
    return s.len > (size_t)INT32_MAX ? -1 : (int)s.len;
}

}  // namespace

// Returns the length of the whole text, even if cut, so a result of size or more means truncation.
int vx_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    Sink s;
    s.buf = buf;
    s.cap = size == 0 ? 0 : size - 1;
    s.len = 0;
    s.stream = nullptr;
    s.failed = false;
    s.used = 0;
    int n = format(s, fmt, ap);
    // The NUL goes after the text or, when it was cut, in the last byte. With size 0 the buffer is
    // not touched.
    if (size != 0) buf[s.len < s.cap ? s.len : s.cap] = '\0';
    return n;
}

int vx_vfprintf(FILE* stream, const char* fmt, va_list ap) {
    Sink s;
    s.buf = nullptr;
    s.cap = 0;
    s.len = 0;
    s.stream = stream;
    s.failed = false;
    s.used = 0;
    int n = format(s, fmt, ap);
    // Must precede the test of failed, since the last write may be the one that fails.
    sink_flush(s);
    return s.failed ? -1 : n;
}
