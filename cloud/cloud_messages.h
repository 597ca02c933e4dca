/* Formatted messages of the cloud shaders. The renderer's message functions
 * always get "%s" and finished text, so a file name can never act as a
 * format. */
#ifndef ZEL_CLOUD_MESSAGES_H
#define ZEL_CLOUD_MESSAGES_H

#if defined(__GNUC__)
#define ZEL_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define ZEL_PRINTF_LIKE
#endif

void cloud_error(const char *format, ...) ZEL_PRINTF_LIKE;
void cloud_info(const char *format, ...) ZEL_PRINTF_LIKE;

#endif
