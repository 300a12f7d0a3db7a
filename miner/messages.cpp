/*
 * Formats printf-style messages into one string and hands it to the caller's sink, as a plain line
 * or as a warning.
 */
#include "miner/messages.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string format_line(const char* format, va_list arguments) {
  char small[256];
  va_list again;
  // The first vsnprintf uses up the arguments, so a second pass needs its own copy.
  va_copy(again, arguments);
  const int length = std::vsnprintf(small, sizeof small, format, arguments);
  if (length < 0) {
    va_end(again);
    return std::string();
  }
  // Up to 255 characters fit beside the closing null; longer text is formatted again at its exact
  // length.
  if (static_cast<size_t>(length) < sizeof small) {
    va_end(again);
    return std::string(small, static_cast<size_t>(length));
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

void message(MessageSink& sink, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string line = format_line(format, arguments);
  va_end(arguments);
  sink.print(line);
}

void warning(MessageSink& sink, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string line = format_line(format, arguments);
  va_end(arguments);
  sink.warn(line);
}
