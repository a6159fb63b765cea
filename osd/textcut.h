// Bounded formatting: a text formatted into a fixed buffer, cut to its size
// (failure and trace texts are limited on purpose).
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats into buf of len bytes (len > 0), cut to fit and always ended by
// a NUL; a format error leaves it empty.
void szelvo_cut(char *buf, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void szelvo_vcut(char *buf, size_t len, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
