#include "cloud/cloud_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "framework/host_interface.h"

namespace {

/* Long paths would otherwise be cut mid-way without the line end; a cut
 * text ends in "... \n" so the log stays line by line. */
void format_message(char *text, size_t size, const char *format, va_list args)
{
    const int n = std::vsnprintf(text, size, format, args);
    if (n < 0) {
        std::snprintf(text, size, "(unprintable message) \n");
    } else if ((size_t)n >= size) {
        static const char tail[] = "... \n";
        std::memcpy(text + size - sizeof tail, tail, sizeof tail);
    }
}

}  // namespace

void cloud_error(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    format_message(text, sizeof text, format, args);
    va_end(args);
    mi_error("%s", text);
}

void cloud_info(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    format_message(text, sizeof text, format, args);
    va_end(args);
    mi_info("%s", text);
}
